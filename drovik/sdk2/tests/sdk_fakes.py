"""A loopback stand-in of the service's REST API for the SDK's tests: answers
by method and path, every request kept."""

import json

import pytest

from __tests__.drovik.common.tests import fakes


class Service(object):
    def __init__(self):
        self.routes = {}
        self.requests = []
        self.http = fakes.HttpFake(self._respond)
        self.url = self.http.url

    def on(self, method, path, *answers):
        """Answers (status, body) for METHOD /api/vX/path, consumed in order, the last repeating;
        an answer may be a callable of the request."""
        self.routes[(method, path)] = list(answers)

    def _respond(self, request):
        path = request.path.split("/", 3)[3] if request.path.startswith("/api/") else request.path
        self.requests.append(request)
        answers = self.routes.get((request.method, path))
        if not answers:
            return 404, {"reason": "no route for {} {}".format(request.method, path)}
        answer = answers.pop(0) if len(answers) > 1 else answers[0]
        return answer(request) if callable(answer) else answer

    def last(self, method, path):
        for request in reversed(self.requests):
            if request.method == method and request.path.endswith("/" + path):
                return request
        return None

    def close(self):
        self.http.close()


@pytest.fixture
def service(monkeypatch, tmp_path):
    from drovik.common.rest import Client, DispatchedClient
    fake = Service()
    fakes.use_settings(monkeypatch, tmp_path, {
        "client": {"rest_url": fake.url + "/api/v1.0", "tasks": {"data_dir": str(tmp_path / "tasks")}},
        "common": {"task": {"execution": {"disk_required": 100, "required_ram": 2048, "max_restarts": 10,
                                          "timeout": 3}}}})
    # Budgets for a fault only: the fake answers in milliseconds on an idle machine.
    monkeypatch.setattr(Client, "DEFAULT_TIMEOUT", 60)
    with DispatchedClient as dispatch:
        dispatch(lambda *args, **kwargs: Client(*args, **dict(kwargs, total_wait=60, ua="test")))
        yield fake
    fake.close()
    fakes.reset_registry()


@pytest.fixture
def clean_sdk(monkeypatch):
    from drovik.sdk2.internal.resource import ResourceMeta
    from drovik.sdk2.internal.task import TaskMeta
    monkeypatch.setattr(TaskMeta, "_current", [])
    monkeypatch.setattr(TaskMeta, "_current_fixed", [])
    TaskMeta.__cache__.clear()
    ResourceMeta.__cache__.clear()
    yield
    TaskMeta.__cache__.clear()
    ResourceMeta.__cache__.clear()


def record(task_id, type_name, status="DRAFT", updated="2024-01-02T03:04:05Z", **extra):
    data = {"id": task_id, "type": type_name, "status": status, "author": "alice",
            "time": {"created": "2024-01-01T00:00:00Z", "updated": updated},
            "requirements": {"ram": 4096 << 20, "disk_space": 100 << 20}, "input_parameters": {},
            "output_parameters": {}, "description": "d", "owner": "team"}
    data.update(extra)
    return data


def body(request):
    return json.loads(request.body.decode("utf-8"))
