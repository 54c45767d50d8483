"""An old HTTP fetch helper of the legacy service manager."""

import urllib.request
import warnings

FETCH_TIMEOUT = 3


def httpFetch(host, port, req, retry=1):
    """The body of GET http://host:port<req>, up to `retry` attempts; None
    when every attempt fails."""
    warnings.warn("This function is ancient remnants, you should never be using it", DeprecationWarning,
                  stacklevel=2)
    for _ in range(retry):
        try:
            with urllib.request.urlopen("http://%s:%s%s" % (host, port, req), timeout=FETCH_TIMEOUT) as answer:
                return answer.read()
        except Exception:
            continue
    return None
