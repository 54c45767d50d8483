"""`CloudResolver`: the whole expression sent to a resolving service, whose
answer is a msgpack pair (hosts, host -> {instance: shard})."""

import urllib.parse

import msgpack

__all__ = ["CloudResolver", "DEFAULT_REQUEST_TIMEOUT"]

DEFAULT_REQUEST_TIMEOUT = 15


class CloudResolver(object):
    def __init__(self, cloud_source, timeout=DEFAULT_REQUEST_TIMEOUT):
        self.cloud_source = cloud_source.rstrip("/")
        self.timeout = timeout

    def _answer(self, command):
        import requests
        url = "{0}/?term={1}".format(self.cloud_source, urllib.parse.quote(command, safe=""))
        response = requests.get(url, timeout=self.timeout)
        hosts, instances = msgpack.unpackb(response.content, raw=False)
        return hosts, instances

    def resolveHosts(self, command):
        return set(self._answer(command)[0])

    def resolveInstances(self, command):
        result = {}
        for host, instances in self._answer(command)[1].items():
            pairs = set((shard, name) for name, shard in instances.items())
            if pairs:
                result[host] = pairs
        return result

    def resolveShards(self, command):
        result = {}
        for host, pairs in self.resolveInstances(command).items():
            shards = set(shard for shard, _ in pairs if shard != "none")
            if shards:
                result[host] = shards
        return result
