"""Client of the host-group inventory: groups, tags, projects and data
centres to host names (plain-text answers, one host per line). The
service's base address is the setting VANTRY_HOSTRELL_URL."""

from api._http import attempt, requireDistribution, setting, urlPart

requireDistribution("requests")
import requests  # noqa: E402,F401

__all__ = ["Hostrell", "HostrellGroupNotFoundError", "HostrellTagNotFoundError", "HostrellProjectNotFoundError",
           "HostrellDCNotFoundError", "HostrellHttpError"]

DEFAULT_TIMEOUTS = [1, 4, 8, 16]


class HostrellGroupNotFoundError(Exception):
    def __init__(self, name):
        Exception.__init__(self, "hostrell group '{}' not found".format(name))


class HostrellTagNotFoundError(Exception):
    def __init__(self, name):
        Exception.__init__(self, "hostrell tag '{}' not found".format(name))


class HostrellProjectNotFoundError(Exception):
    def __init__(self, name):
        Exception.__init__(self, "hostrell project '{}' not found".format(name))


class HostrellDCNotFoundError(Exception):
    def __init__(self, name):
        Exception.__init__(self, "hostrell data center '{}' not found".format(name))


class HostrellHttpError(Exception):
    def __init__(self, code, reason):
        self.code = code
        self.reason = reason
        if code:
            Exception.__init__(self, "hostrell api http error: {0} {1}".format(code, reason))
        else:
            Exception.__init__(self, "hostrell api http error: {0}".format(reason))


class Hostrell(object):
    def __init__(self, api_url=None, timeouts=None):
        self.api_url = api_url
        self.timeouts = list(timeouts) if timeouts is not None else list(DEFAULT_TIMEOUTS)

    def _pattern(self):
        return self.api_url or setting("HOSTRELL_URL") + "/api/{0}/{1}"

    def hosts(self, group_name, method="groups2hosts", exception=HostrellGroupNotFoundError):
        url = self._pattern().format(method, urlPart(group_name))
        response, reason = attempt("GET", url, self.timeouts)
        if response is None:
            raise HostrellHttpError(0, reason)
        if response.status_code == 404:
            raise exception(group_name)
        if response.status_code != 200:
            raise HostrellHttpError(response.status_code, "")
        return response.text.splitlines()

    def hosts_by_group(self, name):
        return self.hosts(name, "groups2hosts", HostrellGroupNotFoundError)

    def hosts_by_tag(self, name):
        return self.hosts(name, "tag2hosts", HostrellTagNotFoundError)

    def hosts_by_project(self, name):
        return self.hosts(name, "projects2hosts", HostrellProjectNotFoundError)

    def hosts_by_dc(self, name):
        return self.hosts(name, "dc2hosts", HostrellDCNotFoundError)
