"""Queries against a clique through a heavy proxy's query endpoint."""

import json
import os
import re
import time

import zr.logger as logger
from zr.common import ZrError, ZrResponseError

_FORMAT_CLAUSE = re.compile(r"\sFORMAT\s+[A-Z0-9_]+\s*;?\s*$")


def _alias(alias):
    alias = alias or os.environ.get("THZR_ALIAS")
    if alias is None:
        raise ZrError("Clique alias should be specified (argument or THZR_ALIAS environment variable)")
    return alias


def execute(query, alias=None, raw=None, format=None, settings=None, traceparent=None, client=None):
    """A generator of result lines (raw) or parsed JSON rows of a query run by a clique;
    the checks and the request happen at the call."""
    from zr.wrapper.client import ZrClient
    from zr.wrapper.common import generate_uuid, get_started_by_short, get_version, hide_auth_headers
    from zr.wrapper.config import get_config, get_option
    from zr.wrapper.http_helpers import HeavyProxyProvider, dump_params, get_session, make_url
    from zr.wrapper.tokens import TokenAuth, get_token

    settings = dict(settings or {})
    alias = _alias(alias)
    if client is None:
        from zr.wrapper.client_helpers import copy_config

        client = ZrClient(config=copy_config(None))
    if format is not None and raw is not None and not raw:
        raise ZrError("Raw cannot be specified simultaneously with format")
    if format is not None:
        raw = True
    if raw is None:
        raw = get_config(client)["default_value_of_raw_option"]
    if not raw:
        format = "JSONEachRow"
        settings["output_format_json_quote_64bit_integers"] = False
    if not alias.startswith("*"):
        raise ZrError("Operation alias should start with '*' character")
    if _FORMAT_CLAUSE.search(" " + query.upper()):
        raise ZrError("Do not specify FORMAT clause in query; use format keyword instead")

    proxy = HeavyProxyProvider(client)()
    url = make_url(proxy, "query")
    params = dict(settings)
    params["database"] = alias
    if format is not None:
        params["default_format"] = format
    headers = {
        "User-Agent": "Python TallyhouseZr client " + get_version(),
        "X-Started-By": dump_params(get_started_by_short(), "kson"),
        "X-ZR-Correlation-Id": generate_uuid(get_option("_random_generator", client)),
    }
    if traceparent is not None:
        headers["traceparent"] = traceparent
    request_id = "%08x" % get_option("_random_generator", client).randint(0, 2**32 - 1)
    logger.debug("Executing query (request id %s, headers %s): %s", request_id, hide_auth_headers(headers), query)
    started = time.time()
    response = get_session(client).post(
        url,
        data=query.encode("utf-8"),
        params=params,
        headers=headers,
        auth=TokenAuth(get_token(client=client)),
        timeout=get_config(client)["proxy"]["request_timeout"] / 1000.0,
        stream=True,
    )
    logger.debug("Response status %s (request id %s)", response.status_code, request_id)
    request_attributes = {"url": url, "headers": hide_auth_headers(headers), "params": params}
    if response.status_code == 401:
        from zr.wrapper.errors import ZrTokenError

        raise ZrTokenError(
            "Authentication failed, request id " + str(response.headers.get("X-ZR-Request-ID")), attributes=request_attributes
        )
    if response.status_code != 200:
        header = response.headers.get("X-Zr-Error")
        if header is not None:
            error = ZrResponseError(json.loads(header))
        else:
            error = ZrResponseError({"code": 1, "message": "Tallyhouse error: " + response.text})
            error.attributes["trace_id"] = response.headers.get("X-ZR-Trace-Id")
            error.attributes["span_id"] = response.headers.get("X-ZR-Span-Id")
        error.attributes.update(request_attributes)
        raise error

    return _lines(response, raw, started, request_id)


def _lines(response, raw, started, request_id):
    count = 0
    for line in response.iter_lines():
        if not line:
            continue
        count += 1
        yield line if raw else json.loads(line)
    logger.debug("Query returned %d lines in %.3f seconds (request id %s)", count, time.time() - started, request_id)
