"""The HTTP backend: one command of the API becomes one request to a proxy."""

import copy
import os

import zr.logger as logger
from zr.common import ZrError, format_error_for_logging

from .common import forbidden_inside_job, generate_uuid, get_started_by_short, get_version, hide_auth_headers, hide_secure_vault
from .config import get_config, get_option
from .errors import ZrConcurrentOperationsLimitExceeded, create_http_response_error
from .http_helpers import (
    HeavyProxyProvider,
    dump_params,
    get_header_format,
    get_http_api_commands,
    get_http_api_version,
    get_proxy_url,
    get_trailers,
    get_error_from_headers,
    has_compressor,
    get_compressor,
    make_request_with_retries,
    make_url,
)
from .response_stream import ResponseStream
from .tokens import TokenAuth, get_token


def _generate_mutation_id(client):
    generator = get_option("_generate_mutation_id", client)
    if generator is not None:
        return generator()
    return generate_uuid(get_option("_random_generator", client))


def _default_accept_encoding():
    return "br, gzip, identity" if has_compressor("br") else "gzip, identity"


def _default_content_encoding():
    return "br" if has_compressor("br") else "gzip"


def _check_trailers_and_framing(response):
    trailers = get_trailers(response)
    if trailers:
        logger.info(
            "HTTP response has non-empty trailers (request_id: %s, trailers: %s)",
            response.request_id,
            hide_auth_headers(dict(trailers)),
        )
        error = get_error_from_headers(trailers)
        if error is not None:
            raise create_http_response_error(
                error,
                url=response.request_info["url"],
                request_headers=response.request_info["headers"],
                response_headers=dict(trailers),
                params=response.request_info["params"],
            )
    if response.framing_error is not None:
        logger.error(
            "HTTP response has framing error (request_id: %s, error: %s)",
            response.request_id,
            format_error_for_logging(response.framing_error),
        )
        raise response.framing_error


@forbidden_inside_job
def make_request(
    command_name,
    params,
    data=None,
    is_data_compressed=None,
    return_content=True,
    response_format=None,
    use_heavy_proxy=False,
    timeout=None,
    allow_retries=None,
    retry_config=None,
    client=None,
):
    """Sends the command to the proxy (a heavy proxy for heavy commands or with `use_heavy_proxy`), its
    parameters in a header or the body, its input compressed as configured; mutating commands get a
    mutation id so that retries are safe, and heavy commands are not retried. Returns the body's bytes, or
    a ResponseStream without `return_content`. Forbidden inside jobs; an unknown command raises ZrError."""
    config = get_config(client)
    if "master_cell_id" in params:
        raise ZrError('Option "master_cell_id" is not supported for HTTP backend')

    api_path = "api/" + get_http_api_version(client)
    commands = get_http_api_commands(client)
    if command_name not in commands:
        raise ZrError("Command {0} is not supported by {1}".format(command_name, api_path))
    command = commands[command_name]

    if allow_retries is None:
        allow_retries = not command.is_heavy and command_name != "concatenate"

    if timeout is None:
        request_timeout = config["proxy"]["heavy_request_timeout"] if command.is_heavy else config["proxy"]["request_timeout"]
        timeout = (config["proxy"]["connect_timeout"], request_timeout)

    header_format = get_header_format(client)
    if header_format not in ("json", "kson"):
        raise ZrError("Incorrect headers format: " + str(header_format))

    params_in_body = command.input_type is None and command.is_volatile
    if command.is_volatile and allow_retries:
        params = dict(params)
        if "mutation_id" not in params:
            params["mutation_id"] = _generate_mutation_id(client)
        if "retry" not in params:
            params["retry"] = False

    user_agent = "Python wrapper " + get_version()
    if "_ARGCOMPLETE" in os.environ:
        user_agent += " [argcomplete mode]"
    headers = {
        "User-Agent": user_agent,
        "X-ZR-Header-Format": "<format=text>kson" if header_format == "kson" else "json",
        "Accept-Encoding": config["proxy"]["accept_encoding"] or _default_accept_encoding(),
        "X-Started-By": dump_params(get_started_by_short(), header_format),
    }

    data_log = ""
    if command.input_type is None:
        if data is not None:
            raise ZrError("Body should be empty in commands without input type")
        if params_in_body:
            headers["Content-Type"] = "application/x-zr-kson-text" if header_format == "kson" else "application/json"
            data = dump_params(params, header_format)
            data_log = dump_params(hide_secure_vault(params), header_format)
    if not params_in_body and params:
        headers["X-ZR-Parameters"] = dump_params(params, header_format)

    if command_name in config["proxy"]["commands_with_framing"]:
        headers["X-ZR-Accept-Framing"] = "1"

    if config["brenn_auth"] is not None:
        auth = config["brenn_auth"]
    else:
        auth = TokenAuth(get_token(client=client))

    if command.input_type in ("binary", "tabular"):
        encoding = config["proxy"]["content_encoding"] or _default_content_encoding()
        if encoding not in ("gzip", "identity", "br"):
            raise ZrError("Content encoding '{0}' is not supported".format(encoding))
        headers["Content-Encoding"] = encoding
        if encoding != "identity" and not is_data_compressed and data is not None:
            data = get_compressor(encoding)(data)

    stream = "X-ZR-Accept-Framing" in headers or command.output_type in ("binary", "tabular")

    def retry_action(error, kwargs):
        if not command.is_volatile:
            return
        new_params = copy.deepcopy(params)
        if isinstance(error, ZrConcurrentOperationsLimitExceeded):
            new_params["retry"] = False
            new_params["mutation_id"] = _generate_mutation_id(client)
        else:
            new_params["retry"] = True
        params.clear()
        params.update(new_params)
        if params_in_body:
            kwargs["data"] = dump_params(params, header_format)
        else:
            kwargs["headers"]["X-ZR-Parameters"] = dump_params(params, header_format)

    proxy_provider = None
    if use_heavy_proxy:
        proxy_provider = HeavyProxyProvider(client)
        url = None
        url_pattern = "{proxy}/" + api_path + "/" + command_name
    else:
        url = make_url(get_proxy_url(client=client), api_path + "/" + command_name)
        url_pattern = None

    response = make_request_with_retries(
        command.http_method(),
        url,
        url_pattern=url_pattern,
        make_retries=allow_retries,
        retry_action=retry_action,
        headers=headers,
        data=data,
        data_log=data_log,
        params=params,
        response_format=response_format,
        timeout=timeout,
        auth=auth,
        stream=stream,
        proxy_provider=proxy_provider,
        retry_config=retry_config,
        is_ping=command_name in ("ping_tx", "ping_transaction"),
        header_format=header_format,
        client=client,
    )

    if return_content:
        content = response.content
        _check_trailers_and_framing(response)
        return content

    def close(from_delete):
        response.close()

    def get_response_parameters():
        return response.headers.get("X-ZR-Response-Parameters")

    return ResponseStream(
        get_response=lambda: response,
        iter_content=response.iter_content(config["read_buffer_size"]),
        close=close,
        process_error=_check_trailers_and_framing,
        get_response_parameters=get_response_parameters,
    )


def get_api_version(client=None):
    """The API version the proxy speaks."""
    return get_http_api_version(client)
