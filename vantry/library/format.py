"""Host and shard lists as short text with ranges, in the KR format:

    formatHosts(["ws1-1.lab", "ws1-2.lab", "ws1-3.lab", "ws1-4.lab", "ws1-9.lab"])
    # "+ws1-9.lab +ws1-{1..4}.lab"

The domains left out of the output are the setting VANTRY_DEFAULT_DOMAINS
(suffixes with their leading dot, separated by blanks); none by default.
"""

import os
import re

__all__ = ["splitHostName", "splitHostName2", "formatHosts", "formatShards", "defaultDomains"]

_SENTINEL = 99999999999999
_TRAILING_DIGITS = re.compile(r"^(.*?)(\d+)$")
_LAST_DIGITS = re.compile(r"^(.*\D|)(\d+)(\D*)$")


def defaultDomains():
    return os.environ.get("VANTRY_DEFAULT_DOMAINS", "").split()


def _domain(host):
    index = host.find(".")
    return (host, "") if index < 0 else (host[:index], host[index:])


def splitHostName(host):
    label, domain = _domain(host)
    match = _TRAILING_DIGITS.match(label)
    if not match or not match.group(1):
        return label, -1, domain
    return match.group(1), int(match.group(2)), domain


def splitHostName2(host):
    label, domain = _domain(host)
    match = _LAST_DIGITS.match(label)
    if not match:
        return label, -1, "", domain
    return match.group(1), match.group(2), match.group(3), domain


def _runs(numbers):
    """Pieces of one group: ranges of four or more, singles otherwise."""
    numbers = sorted(numbers) + [(_SENTINEL, None)]
    pieces, singles, run = [], [], [numbers[0]]

    def flush():
        if len(singles) > 1:
            pieces.append("{" + ",".join(singles) + "}")
        elif singles:
            pieces.append(singles[0])
        del singles[:]

    for number in numbers[1:]:
        if number[0] == run[-1][0] + 1:
            run.append(number)
            continue
        if len(run) >= 4:
            flush()
            pieces.append("{%s..%s}" % (run[0][1], run[-1][1]))
        else:
            singles.extend(text for _, text in run)
        run = [number]
    flush()
    return pieces


def formatHosts(hosts, useGrouping=True, addDomain=None, krFormat=True, separator=" "):
    sign = "+" if krFormat else ""
    if not useGrouping:
        return separator.join(sign + host for host in sorted(hosts))
    leftOut = set(defaultDomains()) if addDomain is None else set()
    groups, plain = {}, []
    for host in hosts:
        if not host:
            continue
        prefix, number, postfix, domain = splitHostName2(host)
        if number == -1:
            plain.append((prefix, domain))
            continue
        groups.setdefault((prefix, postfix, domain), []).append((int(number), number))
    texts = []
    for (prefix, postfix, domain), numbers in groups.items():
        shown = "" if domain in leftOut else domain
        texts.extend(sign + prefix + piece + postfix + shown for piece in _runs(numbers))
    texts.sort()
    texts.extend(sign + prefix + ("" if domain in leftOut else domain) for prefix, domain in plain)
    return separator.join(texts)


_NAME = re.compile(r"[A-Za-z]+")
_DIGITS = re.compile(r"\d+")


def _compress(values):
    values = sorted(values)
    result, start = [], 0
    for i in range(1, len(values) + 1):
        if i == len(values) or values[i] != values[i - 1] + 1:
            first, last = values[start], values[i - 1]
            result.append("%03d" % first if first == last else "{%03d..%03d}" % (first, last))
            start = i
    return result


def formatShards(shards):
    try:
        filed, kept = {}, []
        for shard in shards:
            if shard.count("-") != 2:
                kept.append(shard)
                continue
            last = shard.rfind("-")
            stamp = shard[last + 1:]
            name = _NAME.search(shard)
            if not name:
                kept.append(shard)
                continue
            middle = shard[name.end():last]
            ident = _DIGITS.search(middle)
            if not ident:
                kept.append(shard)
                continue
            ident = ident.group(0)
            number = shard[name.end() + len(ident) + 1:last]
            if not number:
                number, ident = ident, ""
            try:
                value = int(number)
            except ValueError:
                kept.append(shard)
                continue
            filed.setdefault((stamp, name.group(0) + ident), []).append(value)
        texts = list(kept)
        for (stamp, key), values in filed.items():
            texts.extend("{0}-{1}-{2}".format(key, numbers, stamp) for numbers in _compress(values))
        return " ".join(sorted(texts))
    except Exception:
        return " ".join(sorted(shards))
