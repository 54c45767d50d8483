"""What the host-list and discovery clients share: deployment settings,
checked URL parts, attempts over a list of time-outs, and the suite's
registry section of the tools."""

import importlib.metadata
import os
import re
import sys
import urllib.parse

__all__ = ["requireDistribution", "setting", "urlPart", "queryValue", "attempt", "registryValue"]

REGISTRY_PATH = ("vantry", "tools", "vant", "config", "config")
_BAD_PART = re.compile(r"[\x00-\x20\x7f]")


def requireDistribution(name):
    """In the self-contained program a missing distribution fails the import
    of the client; elsewhere the client imports and fails when used."""
    try:
        importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        if getattr(sys, "is_standalone_binary", False):
            raise


def setting(name):
    """A service address: the environment variable VANTRY_<name>; there is no
    built-in value."""
    value = os.environ.get("VANTRY_" + name)
    if not value:
        raise RuntimeError("the setting VANTRY_{0} (the service's address) is not set".format(name))
    return value.rstrip("/")


def urlPart(value):
    """A name or id put into a URL path: refused when empty, "." or "..", or
    holding white space or control characters; percent-encoded otherwise."""
    text = str(value)
    if not text or text in (".", "..") or _BAD_PART.search(text):
        raise ValueError("invalid name for a request: {0!r}".format(text))
    return urllib.parse.quote(text, safe="")


def queryValue(value):
    text = str(value)
    if _BAD_PART.search(text):
        raise ValueError("invalid value for a request: {0!r}".format(text))
    return urllib.parse.quote(text, safe=",")


def attempt(method, url, timeouts, **kwargs):
    """One request per time-out until any answer comes: (response, None), or
    (None, the last reason: "timeout" or the connection failure's text)."""
    import requests
    reason = ""
    for timeout in timeouts:
        try:
            return requests.request(method, url, timeout=timeout, **kwargs), None
        except requests.Timeout:
            reason = "timeout"
        except requests.ConnectionError as err:
            reason = str(err)
    return None, reason


def registryValue(key):
    """A value of the tools' section of the host's registry (None when it
    does not hold the key)."""
    from api.vantcore import Registry
    section = Registry().query_section(list(REGISTRY_PATH), as_dict=True)
    return section.get(key) if isinstance(section, dict) else None


def disableWarnings():
    try:
        import urllib3
        urllib3.disable_warnings()
    except ImportError:
        pass
