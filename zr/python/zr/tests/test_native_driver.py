"""The bridge to the native and RPC driver bindings, driven through a client
whose backend is "native" or "rpc" and a fake bindings module."""

import io
import json
import sys
import types

import pytest

import zr.kson as kson
import zr.logger_config
from zr.common import ZrError, ZrResponseError
from zr.wrapper import native_driver
from zr.wrapper.client import ZrClient
from zr.wrapper.driver import get_api_version, get_command_list
from zr.wrapper.errors import ZrResolveError

CONFIG = {
    "primary_master": {"cell_id": 1, "addresses": ["m1"]},
    "secondary_masters": [{"cell_id": 2, "addresses": ["m2"]}],
    "master_cache": {"addresses": ["c"]},
    "timestamp_provider": {"addresses": ["t"]},
}


class Descriptor(object):
    def __init__(self, input_type, output_type):
        self._input_type = input_type
        self._output_type = output_type

    def input_type(self):
        return self._input_type

    def output_type(self):
        return self._output_type


DESCRIPTORS = {
    "get": Descriptor("Null", "Structured"),
    "set": Descriptor("Structured", "Null"),
    "write_file": Descriptor("Binary", "Null"),
    "read_file": Descriptor("Null", "Binary"),
}


class BufferedStream(object):
    """The bindings' output buffer: the fake driver puts pieces in, the client reads them."""

    def __init__(self, size):
        self.size = size
        self.pieces = []
        self.reads = 0

    def read(self, size):
        self.reads += 1
        assert size == self.size
        return self.pieces.pop(0) if self.pieces else b""

    def empty(self):
        return not self.pieces


class Response(object):
    """Set once the client has read `set_after_reads` times from the output buffer."""

    def __init__(self, error=None, output=None, set_after_reads=0):
        self._error = error
        self._output = output
        self._set_after_reads = set_after_reads
        self.waited = False

    def wait(self):
        self.waited = True

    def is_set(self):
        return self._output is None or self._output.reads >= self._set_after_reads

    def is_ok(self):
        return self._error is None

    def error(self):
        return self._error

    def response_parameters(self):
        return {"revision": 17}


class Request(object):
    def __init__(self, command_name, parameters, input_stream, output_stream, user, token=None, service_ticket=None):
        self.command_name = command_name
        self.parameters = parameters
        self.input_stream = input_stream
        self.output_stream = output_stream
        self.user = user
        self.token = token
        self.service_ticket = service_ticket
        self.id = None


def make_bindings(name):
    bindings = types.ModuleType(name)
    bindings.drivers = []
    bindings.requests = []
    bindings.logging_configs = []
    bindings.resolver_configs = []
    bindings.nodes = {"//tmp/a": {"x": 1}}
    bindings.files = {"//tmp/f": [b"0123", b"4567", b"89"]}

    class Driver(object):
        def __init__(self, config):
            self.config = config
            bindings.drivers.append(self)

        def get_config(self):
            return self.config

        def get_command_descriptors(self):
            return DESCRIPTORS

        def get_command_descriptor(self, name):
            return DESCRIPTORS[name]

        def execute(self, request):
            request.driver = self
            bindings.requests.append(request)
            params = request.parameters
            path = str(params.get("path"))
            if request.command_name == "get":
                if path not in bindings.nodes:
                    return Response(error={"code": 500, "message": "Node %s has no child" % path})
                if request.output_stream is not None:
                    value = bindings.nodes[path]
                    if str(params["output_format"]) == "json":
                        request.output_stream.write(json.dumps(value).encode())
                    else:
                        request.output_stream.write(kson.dumps(value))
                return Response()
            if request.command_name in ("set", "write_file"):
                bindings.nodes[path] = request.input_stream.read()
                return Response()
            if request.command_name == "read_file":
                if path not in bindings.files:
                    return Response(error={"code": 500, "message": "No file %s" % path})
                output = request.output_stream
                if not isinstance(output, BufferedStream):
                    output.write(b"".join(bindings.files[path]))
                    return Response()
                output.pieces = list(bindings.files[path])
                return Response(output=output, set_after_reads=2)
            raise AssertionError(request.command_name)

    bindings.Driver = Driver
    bindings.Request = Request
    bindings.BufferedStream = BufferedStream
    bindings.configure_logging = bindings.logging_configs.append
    bindings.configure_address_resolver = bindings.resolver_configs.append
    return bindings


@pytest.fixture
def bindings(monkeypatch):
    """A fake native bindings module; the RPC bindings are absent unless a test adds them."""
    fake = make_bindings("zr_driver_bindings")
    monkeypatch.setitem(sys.modules, "zr_driver_bindings", fake)
    monkeypatch.setitem(sys.modules, "zr_driver_rpc_bindings", None)
    monkeypatch.setattr(native_driver, "_logging_configured", False)
    monkeypatch.setattr(native_driver, "_address_resolver_configured", False)
    return fake


def native_client(**config):
    patch = {"backend": "native", "driver_config": dict(CONFIG), "token": "native-token", "read_buffer_size": 4}
    patch.update(config)
    return ZrClient(config=patch)


def test_driver_configuration(bindings, monkeypatch):
    monkeypatch.setattr(zr.logger_config, "LOG_LEVEL", "INFO")
    client = native_client()
    assert get_command_list(client=client) == list(DESCRIPTORS)
    (driver,) = bindings.drivers
    assert driver.config == dict(CONFIG, api_version=4)
    assert get_api_version(client) == "v4"
    # Logging and the address resolver are configured once per process.
    assert bindings.logging_configs == [
        {"rules": [{"min_level": "info", "writers": ["stderr"]}], "writers": {"stderr": {"type": "stderr"}}}
    ]
    native_client(driver_logging_config={"rules": []}, driver_address_resolver_config={"a": 1}).get("//tmp/a")
    assert len(bindings.logging_configs) == 1 and bindings.resolver_configs == []
    # The driver is made once per client.
    client.get("//tmp/a")
    assert len(bindings.drivers) == 2

    with pytest.raises(ZrError, match=r"Version specified in driver config and client config do not match \(client_config: v4, driver_config: 3\)"):
        native_client(driver_config=dict(CONFIG, api_version=3)).get("//tmp/a")
    assert native_client(driver_config=dict(CONFIG, api_version=3), api_version="v3").get("//tmp/a") == {"x": 1}


def test_driver_config_file(bindings, scratch_dir):
    path = scratch_dir / "driver.kson"
    path.write_bytes(
        kson.dumps({"driver": CONFIG, "logging": {"rules": ["file"]}, "address_resolver": {"enable_ipv6": True}})
    )
    client = ZrClient(config={"backend": "native", "driver_config_path": str(path), "token": "t"})
    assert client.get("//tmp/a") == {"x": 1}
    assert bindings.drivers[0].config["primary_master"] == CONFIG["primary_master"]
    assert bindings.logging_configs == [{"rules": ["file"]}]
    assert bindings.resolver_configs == [{"enable_ipv6": True}]
    # A file holding the driver section alone.
    path.write_bytes(kson.dumps(CONFIG))
    assert native_driver.read_config(str(path)) == (CONFIG, None, None)


@pytest.mark.parametrize(
    "config, message",
    [
        ({"backend": "native"}, "Driver config is not specified"),
        ({"backend": "rpc"}, "For rpc backend driver config or proxy url must be specified"),
        (
            {"backend": "rpc", "driver_config": {"connection_type": "native"}},
            r"Driver connection type and client backend mismatch \(driver_connection_type: native, client_backend: rpc\)",
        ),
        ({"backend": "native", "driver_config": CONFIG, "api_version": "v3"}, "Version specified in driver config"),
    ],
)
def test_driver_config_refusals(bindings, config, message):
    if "api_version" in config:
        config = dict(config, driver_config=dict(CONFIG, api_version=4))
    with pytest.raises(ZrError, match=message):
        ZrClient(config=config).get("//tmp/a")
    assert bindings.drivers == []


def test_rpc_backend_with_a_proxy_address(bindings, monkeypatch):
    client = ZrClient(config={"backend": "rpc", "proxy": {"url": "proxy.example:80"}, "token": "t"})
    # Without RPC bindings the native ones stand in, when allowed.
    assert client.get("//tmp/a") == {"x": 1}
    assert bindings.drivers[0].config == {"connection_type": "rpc", "cluster_url": "http://proxy.example:80", "api_version": 4}
    rpc = make_bindings("zr_driver_rpc_bindings")
    monkeypatch.setitem(sys.modules, "zr_driver_rpc_bindings", rpc)
    ZrClient(config={"backend": "rpc", "proxy": {"url": "p:1"}, "token": "t"}).get("//tmp/a")
    assert len(rpc.drivers) == 1 and len(bindings.drivers) == 1

    monkeypatch.setitem(sys.modules, "zr_driver_rpc_bindings", None)
    strict = ZrClient(config={"backend": "rpc", "proxy": {"url": "p:1"}, "allow_fallback_to_native_driver": False})
    with pytest.raises(ZrError, match="Driver class not found, install RPC driver bindings. .*corvith-zr-python-driver-rpc"):
        strict.get("//tmp/a")
    monkeypatch.setitem(sys.modules, "zr_driver_bindings", None)
    with pytest.raises(ZrError, match="Driver class not found, install native zr driver bindings"):
        native_client().get("//tmp/a")


def test_requests_carry_input_credentials_and_id(bindings):
    client = native_client(driver_user_name="robot", enable_passing_request_id_to_driver=True)
    native_driver.make_request("write_file", {"path": "//tmp/b"}, data=b"bytes", client=client)
    native_driver.make_request("write_file", {"path": "//tmp/c"}, data=[b"it", b"er"], client=client)
    assert bindings.nodes["//tmp/b"] == b"bytes" and bindings.nodes["//tmp/c"] == b"iter"
    request = bindings.requests[-1]
    assert (request.user, request.token, request.service_ticket) == ("robot", "native-token", None)
    assert isinstance(request.id, int) and request.id != bindings.requests[-2].id
    assert native_client().get("//tmp/a") == {"x": 1} and bindings.requests[-1].id is None
    assert native_driver.convert_to_stream(None) is None
    stream = io.BytesIO(b"as is")
    assert native_driver.convert_to_stream(stream) is stream

    # Bindings whose requests take no credentials.
    class Plain(Request):
        def __init__(self, command_name, parameters, input_stream, output_stream, user):
            super(Plain, self).__init__(command_name, parameters, input_stream, output_stream, user)

    bindings.Request = Plain
    assert native_client().get("//tmp/a") == {"x": 1}
    assert bindings.requests[-1].token is None


def test_structured_output_without_a_format_is_discarded(bindings):
    client = native_client()
    params = {"path": "//tmp/a"}
    assert native_driver.make_request("get", params, client=client) is None
    assert params["output_format"] == "kson" and bindings.requests[-1].output_stream is None
    # Asked for as a stream, the discarded output is an empty one.
    stream = native_driver.make_request("get", {"path": "//tmp/a"}, return_content=False, client=client)
    assert list(stream.chunk_iter()) == []
    with pytest.raises(ZrError, match="Command remove is not supported"):
        native_driver.make_request("remove", {"path": "//tmp/a"}, client=client)


def test_driver_for_a_master_cell(bindings):
    client = native_client()
    first = native_driver.get_driver_instance(client)
    assert native_driver.create_driver_for_cell(first, 1) is first
    native_driver.make_request("get", {"path": "//tmp/a", "output_format": "json", "master_cell_id": 2}, client=client)
    cell_driver = bindings.requests[-1].driver
    assert cell_driver is not first
    assert cell_driver.config == {"primary_master": {"cell_id": 2, "addresses": ["m2"]}, "api_version": 4}
    with pytest.raises(ZrError, match="Cell id 7 is not found in driver config"):
        native_driver.make_request("get", {"path": "//tmp/a", "master_cell_id": 7}, client=client)


def test_streamed_answer(bindings):
    client = native_client()
    stream = native_driver.make_request("read_file", {"path": "//tmp/f"}, return_content=False, client=client)
    assert stream.response_parameters == {"revision": 17}
    # Pieces of the buffer size, read while the response is pending and after it is set.
    assert list(stream.chunk_iter()) == [b"0123", b"4567", b"89"]
    request = bindings.requests[-1]
    assert isinstance(request.output_stream, BufferedStream) and request.output_stream.size == 4
    assert request.output_stream.reads == 3
    # With the content asked for, the call waits and returns the whole output.
    assert native_driver.make_request("read_file", {"path": "//tmp/f"}, client=client) == b"0123456789"


def test_error_answers(bindings):
    client = native_client()
    with pytest.raises(ZrResolveError) as error:
        client.get("//tmp/missing")
    assert error.value.message == "Received driver response with error"
    assert error.value.inner_errors == [{"code": 500, "message": "Node //tmp/missing has no child"}]
    assert bindings.requests[-1].parameters["path"] == "//tmp/missing"
    # A stream whose response has already failed raises at once.
    with pytest.raises(ZrResponseError) as error:
        native_driver.make_request("read_file", {"path": "//tmp/none"}, return_content=False, client=client)
    assert error.value.inner_errors == [{"code": 500, "message": "No file //tmp/none"}]
