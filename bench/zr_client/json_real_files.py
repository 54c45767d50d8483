"""The client's JSON format in each of its modes against the standard library's
json on the JSON files of this machine (every file under /usr ending in .json).

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/zr_client/json_real_files.py

For each file and mode, loads_node gives the value that json reads with the
mode's rule for strings applied (or the format's error where json refuses the
text, the rule refuses a string, or the nesting passes the format's bound), and
dumps_node of it gives JSON equal to the file's (a file whose keys begin with
"$" uses the system's form for values with attributes: what it wrote reads back
as the same value and writes the same text). Where strings are the UTF-8 of text
(encoding=None, encode_utf8=False), the format's rule for bytes writes ASCII
alone: the other files are refused writing them back, with the rule's error.
Prints the counts of each outcome and the processor time of each mode against
json.loads and json.dumps of the same files.
"""

import json
import os
import sys
import time

from zr.kson import KsonError, json_to_kson
from zr.wrapper import format as formats

MODES = {
    "text": {},
    "text as read": {"encode_utf8": False},
    "bytes": {"encoding": None},
    "bytes of text": {"encoding": None, "encode_utf8": False},
    "latin-1": {"encoding": "latin-1"},
}

# the mode's rule for a string of the JSON text, and whether its keys are bytes
RULES = {
    "text": (lambda text: text.encode("latin-1").decode("utf-8"), False),
    "text as read": (lambda text: text, False),
    "bytes": (lambda text: text.encode("latin-1"), True),
    "bytes of text": (lambda text: text.encode("utf-8"), True),
    "latin-1": (lambda text: text.encode("latin-1").decode("latin-1"), False),
}


def json_files():
    files = []
    for top, _, names in os.walk("/usr"):
        files.extend(os.path.join(top, name) for name in names if name.endswith(".json"))
    return sorted(path for path in files if os.path.isfile(path))


class Refused(Exception):
    pass


def expected_tree(tree, rule, byte_keys):
    """The tree that the mode reads: its rule applied to every string, keys
    included (keys of bytes are ASCII); Refused where the rule refuses one."""
    def convert(text, key=False):
        try:
            if key and byte_keys:
                text.encode("ascii")
            return rule(text)
        except UnicodeError:
            raise Refused() from None

    def expected(value):
        if isinstance(value, str):
            return convert(value)
        if isinstance(value, list):
            return [expected(item) for item in value]
        if isinstance(value, dict):
            return {convert(key, True): expected(item) for key, item in value.items()}
        return value

    return expected(tree)


def has_dollar_keys(text):
    return b'"$' in text


def main():
    files = json_files()
    counts = {mode: {} for mode in MODES}
    times = {mode: 0.0 for mode in MODES}
    reference_time = 0.0
    failures = 0
    for path in files:
        with open(path, "rb") as stream:
            data = stream.read()
        start = time.process_time()
        try:
            tree, problem = json.loads(data), None
            json.dumps(tree)
        except (ValueError, RecursionError) as error:
            tree, problem = None, type(error).__name__
        reference_time += time.process_time() - start
        for mode, options in MODES.items():
            json_format = formats.JsonFormat(**options)
            start = time.process_time()
            try:
                node, refusal = json_format.loads_node(data), None
            except (formats.ZrFormatError, KsonError) as error:  # the JSON form's rules too
                node, refusal = None, error
            written = written_error = None
            if refusal is None:
                try:
                    written = json_format.dumps_node(node)
                except formats.ZrFormatError as error:
                    written_error = error
            times[mode] += time.process_time() - start
            if problem is not None or refusal is not None:
                outcome = "refused reading" if refusal is not None else "read what json refuses"
                if problem is None and "nesting of arrays and objects deeper than" in str(refusal):
                    outcome = "refused past the nesting bound"
                elif problem is None:
                    rule, byte_keys = RULES[mode]
                    try:
                        json_to_kson(expected_tree(tree, rule, byte_keys), use_byte_strings=byte_keys)
                        outcome = "refused, the rule takes it"
                    except Refused:
                        outcome = "refused, a string the rule refuses"
                    except Exception:  # the JSON form's own rules (keys of a single "$")
                        outcome = "refused, not the system's form"
            elif written_error is not None:
                ascii_only = json.dumps(tree, ensure_ascii=False).isascii()
                refused_by_rule = mode == "bytes of text" and not ascii_only and (
                    written_error.message == "Cannot interpret binary non-ascii string as bytes when 'encode_utf8' "
                                             "disabled")
                outcome = "read, refused writing by the rule for bytes" if refused_by_rule else "refused writing"
            else:
                rule, byte_keys = RULES[mode]
                same_value = node == json_to_kson(expected_tree(tree, rule, byte_keys), use_byte_strings=byte_keys)
                if has_dollar_keys(data):
                    same_text = same_value and json_format.dumps_node(json_format.loads_node(written)) == written
                else:
                    same_text = same_value and json.loads(written) == tree
                outcome = "read and written back equal" if same_text else "different"
            if outcome in ("different", "read what json refuses", "refused writing", "refused, the rule takes it"):
                failures += 1
                print("%s: %s (%s)" % (outcome, path, mode), str(refusal or written_error or "")[:300], file=sys.stderr)
            counts[mode][outcome] = counts[mode].get(outcome, 0) + 1
    print("%d JSON files under /usr; json.loads and json.dumps of them: %.2f s of processor time" % (
        len(files), reference_time))
    for mode, outcomes in counts.items():
        print("%-14s %.2f s (%.1f times json)" % (mode, times[mode], times[mode] / reference_time))
        for outcome, count in sorted(outcomes.items()):
            print("    %-46s %6d" % (outcome, count))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
