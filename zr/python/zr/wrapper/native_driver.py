"""Bridge to the native (or RPC) driver bindings, a separate native extension.
This program carries no such bindings: creating a driver reports them missing."""

import copy
import io

import zr.logger as logger
import zr.logger_config as logger_config
from zr.common import ZrError

from .common import generate_int64, hide_secure_vault
from .config import get_backend_type, get_config, get_option, set_option
from .errors import create_response_error
from .response_stream import ResponseStream
from .string_iter_io import StringIterIO
from .tokens import get_token

_bindings = None
_logging_configured = False
_address_resolver_configured = False


def read_config(path):
    """(driver, logging, address resolver) settings from a KSON file: its "driver" section and the others, or
    the whole file as the driver's."""
    from zr.kson import load

    with open(path, "rb") as stream:
        config = load(stream, always_create_attributes=False)
    if "driver" in config:
        return config["driver"], config.get("logging"), config.get("address_resolver")
    return config, None, None


def _import_bindings(backend, allow_fallback):
    names = ["zr_driver_rpc_bindings"] if backend == "rpc" else ["zr_driver_bindings"]
    if backend == "rpc" and allow_fallback:
        names.append("zr_driver_bindings")
    for name in names:
        try:
            return __import__(name)
        except ImportError:
            continue
    if backend == "rpc":
        raise ZrError(
            "Driver class not found, install RPC driver bindings. "
            'Bindings are shipped as the Debian package "corvith-zr-python-driver-rpc" and as the pip package '
            '"corvith-zr-driver-rpc-bindings".'
        )
    raise ZrError("Driver class not found, install native zr driver bindings")


def get_driver_instance(client):
    """The client's native driver, made on first use from the configured driver settings (or, for the rpc
    backend, the proxy); logging and the address resolver are set up once per process. Missing or
    mismatched settings raise ZrError."""
    global _bindings, _logging_configured, _address_resolver_configured

    driver = get_option("_driver", client)
    if driver is not None:
        return driver
    config = get_config(client)
    backend = get_backend_type(client)
    logging_config = None
    resolver_config = None
    if config["driver_config"] is not None:
        driver_config = copy.deepcopy(config["driver_config"])
    elif config["driver_config_path"] is not None:
        driver_config, logging_config, resolver_config = read_config(config["driver_config_path"])
    elif backend == "rpc":
        if config["proxy"]["url"] is None:
            raise ZrError("For rpc backend driver config or proxy url must be specified")
        driver_config = {}
    else:
        raise ZrError("Driver config is not specified")

    if backend == "rpc":
        if "connection_type" not in driver_config:
            driver_config = dict(driver_config)
            driver_config["connection_type"] = "rpc"
            driver_config["cluster_url"] = "http://" + config["proxy"]["url"]
        elif driver_config["connection_type"] != "rpc":
            raise ZrError(
                "Driver connection type and client backend mismatch "
                "(driver_connection_type: {0}, client_backend: {1})".format(driver_config["connection_type"], backend)
            )

    _bindings = _import_bindings(backend, config["allow_fallback_to_native_driver"])

    if not _logging_configured:
        logging_config = config["driver_logging_config"] or logging_config
        if logging_config is None:
            level = (logger_config.LOG_LEVEL or "warning").lower()
            logging_config = {
                "rules": [{"min_level": level, "writers": ["stderr"]}],
                "writers": {"stderr": {"type": "stderr"}},
            }
        _bindings.configure_logging(logging_config)
        _logging_configured = True
    if not _address_resolver_configured:
        resolver_config = config["driver_address_resolver_config"] or resolver_config
        if resolver_config is not None:
            _bindings.configure_address_resolver(resolver_config)
        _address_resolver_configured = True

    version = config["api_version"] or config["default_api_version_for_rpc"]
    if "api_version" in driver_config:
        if "v" + str(driver_config["api_version"]) != version:
            raise ZrError(
                "Version specified in driver config and client config do not match "
                "(client_config: {}, driver_config: {})".format(version, driver_config["api_version"])
            )
    else:
        driver_config["api_version"] = int(version[1:])

    driver = _bindings.Driver(driver_config)
    set_option("_driver", driver, client)
    return driver


def get_command_descriptors(client=None):
    """The commands the native driver supports."""
    return get_driver_instance(client).get_command_descriptors()


def create_driver_for_cell(driver, cell_id):
    """A driver that talks to the master cell `cell_id` (the given one when it is the primary); an unknown
    cell raises ZrError."""
    driver_config = driver.get_config()
    if driver_config["primary_master"]["cell_id"] == cell_id:
        return driver
    for secondary in driver_config.get("secondary_masters", []):
        if secondary["cell_id"] == cell_id:
            config = copy.deepcopy(driver_config)
            config["primary_master"] = secondary
            for key in ("master_cache", "timestamp_provider", "secondary_masters"):
                config.pop(key, None)
            return _bindings.Driver(config)
    raise ZrError("Cell id {0} is not found in driver config".format(cell_id))


def convert_to_stream(data):
    """A readable stream of `data`: a stream as it is, bytes, or an iterable of byte strings; None stays None."""
    if data is None:
        return None
    if hasattr(data, "read"):
        return data
    if isinstance(data, bytes):
        return io.BytesIO(data)
    return StringIterIO(iter(data))


def make_request(command_name, params, data=None, return_content=True, client=None):
    """Runs the command through the native driver: with `return_content`, waits and returns the output bytes
    (None for none); otherwise returns a ResponseStream over the output. A failure raises the response's
    error; an unsupported command ZrError."""
    driver = get_driver_instance(client)
    if "master_cell_id" in params:
        driver = create_driver_for_cell(driver, params["master_cell_id"])
    descriptors = driver.get_command_descriptors()
    if command_name not in descriptors:
        raise ZrError("Command {0} is not supported".format(command_name))
    descriptor = driver.get_command_descriptor(command_name)
    input_stream = convert_to_stream(data)

    output_stream = None
    if descriptor.output_type() != "Null":
        if "output_format" not in params and descriptor.output_type() != "Binary":
            params["output_format"] = "kson"
        elif return_content:
            output_stream = io.BytesIO()
        else:
            output_stream = _bindings.BufferedStream(size=get_config(client)["read_buffer_size"])

    request_id = generate_int64(get_option("_random_generator", client))
    logger.debug(
        "Executing command %s with parameters %s and id %s", command_name, hide_secure_vault(params), hex(request_id)
    )

    config = get_config(client)
    user = config["driver_user_name"]
    token = None
    service_ticket = None
    if config["brenn_auth"] is not None:
        service_ticket = config["brenn_auth"].issue_service_ticket()
    else:
        token = get_token(client=client)
    try:
        request = _bindings.Request(
            command_name=command_name,
            parameters=params,
            input_stream=input_stream,
            output_stream=output_stream,
            user=str(user) if user is not None else None,
            token=token,
            service_ticket=service_ticket,
        )
    except TypeError:
        request = _bindings.Request(
            command_name=command_name,
            parameters=params,
            input_stream=input_stream,
            output_stream=output_stream,
            user=str(user) if user is not None else None,
        )
    if config["enable_passing_request_id_to_driver"]:
        request.id = request_id

    response = driver.execute(request)
    if return_content:
        response.wait()
        if not response.is_ok():
            error = create_response_error(response.error())
            error.message = "Received driver response with error"
            raise error
        return output_stream.getvalue() if output_stream is not None else None

    if response.is_set() and not response.is_ok():
        raise create_response_error(response.error())

    def chunks():
        if output_stream is None:
            # Discarded output: nothing to stream, only the outcome to wait for.
            response.wait()
            if not response.is_ok():
                raise create_response_error(response.error())
            return
        size = config["read_buffer_size"]
        while not response.is_set():
            piece = output_stream.read(size)
            if piece:
                yield piece
        if not response.is_ok():
            raise create_response_error(response.error())
        while not output_stream.empty():
            yield output_stream.read(size)

    return ResponseStream(
        get_response=lambda: response,
        iter_content=chunks(),
        close=lambda from_delete: None,
        process_error=lambda response: None,
        get_response_parameters=lambda: response.response_parameters(),
    )
