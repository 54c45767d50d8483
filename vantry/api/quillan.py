"""Client of the host management system: hosts of projects, tags, switches
and data centres, read page by page. The API host name is the setting
VANTRY_QUILLAN_HOST; its IPv6 address under the registry key
"QuillanApiIP" is used when that name does not resolve."""

from api._http import disableWarnings, queryValue, registryValue, requireDistribution, setting

requireDistribution("requests")
disableWarnings()

__all__ = ["Quillan", "QuillanHttpError", "QuillanBadRequestError", "QuillanDnsError", "KNOWN_DC_MAP",
           "DEFAULT_LIMIT"]

TIMEOUTS = [10, 20, 40, 60]
DEFAULT_LIMIT = 10000
FIELDS = ("name", "ips", "inv")
# Data-centre codes to physical locations (country|site): configuration.
KNOWN_DC_MAP = {}


class QuillanHttpError(Exception):
    def __init__(self, code, reason):
        self.code = code
        self.reason = reason
        if code:
            Exception.__init__(self, "Quillan api http error: {0} {1}".format(code, reason))
        else:
            Exception.__init__(self, "Quillan api http error: {0}".format(reason))


class QuillanBadRequestError(Exception):
    def __init__(self, message):
        Exception.__init__(self, "Quillan error: '{}'".format(message))


class QuillanDnsError(Exception):
    def __init__(self):
        Exception.__init__(self, "Quillan error: failed to resolve Quillan service")


class _PinnedAdapter(object):
    """An adapter that connects to an address while verifying the server's
    certificate for the configured host name."""

    @staticmethod
    def make(hostname):
        import requests.adapters

        class Adapter(requests.adapters.HTTPAdapter):
            def init_poolmanager(self, *args, **kwargs):
                kwargs["assert_hostname"] = hostname
                kwargs["server_hostname"] = hostname
                return requests.adapters.HTTPAdapter.init_poolmanager(self, *args, **kwargs)
        return Adapter()


class Quillan(object):
    def __init__(self):
        self._address = None

    def _request(self, query, cursor):
        import requests
        host = setting("QUILLAN_HOST")
        session = requests.Session()
        target = host
        if self._address is not None:
            target = "[{0}]".format(self._address)
            session.mount("https://", _PinnedAdapter.make(host))
        url = "https://{0}/v1/hosts?fields=name,ips,inv&{1}&cursor={2}&limit={3}".format(
            target, query, cursor, DEFAULT_LIMIT)
        reason = ""
        headers = {"Host": host} if self._address is not None else {}
        for timeout in TIMEOUTS:
            try:
                response = session.get(url, timeout=timeout, headers=headers)
                break
            except requests.Timeout:
                reason = "timeout"
            except requests.ConnectionError as err:
                reason = str(err)
        else:
            if "Name or service not known" in reason:
                raise QuillanDnsError()
            raise QuillanHttpError(0, reason)
        if response.status_code == 200:
            return response.json()
        if response.status_code == 400:
            try:
                message = response.json().get("message") or "Unknown error"
            except ValueError:
                message = "Unknown error"
            raise QuillanBadRequestError(message)
        raise QuillanHttpError(response.status_code, "")

    def _page(self, query, cursor):
        try:
            return self._request(query, cursor)
        except QuillanDnsError:
            if self._address is not None:
                raise
            address = registryValue("QuillanApiIP")
            if not address:
                raise
            self._address = address
            return self._request(query, cursor)

    def _hosts(self, kind, arg, host_num=None):
        value, _, field = str(arg).partition(":")
        field = field or "name"
        query = "{0}={1}".format(kind, queryValue(value))
        result, cursor, looked = [], 0, 0
        while True:
            page = self._page(query, cursor)["result"]
            if not page:
                break
            for record in page:
                if host_num is not None and looked >= host_num:
                    break
                looked += 1
                item = record.get(field)
                if isinstance(item, list):
                    item = item[0] if item else None
                if item:
                    result.append(item)
            if len(page) < DEFAULT_LIMIT or (host_num is not None and looked >= host_num):
                break
            cursor = page[-1]["inv"] + 1
        return result

    def get_hosts(self, project_name):
        return self._hosts("project", project_name)

    def get_hosts_by_tag(self, tag):
        return self._hosts("tags", tag)

    def get_hosts_by_switch(self, switch, host_num=None):
        return self._hosts("switch", switch, host_num)

    def get_hosts_by_dc(self, dc):
        return self._hosts("physical_location", KNOWN_DC_MAP.get(str(dc).upper(), "UNKNOWN"))
