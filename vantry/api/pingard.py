"""Client of the network monitor's expression resolver: hosts of a data
centre or a line. The resolver's base address is the setting
VANTRY_PINGARD_URL."""

import json

from api._http import attempt, disableWarnings, requireDistribution, setting

requireDistribution("requests")
disableWarnings()

__all__ = ["PingardResolver", "PingardHttpError"]

TIMEOUTS = [5, 10, 15]
_SUFFIXES = {"all": "", "hw": " - virtual=true", "virtual": " - virtual=false"}


class PingardHttpError(Exception):
    def __init__(self, code, reason):
        self.code = code
        self.reason = reason
        if code:
            Exception.__init__(self, "Pingard api http error: {0} {1}".format(code, reason))
        else:
            Exception.__init__(self, "Pingard api http error: {0}".format(reason))


def _parse_value(arg):
    parts = arg.split(":")
    mode = parts[1] if len(parts) > 1 else "all"
    return parts[0], _SUFFIXES.get(mode, "")


class PingardResolver(object):
    def _expand(self, expression):
        url = setting("PINGARD_URL") + "/api/expression/v1/expand"
        response, reason = attempt("POST", url, TIMEOUTS, data=json.dumps({"expression": expression}))
        if response is None:
            raise PingardHttpError(0, reason)
        if response.status_code != 200:
            raise PingardHttpError(response.status_code, "")
        return response.json()["hosts"]

    def get_hosts_by_dc(self, dc):
        return self._expand("dc={}{}".format(*_parse_value(dc)))

    def get_hosts_by_line(self, line):
        return self._expand("queue={}{}".format(*_parse_value(line)))
