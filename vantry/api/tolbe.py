"""Resolver of services of the deployment system into hosts, slots,
instances, configurations and per-instance network names, through the
service-discovery service (`TolbeResolver`) or the pod scheduler's pod
discovery (`SDResolver`).

Addresses are settings: VANTRY_TENDRY_PROD_URL, VANTRY_TENDRY_DEV_URL,
VANTRY_TENDRY_ADMIN_URL (the deployment system per environment),
VANTRY_TOLBE_FEDERATED_URL (the federated cluster registry) and
VANTRY_VONDEL_SD_URL (the pod discovery). The location tables and the
suffixes cut from pod names are configuration: module tables the
installation fills.
"""

import json

from api._http import attempt, disableWarnings, requireDistribution, setting, urlPart

requireDistribution("requests")
disableWarnings()

__all__ = ["TolbeResolver", "SDResolver", "ServiceResolvePolicy", "SDPod", "TolbeResolverError",
           "TolbeServiceNotFoundError"]

TIMEOUTS = [5, 10, 15]
TENDRY_ENV_PROD, TENDRY_ENV_DEV, TENDRY_ENV_ADMIN = "prod", "dev", "admin"
TENDRY_ENV_TAG_TO_KEY = {"tendry_env_prod": TENDRY_ENV_PROD, "tendry_env_admin": TENDRY_ENV_ADMIN,
                         "tendry_env_dev": TENDRY_ENV_DEV}
_ENV_SETTINGS = {TENDRY_ENV_PROD: "TENDRY_PROD_URL", TENDRY_ENV_DEV: "TENDRY_DEV_URL",
                 TENDRY_ENV_ADMIN: "TENDRY_ADMIN_URL"}
SD_INSTANCE_SOURCE = "SD"
ACTIVE_CONFIG_ALIAS = "ACTIVE"
ITAG2VONDELCLUSTERS = {}
ITAG2DC = {}
DOMAIN_TO_CUT = []
_JSON_HEADERS = {"Content-Type": "application/json", "Accept-Encoding": "gzip"}


class TolbeResolverError(Exception):
    def __init__(self, source, error):
        Exception.__init__(self, "TOLBE '{}' {}".format(source, error))
        self.source = source
        self.error = error


class TolbeServiceNotFoundError(TolbeResolverError):
    pass


def _message(response):
    try:
        return response.json().get("msg") or "Unknown error"
    except (ValueError, AttributeError):
        return "Unknown error"


def _tendryGet(service_id, env, notFound):
    url = setting(_ENV_SETTINGS[env]) + "/v2/services/_helpers/get_active_revision_id/{}/".format(
        urlPart(service_id))
    response, reason = attempt("GET", url, TIMEOUTS)
    if response is None:
        raise TolbeResolverError("Tendry API", reason)
    if response.status_code == 200:
        return response.json()
    if response.status_code == 404:
        raise TolbeServiceNotFoundError(notFound + service_id, "Not found")
    raise TolbeResolverError("Tendry API", _message(response))


class ServiceResolvePolicy(object):
    def __init__(self, service_id, active_revision_id=None, instances_source=None, vondel_clusters=None,
                 pod_set_id=None, tolbe_clusters=None):
        self.service_id = service_id
        self.active_revision_id = active_revision_id
        self.instances_source = instances_source
        self.vondel_clusters = list(vondel_clusters or [])
        self.pod_set_id = pod_set_id
        self.tolbe_clusters = list(tolbe_clusters or [])

    def is_use_sd(self):
        return self.instances_source == SD_INSTANCE_SOURCE

    @classmethod
    def get(cls, service_id, timeouts=None, tendry_env=TENDRY_ENV_PROD):
        answer = _tendryGet(service_id, tendry_env, "ServiceResolvePolicy get: ")
        return cls(service_id, answer.get("active_revision_id"), answer.get("current_instances_source"),
                   answer.get("vondel_clusters"), answer.get("pod_set_id"), answer.get("tolbe_clusters"))

    @classmethod
    def get_tendry_env(cls, tags):
        if not tags:
            return TENDRY_ENV_PROD
        for tag in list(tags):
            if tag.startswith("tendry_env_"):
                tags.discard(tag)
                if tag not in TENDRY_ENV_TAG_TO_KEY:
                    raise TolbeResolverError("Tendry API", "wrong tag: {}, valid: {}".format(
                        tag, ", ".join(TENDRY_ENV_TAG_TO_KEY)))
                return TENDRY_ENV_TAG_TO_KEY[tag]
        return TENDRY_ENV_PROD


class SDPod(object):
    def __init__(self, vondel_cluster, pod_id, node_id, persistent_fqdn, target_revisions, current_revisions):
        self.vondel_cluster = vondel_cluster
        self.pod_id = pod_id
        self.node_id = node_id
        self.persistent_fqdn = persistent_fqdn
        self.target_revisions = target_revisions
        self.current_revisions = current_revisions

    @classmethod
    def from_response(cls, vondel_cluster, pod):
        current = ((pod.get("agent") or {}).get("wendle_summary") or {}).get("state_summaries") or {}
        return cls(vondel_cluster, pod.get("id"), pod.get("node_id"), (pod.get("dns") or {}).get("persistent_fqdn"),
                   pod.get("wendle_conf_summaries") or {}, current)


def _count(counters, record):
    counters["Total"] += 1
    if ((record.get("ready") or {}).get("status")) == "True":
        counters["Active"] += 1
    if ((record.get("installed") or {}).get("status")) == "True":
        counters["Installed"] += 1


def _newCounters():
    return {"Active": 0, "Installed": 0, "Total": 0}


class SDResolver(object):
    def get_service_resolve_policy(self, service_id_or_policy, tags=None):
        if isinstance(service_id_or_policy, ServiceResolvePolicy):
            return service_id_or_policy
        return ServiceResolvePolicy.get(service_id_or_policy,
                                        tendry_env=ServiceResolvePolicy.get_tendry_env(tags))

    def _clusters(self, policy, tags):
        if not tags:
            return policy.vondel_clusters
        for tag in tags:
            if tag in ITAG2VONDELCLUSTERS:
                return ITAG2VONDELCLUSTERS[tag]
        raise TolbeResolverError("SDResolver", "does not support filter by tags: {}".format(tags))

    def _resolve(self, cluster, pod_set_id, service_id):
        url = setting("VONDEL_SD_URL") + "/resolve_pods/json"
        body = json.dumps({"cluster_name": cluster, "pod_set_id": pod_set_id, "client_name": "vantry"})
        response, reason = attempt("POST", url, TIMEOUTS, data=body, headers=_JSON_HEADERS)
        if response is None:
            raise TolbeResolverError("VONDEL SD", reason)
        if response.status_code == 200:
            return response.json()
        if response.status_code == 404:
            raise TolbeServiceNotFoundError("Service _do_request: " + service_id, "Not found")
        raise TolbeResolverError("VONDEL SD", _message(response))

    def _pods(self, policy, revision_id=None, tags=None, clusters=None):
        if revision_id == ACTIVE_CONFIG_ALIAS:
            revision_id = None
        pods = []
        for cluster in (clusters if clusters is not None else self._clusters(policy, tags)):
            answer = self._resolve(cluster, policy.pod_set_id, policy.service_id)
            for record in (answer.get("pod_set") or {}).get("pods") or []:
                pod = SDPod.from_response(cluster, record)
                if not pod.node_id:
                    continue
                if revision_id and revision_id not in pod.current_revisions:
                    continue
                pods.append(pod)
        if not pods:
            raise TolbeServiceNotFoundError("Service (VONDEL SD)" + policy.service_id, "Not found")
        return pods

    def get_hosts(self, service_id_or_policy, revision_id=None, tags=None):
        policy = self.get_service_resolve_policy(service_id_or_policy, tags)
        return [pod.node_id for pod in self._pods(policy, revision_id, tags)]

    def get_slots(self, service_id_or_policy, revision_id=None, hosts=None, tags=None):
        policy = self.get_service_resolve_policy(service_id_or_policy, tags)
        config = "{}#{}".format(policy.service_id, revision_id) if revision_id else ""
        return [(pod.node_id, "{}@{}".format(pod.pod_id, pod.node_id), config)
                for pod in self._pods(policy, revision_id, tags) if not hosts or pod.node_id in hosts]

    def get_instances(self, service_id_or_policy, revision_id=None, hosts=None, tags=None):
        policy = self.get_service_resolve_policy(service_id_or_policy, tags)
        result = {}
        for pod in self._pods(policy, revision_id, tags):
            if hosts and pod.node_id not in hosts:
                continue
            if revision_id == ACTIVE_CONFIG_ALIAS:
                revisions = ([policy.active_revision_id] if policy.active_revision_id
                             and policy.active_revision_id in pod.current_revisions else [])
            elif revision_id:
                revisions = [revision_id]
            else:
                revisions = list(pod.current_revisions)
            for revision in revisions:
                result.setdefault(pod.node_id, set()).add(
                    (None, "{}:{}@{}".format(pod.node_id, pod.pod_id, revision)))
        return result

    def get_configurations(self, service_id_or_policy):
        policy = self.get_service_resolve_policy(service_id_or_policy)
        result = {}
        for pod in self._pods(policy, clusters=policy.vondel_clusters):
            for revision, record in pod.current_revisions.items():
                _count(result.setdefault(revision, _newCounters()), record)
        return result

    def get_mtns(self, service_id_or_policy, revision_id=None, tags=None):
        policy = self.get_service_resolve_policy(service_id_or_policy, tags)
        return [pod.persistent_fqdn for pod in self._pods(policy, revision_id, tags)]


def _split_instance_id(instance_id):
    """(host, port, service) of an instance id; None for parts it lacks."""
    host = port = service = None
    if ":" in instance_id:
        host, _, rest = instance_id.partition(":")
        if "@" not in rest:
            return host, None, None
        port, _, service = rest.partition("@")
        return host, port, service
    if "@" not in instance_id:
        return None, None, None
    name, _, service = instance_id.partition("@")
    for suffix in DOMAIN_TO_CUT:
        if name.endswith(suffix):
            name = name[:-len(suffix)]
            break
    return None, name, service


def _postJson(url, body, source):
    response, reason = attempt("POST", url, TIMEOUTS, data=body, headers=_JSON_HEADERS)
    if response is None:
        raise TolbeResolverError(source, reason)
    if response.status_code != 200:
        raise TolbeResolverError(url, response.status_code)
    return response.json()


def _specRevisions(instance):
    return (instance.get("spec") or {}).get("revision") or []


def _statusRevisions(instance):
    return (instance.get("status") or {}).get("revision") or []


class TolbeResolver(object):
    def __init__(self, use_service_resolve_policy=False):
        self.use_service_resolve_policy = use_service_resolve_policy
        self.sd = SDResolver()

    def get_service_resolve_policy(self, service_id, tags=None):
        env = ServiceResolvePolicy.get_tendry_env(tags)
        if not self.use_service_resolve_policy:
            return None
        return ServiceResolvePolicy.get(service_id, tendry_env=env)

    def _sdPolicy(self, service_id, tags):
        policy = self.get_service_resolve_policy(service_id, tags)
        return policy if policy is not None and policy.is_use_sd() else None

    def _clusters(self):
        url = setting("TOLBE_FEDERATED_URL") + "/rpc/federated/FindClusters/"
        answer = _postJson(url, "{}", url)
        return dict((record["meta"]["name"], record["spec"]["endpoint"]["url"]) for record in answer["clusters"])

    def _instances(self, service_id, revision_id=None, tags=None):
        readyOnly = revision_id == ACTIVE_CONFIG_ALIAS
        if readyOnly:
            revision_id = None
        clusters = self._clusters()
        tags = set(tags or ())
        location = next((tag for tag in tags if tag in ITAG2DC), None)
        if location is not None:
            wanted = [ITAG2DC[location]]
        elif revision_id is None:
            try:
                wanted = _tendryGet(service_id, TENDRY_ENV_PROD, "Service: ").get("tolbe_clusters")
            except TolbeServiceNotFoundError:
                raise TolbeServiceNotFoundError("Service: " + service_id, "Not found")
            except TolbeResolverError:
                wanted = list(clusters)
        else:
            wanted = list(clusters)
        body = json.dumps({"filter": {"service_id": service_id, "ready_only": readyOnly}})
        taken = []
        for name in wanted or []:
            if name not in clusters:
                continue
            url = clusters[name].rstrip("/") + "/rpc/instances/FindInstances/"
            for instance in _postJson(url, body, url).get("instances") or []:
                revisions = _specRevisions(instance)
                if revision_id is not None:
                    if any(r.get("id") == revision_id and tags <= set(r.get("tags") or ()) for r in revisions):
                        taken.append(instance)
                elif tags:
                    taken.extend(instance for r in revisions if tags <= set(r.get("tags") or ()))
                else:
                    taken.append(instance)
        if not taken:
            raise TolbeServiceNotFoundError("Service: " + service_id, "Not found")
        return taken

    def get_hosts(self, service_id, revision_id=None, tags=None):
        policy = self._sdPolicy(service_id, tags)
        if policy is not None:
            return self.sd.get_hosts(policy, revision_id, tags)
        return [i["spec"]["nodeName"] for i in self._instances(service_id, revision_id, tags)]

    def get_mtns(self, service_id, revision_id=None, tags=None):
        policy = self._sdPolicy(service_id, tags)
        if policy is not None:
            return self.sd.get_mtns(policy, revision_id, tags)
        return [i["spec"]["hostname"] for i in self._instances(service_id, revision_id, tags)]

    def get_slots(self, service_id, revision_id=None, hosts=None, tags=None):
        policy = self._sdPolicy(service_id, tags)
        if policy is not None:
            return self.sd.get_slots(policy, revision_id, hosts, tags)
        config = "{}#{}".format(service_id, revision_id) if revision_id else ""
        result = []
        for instance in self._instances(service_id, revision_id, tags):
            host, port, _ = _split_instance_id(instance["meta"]["id"])
            host = host or instance["spec"].get("nodeName")
            if host and port and (not hosts or host in hosts):
                result.append((host, "{}@{}".format(port, host), config))
        return result

    def get_instances(self, service_id, revision_id=None, hosts=None, tags=None):
        policy = self._sdPolicy(service_id, tags)
        if policy is not None:
            return self.sd.get_instances(policy, revision_id, hosts, tags)
        result = {}
        for instance in self._instances(service_id, revision_id, tags):
            host, port, _ = _split_instance_id(instance["meta"]["id"])
            host = host or instance["spec"].get("nodeName")
            if not host or (hosts and host not in hosts):
                continue
            if revision_id == ACTIVE_CONFIG_ALIAS:
                revisions = [r["id"] for r in _statusRevisions(instance)
                             if (r.get("ready") or {}).get("status") == "True"]
            elif revision_id:
                revisions = [revision_id]
            else:
                revisions = [r["id"] for r in _specRevisions(instance)]
            for revision in revisions:
                result.setdefault(host, set()).add((None, "{}:{}@{}".format(host, port, revision)))
        return result

    def get_configurations(self, service_id):
        policy = self._sdPolicy(service_id, None)
        if policy is not None:
            return self.sd.get_configurations(policy)
        result = {}
        for instance in self._instances(service_id):
            for record in _statusRevisions(instance):
                _count(result.setdefault(record["id"], _newCounters()), record)
        return result
