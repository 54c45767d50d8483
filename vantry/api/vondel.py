"""Resolver of the pod scheduler's pod sets, stage pods and boxes into host
names, through the masters' object API or the pod discovery. The token, the
master addresses and the choice of way come from the host's registry; the
pod discovery's address is the setting VANTRY_VONDEL_SD_URL."""

import json

from api._http import attempt, disableWarnings, registryValue, requireDistribution, setting

requireDistribution("requests")
disableWarnings()

__all__ = ["VondelResolver", "VondelClient", "SDClient", "VondelPath", "VondelResolverError",
           "VondelServiceNotFoundError", "EResolveStatus"]

VONDEL_URL_FORMAT = "{}/{}/{}"
VONDEL_OBJECT_SERVICE = "ObjectService"
VONDEL_GET_OBJECT_METHOD = "GetObject"
VONDEL_SELECT_OBJECTS_METHOD = "SelectObjects"
VONDEL_RESPONSE_MSG = "X-ZR-Response-Message"
DEFAULT_CLUSTER = "xdc"
DEFAULT_FQDN_TYPE = "transient"
WILDCARD = "*"
TIMEOUTS = [5, 5, 10]
MODE_MAP = {
    "transient": ("/status/dns/transient_fqdn", ("dns", "transient_fqdn")),
    "persistent": ("/status/dns/persistent_fqdn", ("dns", "persistent_fqdn")),
    "node": ("/spec/node_id", ("node_id",)),
}
BOXES_PATH = "/status/agent/pod_agent_payload/status/boxes"


class EResolveStatus(object):
    NOT_EXISTS, NOT_CHANGED, OK, EMPTY = 0, 1, 2, 3


class VondelResolverError(Exception):
    def __init__(self, error, message):
        Exception.__init__(self, "{}: {}".format(error, message))
        self.error = error
        self.message = message


class VondelServiceNotFoundError(VondelResolverError):
    pass


def _request(url, body, headers, unknownText):
    response, reason = attempt("POST", url, TIMEOUTS, data=json.dumps(body), headers=headers)
    if response is None:
        raise VondelResolverError("HTTP error", "{} for {}".format(reason, url))
    if response.status_code != 200:
        text = response.headers.get(VONDEL_RESPONSE_MSG)
        if text is None:
            text = unknownText(response)
        raise VondelResolverError("HTTP error", "{} {} for {}".format(response.status_code, text, url))
    return response.json()


class VondelClient(object):
    def __init__(self, token, master_urls):
        self.token = token
        self.master_urls = master_urls

    def _call(self, cluster, method, body):
        if cluster not in self.master_urls:
            raise VondelResolverError("Invalid cluster", 'Unknown cluster "{}", use one of {}'.format(
                cluster, sorted(self.master_urls)))
        url = VONDEL_URL_FORMAT.format(self.master_urls[cluster], VONDEL_OBJECT_SERVICE, method)
        headers = {"Accept": "application/json", "Content-Type": "application/json",
                   "Authorization": "OAuth " + self.token}
        return _request(url, body, headers, lambda response: "Unknown error")

    def select_objects(self, cluster, object_type, vondel_filter, paths):
        answer = self._call(cluster, VONDEL_SELECT_OBJECTS_METHOD, {
            "object_type": object_type, "filter": {"query": vondel_filter}, "selector": {"paths": paths},
            "format": "PF_KSON"})
        if "results" not in answer:
            raise VondelServiceNotFoundError("Not found", '{} with filter "{}"'.format(object_type, vondel_filter))
        return [entry["value_payloads"][0]["kson"] for entry in answer["results"]]

    def get_object(self, cluster, object_type, object_id, paths):
        answer = self._call(cluster, VONDEL_GET_OBJECT_METHOD, {
            "object_type": object_type, "object_id": object_id, "selector": {"paths": paths}, "format": "PF_KSON"})
        if "result" not in answer:
            raise VondelServiceNotFoundError("Not found", '{} "{}"'.format(object_type, object_id))
        return answer["result"]["value_payloads"][0]["kson"]


class SDClient(object):
    def resolve_pods(self, cluster_name, pod_set_id, pod_label_selectors=None):
        body = {"cluster_name": cluster_name, "pod_set_id": pod_set_id, "client_name": "vantry.hostresolver"}
        if pod_label_selectors:
            body["pod_label_selectors"] = pod_label_selectors
        answer = _request(setting("VONDEL_SD_URL") + "/resolve_pods/json", body,
                          {"Accept": "application/json", "Content-Type": "application/json"},
                          lambda response: "Unknown error: " + response.text)
        status = answer.get("resolve_status", 0)
        if status in (EResolveStatus.NOT_EXISTS, EResolveStatus.EMPTY):
            raise VondelServiceNotFoundError("Not found", "Podset: {}, cluster: {}".format(pod_set_id, cluster_name))
        if status == EResolveStatus.NOT_CHANGED:
            raise VondelResolverError("API Error", "Unexpected status NOT_CHANGED received from SD server")
        return (answer.get("pod_set") or {}).get("pods") or []


class VondelPath(object):
    CLUSTER, FQDN_TYPE, PROJECT, STAGE, DU, BOX = range(6)

    def __init__(self, path):
        rest, _, cluster = path.partition("?")
        self.cluster = cluster or DEFAULT_CLUSTER
        rest, _, kind = rest.partition(":")
        self.fqdn_type = kind or DEFAULT_FQDN_TYPE
        self.parts = rest.split(".")

    def get(self, part):
        if part == self.CLUSTER:
            return self.cluster
        if part == self.FQDN_TYPE:
            return self.fqdn_type
        index = part - 2
        return self.parts[index] if index < len(self.parts) else None

    def has(self, part):
        return part in (self.CLUSTER, self.FQDN_TYPE) or len(self.parts) > part - 2


def _field(record, keys):
    for key in keys:
        if not isinstance(record, dict):
            return None
        record = record.get(key)
    return record


def _mode(kind):
    if kind not in MODE_MAP:
        raise VondelResolverError("Invalid option", 'Unknown mode "{}", use one of {}'.format(kind, sorted(MODE_MAP)))
    return MODE_MAP[kind]


def _boxMatches(boxType, box):
    return boxType == WILDCARD or boxType == box.get("id") or boxType == box.get("specific_type", "default")


class VondelResolver(object):
    def __init__(self, use_sd_resolver=None):
        self.use_sd_resolver = use_sd_resolver
        # The registry is read on every resolution.
        self._registry = registryValue

    def _config(self):
        token = self._registry("VondelApiAuth")
        if not token:
            raise VondelResolverError("Invalid config", "VONDEL API OAUTH token is not available")
        masters = self._registry("VondelMasters")
        if not masters:
            raise VondelResolverError("Invalid config", "VONDEL MASTER URLs are not available")
        perDc = self._registry("VondelMastersPerDc")
        if not perDc:
            raise VondelResolverError("Invalid config", "VONDEL MASTER URLs PER DC are not available")
        useSd = self.use_sd_resolver
        if useSd is None:
            useSd = bool(self._registry("UseSDResolver"))
        clusters = [name for name, url in perDc.items() if url in masters]
        return VondelClient(token, perDc), clusters, useSd

    def get_pods(self, service_id):
        name, _, kind = service_id.partition(":")
        podSet = name.replace("_", "-")
        objectPath, field = _mode(kind or DEFAULT_FQDN_TYPE)
        client, clusters, useSd = self._config()
        result, found = set(), False
        for cluster in clusters:
            try:
                if useSd:
                    values = [_field(pod, field) for pod in SDClient().resolve_pods(cluster, podSet)]
                else:
                    client.get_object(cluster, "pod_set", podSet, ["/meta"])
                    values = client.select_objects(cluster, "pod", '[/meta/pod_set_id]="{}"'.format(podSet),
                                                   [objectPath])
            except VondelResolverError:
                continue
            found = True
            result.update(v for v in values if v)
        if not found:
            raise VondelServiceNotFoundError("Not found", "Podset: {}".format(podSet))
        return result

    def _stages(self, path, client):
        if not path.get(VondelPath.PROJECT):
            raise VondelResolverError("Invalid path", "please specify project")
        filters = []
        if path.get(VondelPath.PROJECT) != WILDCARD:
            filters.append('[/meta/project_id]="{}"'.format(path.get(VondelPath.PROJECT)))
        stage = path.get(VondelPath.STAGE)
        if stage is not None and stage != WILDCARD:
            filters.append('[/meta/id]="{}"'.format(stage))
        if not filters:
            raise VondelResolverError("Invalid path", "please specify project or stage")
        return client.select_objects(path.get(VondelPath.CLUSTER), "stage", " and ".join(filters),
                                     ["/status/deploy_units"])

    def _resolve(self, path, objectPath, field, boxType):
        client, _, useSd = self._config()
        result = set()
        wantedDu = path.get(VondelPath.DU)
        for units in self._stages(path, client):
            for duName, unit in (units or {}).items():
                if wantedDu not in (None, WILDCARD) and duName != wantedDu:
                    continue
                boxIds = []
                if useSd and boxType is not None:
                    target = unit.get("current_target") or {}
                    template = (_field(target, ("replica_set", "replica_set_template", "pod_template_spec"))
                                if "replica_set" in target else
                                _field(target, ("multi_cluster_replica_set", "replica_set", "pod_template_spec")))
                    boxes = _field(template, ("spec", "pod_agent_payload", "spec", "boxes")) or []
                    boxIds = [box["id"].lower() for box in boxes if _boxMatches(boxType, box)]
                replicaSet = unit.get("replica_set") or unit.get("multi_cluster_replica_set") or {}
                for cluster, record in (replicaSet.get("cluster_statuses") or {}).items():
                    podSet = record.get("endpoint_set_id")
                    if useSd:
                        for pod in SDClient().resolve_pods(cluster, podSet):
                            value = _field(pod, field)
                            if not value:
                                continue
                            if boxIds:
                                result.update("{}.{}".format(box, value) for box in boxIds)
                            else:
                                result.add(value)
                    else:
                        values = client.select_objects(cluster, "pod", '[/meta/pod_set_id]="{}"'.format(podSet),
                                                       [objectPath])
                        for value in values:
                            if boxType is None:
                                if value:
                                    result.add(value)
                                continue
                            for box in value or []:
                                if _boxMatches(boxType, box) and box.get("ip6_address"):
                                    result.add("[{}]".format(box["ip6_address"]))
        return result

    def get_pods_ex(self, path):
        parsed = VondelPath(path)
        if parsed.has(VondelPath.BOX):
            raise VondelResolverError("Usage error", "Pod resolve clause {!r} cannot contain box: {!r} found".format(
                path, parsed.get(VondelPath.BOX)))
        objectPath, field = _mode(parsed.get(VondelPath.FQDN_TYPE))
        return self._resolve(parsed, objectPath, field, None)

    def get_boxes(self, path):
        parsed = VondelPath(path)
        return self._resolve(parsed, BOXES_PATH, MODE_MAP["persistent"][1], parsed.get(VondelPath.BOX) or "default")
