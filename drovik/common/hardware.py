"""Facts about hosts from the host-group inventory and the hardware inventory."""

import logging
import time
import xml.etree.ElementTree as ElementTree

from drovik.common.format import brace_expansion

logger = logging.getLogger(__name__)


class HostInfo(object):
    # Addresses of the two inventories (installation facts, not built in).
    HOSTRELL_API_URL = "http://hostrell.invalid/api"
    HARDBOOK_API_URL = "http://hardbook.invalid/api"
    RETRY_ATTEMPTS = 3
    RETRY_PAUSE = 0.1

    class RetryableError(Exception):
        pass

    @classmethod
    def call_api(cls, url):
        import requests
        response = requests.get(url, timeout=5)
        if response.status_code != 200:
            raise cls.RetryableError("API responses with code: {}".format(response.status_code))
        return response.text

    @classmethod
    def _retry(cls, fn, default):
        import requests
        for attempt in range(cls.RETRY_ATTEMPTS):
            try:
                return fn()
            except cls.RetryableError as ex:
                logger.warning("Host inventory request failed: %s", ex)
                if attempt + 1 < cls.RETRY_ATTEMPTS:
                    time.sleep(cls.RETRY_PAUSE)
            except (requests.RequestException, ElementTree.ParseError, AttributeError, OSError) as ex:
                logger.warning("Host inventory request failed: %s", ex)
                return default
        return default

    @classmethod
    def dc(cls, hostname):
        def ask():
            root = ElementTree.fromstring(cls.call_api("{}/hosts/{}".format(cls.HOSTRELL_API_URL, hostname)))
            item = root.find(".//item")
            text = item.find("datacenter").text if item is not None and item.find("datacenter") is not None else ""
            return (text or "").strip() or "unk"
        return cls._retry(ask, "unk")

    @classmethod
    def has_ssd(cls, hostname):
        return cls._retry(lambda: "/ssd/" in cls.call_api("{}/consistof.php?name={}".format(
            cls.HARDBOOK_API_URL, hostname)).lower(), False)

    @classmethod
    def neighbours(cls, this, hosts):
        """Hosts ordered by closeness: this host, its data centre, the rest."""
        hosts = brace_expansion(list(hosts))
        own_dc = (this.dc or "")[:3]

        def rank(host):
            name = host.split(":", 1)[0]
            if name == this.fqdn:
                return 0
            return 1 if cls.dc(name)[:3] == own_dc else 2
        return sorted(hosts, key=rank)
