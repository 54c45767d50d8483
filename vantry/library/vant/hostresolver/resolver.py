"""`Resolver`: host expressions resolved through the host sources and the
generated-configuration and service-discovery clients. Make one just before
use, one per thread."""

import threading

from library.vant.hostresolver.helpers import check_host_fqdn
from library.vant.hostresolver.hostsource import HostSource
from library.vant.hostresolver.resolverbase import ResolverBase

__all__ = ["Resolver"]


class Resolver(ResolverBase):
    lock = threading.Lock()

    def __init__(self, check_hosts=True, no_tag=False, use_tolbe=False, vondel_use_sd_resolver=None,
                 use_service_resolve_policy=None):
        with Resolver.lock:
            ResolverBase.__init__(
                self,
                HostSource(vondel_use_sd_resolver=vondel_use_sd_resolver,
                           use_service_resolve_policy=use_service_resolve_policy),
                check_host_fqdn if check_hosts else (lambda name: name),
                no_tag, use_service_resolve_policy)

    def resolveHosts(self, command):
        return self.resolve_hosts(command)

    def resolveShards(self, command):
        return self.resolve_shards(command)

    def resolveInstances(self, command):
        return self.resolve_instances(command)

    def resolveSlots(self, command):
        return self.resolve_slots(command)
