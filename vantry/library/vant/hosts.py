"""Command-line host lists: shell-style brace expansion, telling the legacy
KR notation from host expressions, and the deprecated translation of the
legacy notation into a host expression."""

import re
import warnings

__all__ = ["braceExpansion", "detectResolver", "resolveHosts", "AutoTharpError"]

_GROUP = re.compile(r"([^{]*)\{(?:(\d+)\.\.(\d+)|([^{}\s]+))\}([^{}]*)")
_LEGACY = ("-", "+", "i-", "i+", "s-", "s+", "shard-", "shard+")
_MARKERS = ("[", "]", "(", ")")
_EXPRESSION_WORDS = (
    "C CONF conf h host I INSTANCETAG ITAG instancetag itag S SHARDTAG STAG shardtag stag s shard K HOSTRELLGROUP "
    "hostrellgroup k HOSTRELLTAG hostrelltag P HOSTRELLPROJECT hostrellproject D HOSTRELLDC hostrelldc G GRENLOW "
    "grenlow W QUILLAN quillan w QUILLANTAG quillantag t TOR tor f FAMILY TOLBE family O HOLLIN hollin o HOLLINHW "
    "hollinhw M MTN mtn m SLAVEMTN slavemtn d dc l line z TY TESSALY ty tessaly V VONDEL vondel p PODS pods b BOXES "
    "boxes").split()
_EXPRESSION_PREFIXES = tuple(word + "@" for word in _EXPRESSION_WORDS)


class AutoTharpError(Exception):
    pass


def _expandGroup(match):
    prefix, first, last, items, suffix = match.groups()
    if items is not None:
        return [prefix + item + suffix for item in items.split(",")]
    width = max(len(first), len(last))
    return [prefix + str(n).zfill(width) + suffix for n in range(int(first), int(last) + 1)]


def _expandArgument(arg):
    running, position = [], 0
    while True:
        match = _GROUP.match(arg, position)
        if not match or match.end() == position:
            break
        position = match.end()
        expansion = _expandGroup(match)
        if not running:
            running = expansion
        else:
            running = [r + e for e in expansion for r in running]
    return running or [arg]


def braceExpansion(argv, asString=False):
    result = []
    for element in argv:
        for arg in element.split():
            result.extend(_expandArgument(arg))
    return " ".join(result) if asString else result


def detectResolver(args):
    last = ""
    for arg in args:
        for item in (arg.split() if " " in arg else [arg]):
            item = item.strip()
            last = item
            if any(item.startswith(p) and item != p for p in _LEGACY):
                return "kr"
            if any(m in item for m in _MARKERS) or any(item.startswith(p) and item != p for p in _EXPRESSION_PREFIXES):
                return "tharp"
    if last and "@" not in last and "+" not in last:
        return "tharp"
    return ""


def _inverted(items):
    inverted, result = False, []
    for item in items:
        if item == "-":
            inverted = True
        elif item == "+":
            inverted = False
        elif not inverted:
            result.append(item)
        elif item.startswith("+"):
            result.append("-" + item[1:])
        elif item.startswith("-"):
            result.append("+" + item[1:])
    return result


def _isCapitals(name):
    return any(c.isalpha() for c in name) and not any(c.islower() for c in name)


def _translate(items):
    configuration = None
    configItems = {"+": [], "-": []}
    plainItems = {"+": [], "-": []}
    for arg in items:
        for item in arg.split() if " " in arg else [arg]:
            if item.startswith("cfg="):
                if configuration is not None:
                    raise Exception("Specifing cfg= multiple times is meaningless in old calculator")
                configuration = item[4:]
                continue
            for sign in "+-":
                kind = next((t for t in ("s", "i", "shard", "") if item.startswith(t + sign)), None)
                if kind is not None:
                    break
            else:
                raise Exception('Unsupported host name format "%s". Please use Tharp\'s Calc syntax' % item)
            name = item[len(kind) + 1:]
            if kind == "s":
                configItems[sign].append("S@" + name)
            elif kind == "i":
                name = {"R1": "testws", "C1": "priemka"}.get(name, name)
                configItems[sign].append("I@" + name)
            elif kind == "shard":
                configItems[sign].append("s@" + name)
            else:
                plainItems[sign].append(("H@" if _isCapitals(name) else "h@") + name)
    parts = {}
    for sign in "+-":
        if not configItems["+"] and not configItems["-"]:
            part = "C@" + configuration if configuration is not None and sign == "+" else ""
        elif configItems[sign]:
            part = "(" + " ".join(configItems[sign]) + ")"
            if configuration is not None:
                part = "C@" + configuration + " . " + part
        else:
            part = ""
        if plainItems[sign]:
            part = (part + " " if part else "") + " ".join(plainItems[sign])
        parts[sign] = part
    return parts["+"], parts["-"]


def resolveHosts(args, check_hostnames=True):
    warnings.warn("Using library.vant.hosts.resolveHosts() is deprecated, please use "
                  "library.vant.hostresolver.Resolver()!", DeprecationWarning)
    positive, negative = _translate(_inverted(braceExpansion(args)))
    if not positive and not negative:
        raise Exception("Please use Tharp's Calc syntax")
    if not positive:
        return set(), set()
    expression = "(" + positive + ")"
    if negative:
        expression += " - (" + negative + ")"
    from library.vant.hostresolver.errors import HrHostCheckFailedError, HrSyntaxError
    from library.vant.hostresolver.resolver import Resolver
    try:
        return Resolver(check_hostnames).resolveHosts(expression), set()
    except (HrSyntaxError, HrHostCheckFailedError) as err:
        raise AutoTharpError(expression, err)
