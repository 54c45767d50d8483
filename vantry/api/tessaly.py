"""Client of the service-deployment platform's host lists: the hosts
endpoint and the host-list endpoint, each from two deployment sources tried
in order. The address patterns (taking the service name as {service}) are
the settings VANTRY_TESSALY_HOSTS_URLS and VANTRY_TESSALY_HOSTLIST_URLS,
each two patterns separated by a blank."""

from api._http import attempt, disableWarnings, queryValue, requireDistribution, setting, urlPart

requireDistribution("requests")
disableWarnings()

__all__ = ["TessalyResolver", "TessalyException", "TessalyHttpError", "TessalyTimeoutError",
           "TessalyNotFoundError", "TessalyError"]

TIMEOUTS = [10, 20, 30]


class TessalyException(Exception):
    pass


class TessalyHttpError(TessalyException):
    def __init__(self, code=0, reason="", url=""):
        self.code = code
        self.reason = reason
        if code:
            TessalyException.__init__(self, "Tessaly API error({}): {} {}".format(url, code, reason))
        else:
            TessalyException.__init__(self, "Tessaly API error({}): {}".format(url, reason))


TessalyTimeoutError = TessalyHttpError


class TessalyNotFoundError(TessalyException):
    def __init__(self, service="", error_msg=""):
        TessalyException.__init__(self, "Tessaly service {} not found: {}".format(service, error_msg))


class TessalyError(Exception):
    def __init__(self, description):
        Exception.__init__(self, "Tessaly error: {}".format(description))


def _patterns(name):
    patterns = setting(name).split()
    if len(patterns) != 2:
        raise RuntimeError("the setting VANTRY_{0} must hold two address patterns".format(name))
    return patterns


class TessalyResolver(object):
    def _get(self, url):
        response, reason = attempt("GET", url, TIMEOUTS)
        if response is None:
            raise TessalyHttpError(0, reason, url)
        if response.status_code == 404:
            raise TessalyHttpError(404, "not found", url)
        if response.status_code != 200:
            raise TessalyHttpError(response.status_code, "", url)
        return response.json()

    @staticmethod
    def _hosts(answer):
        if isinstance(answer, dict):
            if "value" in answer:
                return answer["value"]
            if "error" in answer:
                raise TessalyError(answer["error"])
            raise TessalyError("Unexpected response format")
        return answer

    @staticmethod
    def _hostList(answer):
        return [record["host"] for record, _ in answer]

    def get_hosts(self, service, servant=None, location=None):
        service = service.lower()
        servant = servant.lower() if servant else servant
        location = location.upper() if location else location
        query = ["{0}={1}".format(k, queryValue(v)) for k, v in (("servant", servant), ("location", location)) if v]
        suffix = "?" + "&".join(query) if query else ""
        endpoints = [("TESSALY_HOSTS_URLS", "/specific/vantlist", self._hosts)]
        if not location:
            endpoints.append(("TESSALY_HOSTLIST_URLS", "/host_list", self._hostList))
        messages = ""
        for settingName, path, process in endpoints:
            for pattern in _patterns(settingName):
                url = pattern.format(service=urlPart(service)) + path + suffix
                try:
                    return process(self._get(url))
                except TessalyException as err:
                    messages += "\n" + str(err)
        raise TessalyNotFoundError(service, messages)
