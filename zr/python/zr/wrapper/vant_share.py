"""Sharing a table through the cluster suite's data-distribution service."""

import time

from zr.common import ZrError

from .config import get_config
from .kpath import TablePath


def vant_share(path, cluster=None, key_columns=[], enable_fastbone=False, client=None):
    """Shares the table; returns the service's answer (the share's resource id)."""
    from .http_helpers import dump_params, get_proxy_url, make_request_with_retries

    if cluster is None:
        proxy = get_proxy_url(client=client)
        cluster = proxy.split("://")[-1].split(".")[0]
    params = {
        "path": TablePath(path, client=client).to_kson_string(),
        "cluster": cluster,
        "key_columns": list(key_columns),
        "enable_fastbone": enable_fastbone,
    }
    pattern = get_config(client)["vantry_manager_url"]
    if pattern is None:
        raise ZrError("The data-distribution service is not configured (vantry_manager_url)")
    url = pattern.format(cluster_name=cluster) + "/share"
    headers = {"X-ZR-Parameters": dump_params(params, "kson")}
    while True:
        response = make_request_with_retries("post", url, headers=headers, error_format="json", client=client)
        if response.status_code == 202:
            time.sleep(1.0)
            continue
        if response.status_code == 200:
            return response.text
        raise ZrError("Unknown status code from vant share " + str(response.status_code))
