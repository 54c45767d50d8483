"""Reading content by URI: "pkg_resources:<package>@<path>", "file:<path>",
"http(s)://..." and "about:blank"."""

import io

__all__ = ["load"]


def _loadPackageResource(rest, default_package, as_stream):
    package, sep, path = rest.partition("@")
    if not sep:
        package, path = default_package, rest
    if not package:
        raise RuntimeError("No package name in URI and no package specified")
    import pkg_resources
    if as_stream:
        return pkg_resources.resource_stream(package, path)
    return pkg_resources.resource_string(package, path)


def _loadFile(path, as_stream):
    if as_stream:
        return open(path, "rb")
    with open(path, "rb") as f:
        return f.read()


def _loadHttp(url, as_stream):
    import pkg_resources
    try:
        pkg_resources.require("requests")
    except pkg_resources.ResolutionError as e:
        raise ImportError(str(e))
    import requests
    response = requests.get(url)
    if response.status_code != 200:
        raise RuntimeError("Cannot fetch URI: HTTP {}".format(response.status_code))
    return io.StringIO(response.text) if as_stream else response.text


def load(url, default_package=None, as_stream=False):
    """The content at url as bytes (text for HTTP), or a stream over it; None
    for "about:blank"."""
    scheme, sep, rest = url.partition(":")
    scheme = scheme.lower() if sep else ""
    if scheme == "pkg_resources":
        return _loadPackageResource(rest, default_package, as_stream)
    if scheme == "file":
        return _loadFile(rest, as_stream)
    if scheme in ("http", "https"):
        return _loadHttp(url, as_stream)
    if scheme == "about":
        if rest == "blank":
            return None
        raise RuntimeError("Unknown URI in about: {}".format(url))
    raise RuntimeError("Unknown URI scheme: {}".format(url))
