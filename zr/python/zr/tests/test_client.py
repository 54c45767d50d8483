import inspect

import pytest

from __tests__.zr.tests.fake_cluster import FakeError
from __tests__.zr.tests.fake_proxy import fast_config

from zr.common import ZrError
from zr.wrapper import batch_api, client_api
from zr.wrapper.batch_execution import ZrBatchRequestFailedError
from zr.wrapper.batch_helpers import batch_apply, create_batch_client
from zr.wrapper.client import Zr, ZrClient, check_client_class, create_client_with_command_params
from zr.wrapper.client_helpers import create_class_method


pytestmark = pytest.mark.fake_proxy(tokens={"client-token": "alice"})


@pytest.fixture
def client(proxy):
    return ZrClient(proxy=proxy.address, token="client-token", config=fast_config())


def _parameters_without(function, names):
    if inspect.isclass(function):
        function = function.__init__
    return [
        (p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values() if p.name not in names
    ]


def test_configuration_merges_over_defaults_and_arguments_win():
    client = ZrClient(proxy="cluster", token="t", config={"proxy": {"url": "other", "request_timeout": 5}, "pool": "p"})
    assert client.config["proxy"]["url"] == "cluster"
    assert client.config["proxy"]["request_timeout"] == 5
    assert client.config["proxy"]["connect_timeout"] == 5000
    assert client.config["pool"] == "p" and client.config["token"] == "t"
    assert client.config["read_retries"]["count"] == 30
    assert Zr is ZrClient


@pytest.mark.parametrize("api, cls", [(client_api, ZrClient), (batch_api, None)])
def test_every_api_function_is_a_method_with_its_signature(api, cls):
    if cls is None:
        from zr.wrapper.batch_client import BatchClient as cls
    for name in api.all_names:
        function = getattr(api, name)
        method = getattr(cls, name)
        assert _parameters_without(method, ("self",)) == _parameters_without(function, ("self", "client")), name
        assert method.__doc__ == function.__doc__


def test_generated_method_passes_arguments_and_client():
    calls = []

    def function(a, b=2, *args, c=3, client=None, **kwargs):
        calls.append((a, b, args, c, client, kwargs))

    method = create_class_method(function)
    holder = object()
    method(holder, 1, 5, 6, 7, c=8, d=9)
    assert calls == [(1, 5, (6, 7), 8, holder, {"d": 9})]


def test_client_must_be_the_last_parameter():
    def misplaced(client=None, path=None):
        pass

    with pytest.raises(AssertionError, match='Function "misplaced" should be fixed'):
        create_class_method(misplaced)


def test_stale_class_is_not_used():
    class Api(object):
        all_names = ["f"]

        @staticmethod
        def f(path, recursive=False, client=None):
            pass

    class Fresh(object):
        f = create_class_method(Api.f)

    class Stale(object):
        def f(self, path):
            pass

    assert check_client_class(Fresh, Api) is Fresh
    assert check_client_class(Stale, Api) is None
    assert check_client_class(object, Api) is None


def test_methods_use_their_own_client(proxy, client):
    client.set("//home/x", {"a": 1}, recursive=True)
    assert client.get("//home/x") == {"a": 1}
    assert client.exists("//home/x") and not client.exists("//home/y")
    assert all(request.header("Authorization") == "OAuth client-token" for request in proxy.command_requests("set"))


def test_client_with_command_params_sends_them(proxy, client):
    transaction_id = client.start_transaction()
    scoped = create_client_with_command_params(client, transaction_id=transaction_id)
    assert scoped.config["proxy"]["url"] == proxy.address and scoped.config is not client.config
    scoped.set("//tmp/in_tx", 1)
    assert proxy.command_requests("set")[-1].params["transaction_id"] == transaction_id
    assert not client.exists("//tmp/in_tx")
    client.commit_transaction(transaction_id)
    assert client.get("//tmp/in_tx") == 1


# Batches.


def _batch_sizes(proxy):
    return [len(request.params["requests"]) for request in proxy.command_requests("execute_batch")]


def test_batch_is_sent_in_groups_and_results_are_filled(proxy, client):
    for index in range(0, 250, 2):
        client.set("//tmp/n%d" % index, index)
    batch = create_batch_client(max_batch_size=100, client=client)
    responses = [batch.exists("//tmp/n%d" % index) for index in range(250)]
    values = [batch.get("//tmp/n%d" % index) for index in (0, 2, 248)]
    with pytest.raises(ZrError, match="Batch has not been executed yet"):
        responses[0].get_result()
    batch.commit_batch()
    assert _batch_sizes(proxy) == [100, 100, 53]
    assert [response.get_result() for response in responses] == [index % 2 == 0 for index in range(250)]
    assert [value.get_result() for value in values] == [0, 2, 248]

    # The batch client records the next batch.
    again = batch.get("//tmp/n4")
    batch.commit_batch()
    assert again.get_result() == 4 and _batch_sizes(proxy)[-1] == 1


def test_only_tasks_failed_with_retriable_codes_are_sent_again(proxy, client):
    client.set("//tmp/a", 1)
    client.set("//tmp/b", 2)
    exists, _ = proxy.functions["exists"]
    failures = {"//tmp/b": 1}

    def flaky_exists(params, input=None):
        path = str(params["path"])
        if failures.get(path):
            failures[path] -= 1
            raise FakeError(904, "Request queue size limit exceeded")
        return exists(params, input)

    proxy.command("exists", flaky_exists, output_type="structured")
    batch = create_batch_client(client=client)
    first, second, missing = batch.exists("//tmp/a"), batch.exists("//tmp/b"), batch.get("//tmp/none")
    batch.commit_batch()
    assert _batch_sizes(proxy) == [3, 1]
    assert proxy.command_requests("execute_batch")[-1].params["requests"][0]["parameters"]["path"] == "//tmp/b"
    assert first.get_result() is True and second.get_result() is True
    # Not retriable: the error stays in its response.
    assert not missing.is_ok() and missing.get_error()["code"] == 500


def test_batched_attribute_default_and_set_input(proxy, client):
    batch = create_batch_client(raise_errors=True, client=client)
    writes = [batch.set("//tmp/doc", {"k": [1, 2]}), batch.set_attribute("//tmp", "color", "red")]
    batch.commit_batch()
    assert all(write.is_ok() for write in writes)
    defaults = [
        batch.get_attribute("//tmp/doc", "missing", default="d1"),
        batch.get_attribute("//no/such/node", "type", default="d2"),
        batch.get_attribute("//tmp", "color", default="d3"),
    ]
    batch.commit_batch()
    assert [response.get_result() for response in defaults] == ["d1", "d2", "red"]
    assert all(response.get_error() is None for response in defaults)
    assert client.get("//tmp/doc") == {"k": [1, 2]}


def test_batch_apply_raises_all_failures_at_once(proxy, client):
    client.create("map_node", "//tmp/present")

    def remove(path, client=None):
        return client.remove(path)

    with pytest.raises(ZrBatchRequestFailedError, match="Batch request failed") as info:
        batch_apply(remove, ["//tmp/x1", "//tmp/present", "//tmp/x2"], client=client)
    assert len(info.value.inner_errors) == 2
    assert not client.exists("//tmp/present")
    assert batch_apply(lambda path, client=None: client.exists(path), ["//tmp", "//x"], client=client) == [True, False]


def test_batch_refuses_what_it_cannot_record(client):
    batch = create_batch_client(client=client)
    with pytest.raises(ZrError, match="Batch request is not supported for formatted requests"):
        batch.get("//tmp", format="json")
    with pytest.raises(ZrError, match="Waiting on waitable locks with batch client is not supported"):
        batch.lock("//tmp", waitable=True, wait_for=1000)
