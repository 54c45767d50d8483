"""XML and time conveniences."""

import datetime
import time
import xml.etree.ElementTree as ElementTree

__all__ = ["createXML", "parseXML", "parseXMLFile", "timeToMidnight"]


def createXML(rootTagName, to=None):
    element = ElementTree.Element(rootTagName)
    if to is not None:
        element.set("to", to)
    return element


def parseXML(data):
    try:
        return ElementTree.fromstring(data)
    except Exception:
        return None


def parseXMLFile(fileName):
    try:
        return ElementTree.parse(fileName)
    except Exception:
        return None


def timeToMidnight():
    now = time.time()
    tomorrow = datetime.date.fromtimestamp(now) + datetime.timedelta(days=1)
    midnight = time.mktime((tomorrow.year, tomorrow.month, tomorrow.day, 0, 0, 0, 0, 0, 0))
    return int(midnight - now)
