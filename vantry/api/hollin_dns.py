"""Clients of the cloud platform: DNS service records of hosts, ids and
addresses, and the hosts interface of its installations (base addresses:
the settings VANTRY_HOLLIN_TEST_URL, VANTRY_HOLLIN_MAIN_URL,
VANTRY_HOLLIN_EXT_URL)."""

from api._http import attempt, disableWarnings, queryValue, requireDistribution, setting

requireDistribution("requests")
requireDistribution("dnspython")
disableWarnings()
try:
    import dns.resolver as _dnsresolver
except ImportError:
    import sys as _sys
    if getattr(_sys, "is_standalone_binary", False):
        raise
    _dnsresolver = None

__all__ = ["HollinDNS", "HollinHostResolver", "HollinHttpError", "HollinUnknownInstallationError"]

TIMEOUTS = [5, 10, 15]
INSTALLATIONS = {"test": "HOLLIN_TEST_URL", "main": "HOLLIN_MAIN_URL", "ext": "HOLLIN_EXT_URL"}


class HollinHttpError(Exception):
    def __init__(self, code, reason):
        self.code = code
        self.reason = reason
        if code:
            Exception.__init__(self, "Hollin API HTTP error: {0} {1}".format(code, reason))
        else:
            Exception.__init__(self, "Hollin API HTTP error: {0}".format(reason))


class HollinUnknownInstallationError(Exception):
    def __init__(self, installation):
        Exception.__init__(self, "Unknown Hollin installation: {}".format(installation))


class HollinDNS(object):
    def _srv(self, name):
        if _dnsresolver is None:
            return []
        return [str(record.target).rstrip(".") for record in _dnsresolver.resolve(name, "SRV")]

    def resolve_hosts(self, fqdn):
        return self._srv("_host_." + fqdn)

    def resolve_ids(self, fqdn):
        return self._srv("_id_." + fqdn)

    def resolve_ips(self, fqdn):
        return self._srv("_ip_." + fqdn)


class HollinHostResolver(object):
    def resolve_hosts(self, installation, hardware_segment=None, state=None, dc=None):
        if installation not in INSTALLATIONS:
            raise HollinUnknownInstallationError(installation)
        query = ["{0}={1}".format(key, queryValue(value)) for key, value in
                 (("hardwareSegment", hardware_segment), ("state", state), ("datacenter", dc)) if value]
        url = setting(INSTALLATIONS[installation]) + "/api/v1/hosts/fqdns"
        if query:
            url += "?" + "&".join(query)
        response, reason = attempt("GET", url, TIMEOUTS)
        if response is None:
            raise HollinHttpError(0, reason)
        if response.status_code != 200:
            raise HollinHttpError(response.status_code, "")
        return response.json()
