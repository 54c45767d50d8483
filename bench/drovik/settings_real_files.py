"""The registry's settings loader against PyYAML's C loader on the YAML files of
the Debian packages of this machine (every file that dpkg lists ending in .yaml
or .yml, up to the largest settings file).

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/drovik/settings_real_files.py

For each file: the same value as the C loader; refused as not a map of settings
(the C loader's value is not a map); refused with the C loader's own error (the
same words at the same place, an alias or an anchor named as PyYAML's composer
names it); or refused past a bound of the settings, which no file that the C
loader reads should be. Then what the files' aliases stand for against the
bound of their values' bytes (the closest file), and the processor time of both
loaders over the files that both read.
"""

import glob
import io
import os
import re
import sys
import time

import yaml

from drovik.common import config

# PyYAML's composer names the alias or the anchor in its error; the C loader's
# composer leaves the name out
_NAMED = re.compile(r"found (undefined alias|duplicate anchor) '[^']*'")


def package_yaml_files():
    files = set()
    for listing in glob.glob("/var/lib/dpkg/info/*.list"):
        with open(listing, encoding="utf-8", errors="surrogateescape") as stream:
            files.update(line.rstrip("\n") for line in stream if line.rstrip("\n").endswith((".yaml", ".yml")))
    return sorted(path for path in files if os.path.isfile(path) and os.path.getsize(path) <= config.MAX_FILE_SIZE)


def named_stream(text, name):
    stream = io.BytesIO(text)
    stream.name = name
    return stream


def c_loader(text, path):
    try:
        return yaml.load(named_stream(text, path), Loader=yaml.CSafeLoader), None
    except (yaml.YAMLError, ValueError, TypeError, AttributeError, LookupError, ArithmeticError) as error:
        return None, error


def aliased_values(text):
    """(values the text stands for with its aliases followed, bytes of its values)."""
    counted = {}
    total = 0
    loader = yaml.CSafeLoader(named_stream(text, "count"))
    try:
        open_nodes = []
        while True:
            event = loader.get_event()
            if isinstance(event, yaml.StreamEndEvent):
                break
            if isinstance(event, yaml.CollectionStartEvent):
                open_nodes.append([event.anchor, 1])
                continue
            if isinstance(event, yaml.CollectionEndEvent):
                anchor, values = open_nodes.pop()
            elif isinstance(event, yaml.AliasEvent):
                anchor, values = None, counted.get(event.anchor, 1)
            elif isinstance(event, yaml.ScalarEvent):
                anchor, values = event.anchor, 1
            else:
                continue
            if anchor is not None:
                counted[anchor] = values
            if open_nodes:
                open_nodes[-1][1] += values
            else:
                total += values
    finally:
        loader.dispose()
    return total, config.value_bytes(text)


def main():
    files = package_yaml_files()
    outcomes = {"same value": 0, "refused, not a map": 0, "refused, the C loader's error": 0,
                "refused past a bound": 0, "different": 0}
    ours_time = peer_time = 0.0
    closest = (0.0, None)
    for path in files:
        with open(path, "rb") as stream:
            text = stream.read()
        start = time.process_time()
        expected, error = c_loader(text, path)
        peer = time.process_time() - start
        start = time.process_time()
        try:
            data, refusal = config._parse_yaml(text, path), None
        except config.SettingsFileError as raised:
            data, refusal = None, str(raised)
        ours = time.process_time() - start
        if refusal is None:
            outcome = "same value" if error is None and data == ({} if expected is None else expected) else "different"
            ours_time, peer_time = ours_time + ours, peer_time + peer
        elif error is not None and isinstance(error, yaml.YAMLError):
            same = _NAMED.sub(r"found \1", refusal) == "Settings file {!r} is not valid YAML: {}".format(path, error)
            outcome = "refused, the C loader's error" if same else "different"
        elif error is not None:
            outcome = "refused, the C loader's error" if str(error) in refusal else "different"
        elif "not a map of settings" in refusal and not isinstance(expected, dict):
            outcome = "refused, not a map"
        else:
            outcome = "refused past a bound"
        outcomes[outcome] += 1
        if outcome in ("different", "refused past a bound"):
            print("%s: %s" % (outcome, path), (refusal or "")[:300], file=sys.stderr)
        if error is None and b"*" in text:
            values, written = aliased_values(text)
            share = values / config.max_values(written)
            closest = max(closest, (share, path))
    print("%d YAML files of the machine's packages" % len(files))
    for outcome, count in outcomes.items():
        print("  %-32s %6d" % (outcome, count))
    print("closest to the bound of its values' bytes: %.4f of it (%s)" % closest)
    print("processor time over the files both read: registry %.2f s, C loader %.2f s, ratio C/registry %.2f" % (
        ours_time, peer_time, peer_time / ours_time))
    return 1 if outcomes["different"] or outcomes["refused past a bound"] else 0


if __name__ == "__main__":
    sys.exit(main())
