"""Client of the generated-configuration service: host groups, their
instances and per-instance network names. The service's base address is the
setting VANTRY_GRENLOW_URL."""

import concurrent.futures
import os

from api._http import attempt, disableWarnings, requireDistribution, setting, urlPart

requireDistribution("requests")
disableWarnings()

__all__ = ["Grenlow", "GrenlowHttpError", "GrenlowNotFoundError", "GrenlowBadRequest", "get_mtns_global"]

TIMEOUTS = [15, 20, 25]
MAX_PARALLEL_REQUESTS = 16


class GrenlowHttpError(Exception):
    def __init__(self, code, reason):
        self.code = code
        self.reason = reason
        if code:
            Exception.__init__(self, "Grenlow api http error: {0} {1}".format(code, reason))
        else:
            Exception.__init__(self, "Grenlow api http error: {0}".format(reason))


class GrenlowNotFoundError(Exception):
    def __init__(self, url):
        Exception.__init__(self, "Grenlow '{}' not found".format(url))


class GrenlowBadRequest(Exception):
    def __init__(self, url, error):
        Exception.__init__(self, "Grenlow '{}' failed with: {}".format(url, error))


def _online(tag):
    return tag is not None and tag.lower() == "online"


def _hasTags(instance, instance_tags):
    return not instance_tags or set(instance_tags) <= set(instance.get("tags", ()))


class Grenlow(object):
    def _get(self, path):
        url = setting("GRENLOW_URL") + path
        response, reason = attempt("GET", url, TIMEOUTS)
        if response is None:
            raise GrenlowHttpError(0, reason)
        if response.status_code == 200:
            return response.json()
        if response.status_code == 404:
            raise GrenlowNotFoundError(url)
        if response.status_code == 400:
            raise GrenlowBadRequest(url, response.json().get("error"))
        raise GrenlowHttpError(response.status_code, "")

    @staticmethod
    def _groupPath(group, tag):
        if tag:
            return "/tags/{}/groups/{}".format(urlPart(tag), urlPart(group))
        return "/trunk/groups/{}".format(urlPart(group))

    def _instances(self, group, tag):
        if _online(tag):
            return self._get("/online/groups/{}/instances".format(urlPart(group)))["instances"]
        return self._get(self._groupPath(group, tag) + "/instances")["instances"]

    def _detailed(self, group, tag):
        if _online(tag):
            return self._get("/online/groups/{}/instances".format(urlPart(group)))["instances"]
        if tag:
            path = "/tags/{}/searcherlookup/groups/{}/instances".format(urlPart(tag), urlPart(group))
        else:
            path = "/trunk/searcherlookup/groups/{}/instances".format(urlPart(group))
        return self._get(path)["instances"]

    def get_hosts(self, group_name, tag=None, instance_tags=None):
        if _online(tag):
            return [i["hostname"] for i in self._instances(group_name, tag)]
        if instance_tags:
            return [i["hostname"] for i in self._detailed(group_name, tag) if _hasTags(i, instance_tags)]
        return self._get(self._groupPath(group_name, tag))["hosts"]

    def get_instances(self, group_name, tag=None, cut_tag=False, hosts=None, instance_tags=None):
        result = {}
        for instance in self._instances(group_name, tag):
            host = instance["hostname"]
            if hosts is not None and host not in hosts:
                continue
            if instance_tags and not _hasTags(instance, instance_tags):
                continue
            if cut_tag:
                text = "{}:{}".format(host, instance["port"])
            else:
                text = "{}:{}@{}".format(host, instance["port"], tag or "trunk")
            result.setdefault(host, set()).add((instance.get("shard_name") or "none", text))
        return result

    def get_mtns(self, group_name, tag=None, instance_tags=None):
        result = []
        for instance in self._detailed(group_name, tag):
            if not _hasTags(instance, instance_tags):
                continue
            try:
                result.append(instance["hfw"]["interfaces"]["backbone"]["hostname"])
            except (KeyError, TypeError):
                continue
        return result

    def get_slave_mtns(self, group_name, tag=None, instance_tags=None):
        slaves = self._get(self._groupPath(group_name, tag) + "/card")["slaves"]
        workers = max(1, min(os.cpu_count() or 1, MAX_PARALLEL_REQUESTS))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            lists = list(pool.map(get_mtns_global, [(s, tag, instance_tags) for s in slaves]))
        return [host for hosts in lists for host in hosts]


def get_mtns_global(args):
    group, tag, instance_tags = args
    return Grenlow().get_mtns(group, tag, instance_tags)
