"""The system-sample task and the table that prints samples of many hosts."""

import sys

from library.tasks.sysinfo import SysInfo

__all__ = ["StatCollector", "formatStorage", "formatField", "collectData", "sortSamples", "allFields",
           "formatString", "getFields", "formatItem", "printTop", "COLUMNS"]

COLUMNS = ["HOST", "LOAD", "TMP", "SPACE", "SOCKETS", "IDLE", "FAULTS", "ERROR", "NCPU", "NORMLOAD"]
_UNITS = "BKMGTP"


class StatCollector(object):
    def run(self):
        info = SysInfo()
        return {"LOAD": info.loadAvg(), "TMP": info.tmpFreeSpace(), "SPACE": info.freeSpace(),
                "SOCKETS": info.sockets(), "IDLE": info.idle(), "FAULTS": info.pageFaults(), "NCPU": info.nCpu(),
                "NORMLOAD": info.normalizedLoadAvg()}

    __call__ = run


def formatStorage(value):
    value = int(value)
    for place, unit in enumerate(_UNITS):
        if value < 1024 ** (place + 1) or place == len(_UNITS) - 1:
            return "{0:.1f}{1}".format(value * 1024.0 / 1024 ** (place + 1), unit)


def formatField(field, value):
    if value == field:
        return value
    if value is None:
        return ""
    if field in ("TMP", "SPACE"):
        return formatStorage(value)
    if field == "IDLE":
        return "{0:.1f}%".format(value)
    if field == "NORMLOAD":
        return "{0:.2f}%".format(100 * value)
    if isinstance(value, float):
        return "{0:.2f}".format(value)
    return str(value)


def collectData(samples):
    data = []
    for host, sample in samples:
        sample = dict(sample)
        sample["HOST"] = host
        data.append(sample)
    return data


def sortSamples(samples, field):
    return sorted(samples, key=lambda s: (field in s, s.get(field)) if field in s else (False, 0))


def allFields(data):
    widths = {}
    for sample in data:
        for field, value in sample.items():
            widths[field] = max(widths.get(field, max(len(field), 8)), len(formatField(field, value)))
    return widths


def formatString(fields):
    return [(field, fields[field]) for field in sorted(fields, key=COLUMNS.index)]


def getFields(item, fields):
    return [formatField(field, item.get(field)) for field, _ in fields]


def formatItem(item, fields):
    values = getFields(item, fields)
    parts = [value.rjust(width) + "| " for value, (_, width) in zip(values[:-1], fields[:-1])]
    return "".join(parts) + values[-1]


def printTop(samples, sortby):
    if not samples:
        return
    data = sortSamples(collectData(samples), sortby)
    fields = formatString(allFields(data))
    sys.stdout.write(formatItem(dict((f, f) for f, _ in fields), fields) + "\n")
    for item in data:
        sys.stdout.write(formatItem(item, fields) + "\n")
