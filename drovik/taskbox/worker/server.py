"""The worker's RPC server: decodes a request, runs the named bridge operation
and returns the response; back queries travel as the call's states and come
back as its feedback."""

import logging

from drovik.agentr import client as agent_client
from drovik.common.joint import errors as joint_errors
from drovik.common.joint import server as joint_server
from drovik.taskbox import utils
from drovik.taskbox.client import protocol


class BackQuery(object):
    """The worker's side of back queries over one joint job."""

    def __init__(self, job):
        self.job = job

    def request(self, rtype, data):
        self.job.state((rtype, data))
        return self.job.feedback()

    def resources(self, rids):
        from drovik.common.types.misc import TaskboxBackQuery
        from drovik.vqdrovik.database import mapping
        return [mapping.Resource.from_json(item) for item in self.request(TaskboxBackQuery.RESOURCES, rids)]

    def tasks(self, tids):
        from drovik.common.types.misc import TaskboxBackQuery
        from drovik.vqdrovik.database import mapping
        return [mapping.Task.from_json(item) for item in self.request(TaskboxBackQuery.TASKS, tids)]

    def create_resource(self, data):
        import json
        from drovik.common.types.misc import TaskboxBackQuery
        return json.loads(self.request(TaskboxBackQuery.CREATE_RESOURCES, data))

    def api_request(self, task_id, author, method, path, params, headers):
        from drovik.common.types.misc import TaskboxBackQuery
        from drovik.web.response import HttpResponseBase
        answer = HttpResponseBase.__decode__(self.request(
            TaskboxBackQuery.API_REQUEST, (task_id, author, method, path, params, dict(headers or {}))))
        answer.raise_for_status()
        answer.status_code = getattr(answer, "code", None)
        return answer


class AgentR(agent_client.Session):
    """The agent session of a task that runs inside a worker. There is no host agent
    here: the only thing task code may do through it is to register a resource,
    which the calling server creates (a back query); every other call is refused."""

    def __init__(self, backquery, task):
        # No connection: the base class's initialiser would open one to the agent.
        self.backquery = backquery
        self.task = task
        self.logger = logging.getLogger("agentr")
        self._token = None
        self._iteration = 0

    def __call__(self, method, *args, **kwargs):
        raise NotImplementedError("Method '{}' is not allowed in this context".format(method))

    def resource_register(self, path, resource_type, description, arch, attrs, share=True, service=False,
                          for_parent=False, depth=None, resource_meta=None, system_attributes=None):
        from drovik.common.types.misc import OSFamily
        task = self.task
        attrs = dict(attrs or {})
        task_id = task.id
        if for_parent:
            parent = task.parent
            assert parent is not None, "Task #{} does not have a parent".format(task.id)
            task_id = parent.id
            attrs["from_task"] = task.id
        return self.backquery.create_resource({
            "type": str(resource_type), "name": description, "file_name": str(path), "owner": task.owner,
            "task_id": task_id, "arch": arch or str(OSFamily.ANY), "attrs": attrs, "resource_meta": resource_meta,
            "system_attributes": system_attributes,
        })


class _RequestLogger(logging.LoggerAdapter):
    def process(self, msg, kwargs):
        return "[{}] {}".format(self.extra["rid"], msg), kwargs


def _bridge_factory(model, request_id, taskbox):
    from drovik.taskbox.model.bridge import LocalTaskBridge

    def setup_agentr(task):
        task.agentr = AgentR(taskbox, task)
    return LocalTaskBridge(model, request_id, setup_agentr=setup_agentr, taskbox=taskbox)


class Server(utils.JointServer):
    bridge_factory = staticmethod(_bridge_factory)

    def __init__(self, config, load_types=True):
        super(Server, self).__init__(config)
        if load_types:
            from drovik.common import projects_handler
            from drovik.sdk2.internal.task import TaskMeta
            from drovik.taskbox.model.bridge import TaskboxSdkTaskWrapper
            projects_handler.load_project_types(reuse=True)
            if not TaskMeta._current:
                TaskMeta._current.append(TaskboxSdkTaskWrapper())

    @property
    def service_name(self):
        return "worker"

    @joint_server.RPC.simple
    def shutdown(self):
        self.stopping = True

    @joint_server.RPC.full
    def ping(self, ret=True, job=None):
        job.log.info("Pinged with %r value", ret)
        return ret

    @joint_server.RPC.dupgenerator
    def call(self, request_data, request_id=None, job=None):
        from drovik.sdk2.internal.wait import Wait
        log = _RequestLogger(job.log, {"rid": request_id})
        request = protocol.TaskboxRequest.decode(request_data)
        model = request.model
        if model is None:
            from drovik.vqdrovik.database import mapping
            model = mapping.base.LiteDocument.generate_field_lite_class(mapping.Task)({})
            model.type = request.task_type
        bridge = self.bridge_factory(model, request_id, BackQuery(job))
        log.info("Calling %s", request.method_name)
        operation = getattr(bridge, request.method_name)
        exc_info, result = None, None
        try:
            result = operation(request.arg) if request.arg else operation()
        except Wait as wait:
            exc_info = wait.encode()
        encoded = request.result_serializer.encode(result) if exc_info is None else None
        if request.read_only:
            response = protocol.TaskboxResponse(None, None, encoded, exc_info)
        else:
            response = protocol.TaskboxResponse(bridge.model, list(getattr(bridge.model, "changed_fields", ())),
                                                encoded, exc_info)
        raise joint_errors.CallResult(response.encode())
        yield  # a duplex generator: back queries are exchanged while it runs
