"""Dispatch of every command: merges the client's command parameters, reduces
rich objects to KSON values and hands the command to its backend."""

import copy

import zr.logger as logger
from zr.common import ZrError, update

from .common import hide_secure_vault, simplify_structure
from .config import get_backend_type, get_config, get_option

_DEFAULT_COMMAND_PARAMS = {"transaction_id": "0-0-0-0", "ping_ancestor_transactions": False}


def _command_params(client):
    params = copy.deepcopy(get_option("COMMAND_PARAMS", client))
    for name, default in _DEFAULT_COMMAND_PARAMS.items():
        if name in params and params[name] == default:
            del params[name]
    return params


def make_request(
    command_name,
    params,
    data=None,
    is_data_compressed=False,
    return_content=True,
    response_format=None,
    use_heavy_proxy=False,
    timeout=None,
    allow_retries=None,
    retry_config=None,
    batch_kson_dumps=True,
    client=None,
):
    """Runs one command with the current command parameters (transaction, ...) added, through the backend of
    the client (the HTTP proxy, or the native driver); in a batch client, records it instead and returns
    the batch response. Returns the result's bytes, or a response stream without `return_content`. An
    unknown backend raises ZrError, as does compressed input for the native driver."""
    backend = get_backend_type(client)
    params = update(_command_params(client), params)
    params = simplify_structure(params)
    enable_logging = get_config(client)["enable_request_logging"]
    if enable_logging:
        logger.info("Executing %s (params: %r)", command_name, hide_secure_vault(params))

    if get_option("_client_type", client) == "batch":
        # The batch executor of batch clients records the command.
        return client._batch_executor.add_task(command_name, params, data, batch_kson_dumps)

    if backend in ("native", "rpc"):
        if is_data_compressed:
            raise ZrError("Native driver does not support compressed input for file and tabular data")
        from . import native_driver

        result = native_driver.make_request(command_name, params, data, return_content=return_content, client=client)
    elif backend == "http":
        from . import http_driver

        result = http_driver.make_request(
            command_name,
            params,
            data=data,
            is_data_compressed=is_data_compressed,
            return_content=return_content,
            response_format=response_format,
            use_heavy_proxy=use_heavy_proxy,
            timeout=timeout,
            allow_retries=allow_retries,
            retry_config=retry_config,
            client=client,
        )
    else:
        raise ZrError("Incorrect backend type: " + str(backend))

    if enable_logging:
        shown = ""
        if isinstance(result, bytes):
            try:
                from zr.kson import dumps, loads

                shown = " (result: %r)" % dumps(loads(result, always_create_attributes=False)).decode("utf-8")
            except Exception:
                shown = ""
        logger.info("Command executed" + shown)
    return result


def get_structured_format(format, client):
    """The format of structured answers: `format`, else the configured one, else KSON (with the native KSON
    module, or when forced) or JSON."""
    from .format import JsonFormat, KsonFormat, create_format

    if format is None:
        format = get_config(client)["structured_data_format"]
    if format is None:
        import zr.kson

        if zr.kson.TYPE == "BINARY" or get_config(client)["force_using_kson_for_formatted_requests"]:
            format = KsonFormat()
        else:
            format = JsonFormat()
    if isinstance(format, str):
        format = create_format(format)
    return format


def make_formatted_request(command_name, params, format, **kwargs):
    """Runs a command whose answer is a structured value: parsed, or, with an explicit `format`, the answer's
    bytes in it. In a batch only the default format is allowed (ZrError)."""
    from .format import ZrFormatError

    client = kwargs.get("client")
    if get_option("_client_type", client) == "batch":
        if format is not None:
            raise ZrError("Batch request is not supported for formatted requests")
        # The batch answer is already a parsed value, as the unformatted call returns.
        kwargs["batch_kson_dumps"] = False
        return make_request(command_name, params, **kwargs)

    response_format = get_structured_format(format, client)
    params = dict(params)
    params["output_format"] = response_format.to_kson_type()
    result = make_request(command_name, params, response_format=str(response_format.name()), **kwargs)
    if format is None:
        try:
            return response_format.loads_node(result)
        except UnicodeDecodeError:
            logger.exception("Failed to decode the answer of %s", command_name)
            raise ZrFormatError(
                "Failed to decode string, it usually means that you are using python3 and non-unicode data in ZR; "
                "try to specify structured_data_format with none encoding"
            )
    return response_format.postprocess(result)


def get_api_version(client=None):
    """The API version the client speaks ("v3", "v4"): found out once, from the configuration, the proxy or
    the driver."""
    version = get_option("_api_version", client)
    if version is not None:
        return version
    config = get_config(client)
    if config["api_version"] is not None:
        return config["api_version"]
    backend = get_backend_type(client)
    if backend == "http":
        from .http_helpers import get_http_api_version

        return get_http_api_version(client)
    from .native_driver import get_driver_instance

    driver = get_driver_instance(client)
    version = "v3"
    if driver is not None:
        driver_config = driver.get_config()
        if "api_version" in driver_config:
            version = "v" + str(driver_config["api_version"])
    return version


def get_command_list(client=None):
    """The names of the commands the backend supports; not in a batch (ZrError)."""
    if get_option("_client_type", client) == "batch":
        raise ZrError('Command "get_command_list" is not supported in batch mode')
    if get_backend_type(client) in ("native", "rpc"):
        from .native_driver import get_command_descriptors

        return list(get_command_descriptors(client))
    from .http_helpers import get_http_api_commands

    return list(get_http_api_commands(client))


def set_master_read_params(params, read_from, cache_sticky_group_size):
    """Adds the master-read options that are given (`read_from`, `cache_sticky_group_size`) to `params`."""
    if read_from is not None:
        params["read_from"] = read_from
    if cache_sticky_group_size is not None:
        params["cache_sticky_group_size"] = cache_sticky_group_size
