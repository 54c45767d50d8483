"""RPC clients of the task box: of the dispatcher (used by the server) and of
one worker (used by the dispatcher), with the answers to back queries."""

import abc
import json

from drovik.common.joint import client as joint_client
from drovik.common.types.misc import NotExists
from drovik.taskbox import errors as tb_errors
from drovik.taskbox.client.protocol import TaskboxResponse


def _flatten(ids):
    for item in ids or ():
        if isinstance(item, (list, tuple, set)):
            yield from _flatten(item)
        else:
            yield item


class ServiceClient(joint_client.BaseServiceClient, metaclass=abc.ABCMeta):
    def __init__(self, rpc_client_args, logger=None):
        super(ServiceClient, self).__init__(logger)
        from drovik.taskbox.config import Registry
        self._config = getattr(Registry().taskbox, self.service_name)
        self._srv = joint_client.RPCClient(self._config.rpc, *rpc_client_args)

    @abc.abstractproperty
    def service_name(self):
        pass


class BackQueryHandler(object):
    """Answers the queries a worker sends back while it runs a call.

    The handler is bound to the task whose call is running (its stored model): API
    requests travel only on behalf of that task and its author, so the REST dispatcher
    checks that author's rights; a request naming another task or author, or one made
    while no task is bound, is refused with 403 without reaching the dispatcher."""

    def __init__(self, task=None):
        self.task = task

    def handle_request(self, rtype, data):
        from drovik.common.types.misc import TaskboxBackQuery
        handlers = {
            TaskboxBackQuery.RESOURCES: self.resources,
            TaskboxBackQuery.CREATE_RESOURCES: self.create_resources,
            TaskboxBackQuery.TASKS: self.tasks,
            TaskboxBackQuery.API_REQUEST: self.api_request,
        }
        handler = handlers.get(rtype)
        if handler is None:
            raise tb_errors.UnknownBackQueryType(rtype)
        return handler(data)

    @staticmethod
    def _documents(document_class, ids):
        ids = [int(i) for i in _flatten(ids)]
        found = {doc.id: doc for doc in document_class.objects(id__in=ids)} if ids else {}
        return [found[i].to_json() for i in ids if i in found]

    def resources(self, rids):
        from drovik.vqdrovik.database import mapping
        return self._documents(mapping.Resource, rids)

    def tasks(self, tids):
        from drovik.vqdrovik.database import mapping
        return self._documents(mapping.Task, tids)

    def create_resources(self, data):
        """Creates the resource that task code registers inside a worker (a task's enqueue
        hook does) and answers the JSON text of its API entry. The resource belongs to the
        call's task, or to that task's parent: when the data says "for_parent", or when the
        worker has already named the parent as the owner."""
        from drovik.common.types.misc import OSFamily
        from drovik.taskbox.client import resource as resource_controller
        task = self.task
        if task is None or getattr(task, "id", None) is None:
            raise tb_errors.TBException("Back queries are answered only during a task's call")
        attrs = dict(data.get("attrs") or {})
        parent_id = getattr(task, "parent_id", None)
        named = data.get("task_id")
        named = None if named is None else int(named)
        if data.get("for_parent") or (named is not None and named != task.id and named == parent_id):
            assert parent_id is not None, "Task #{} does not have a parent".format(task.id)
            owner_id = parent_id
            attrs["from_task"] = task.id
        elif named is None or named == task.id:
            owner_id = task.id
        else:
            raise tb_errors.TBException("Task #{} cannot create resources of task #{}".format(task.id, named))
        meta = data.get("resource_meta")
        if not meta:
            from drovik.sdk2.internal.resource import Resource, ResourceMeta
            meta = ResourceMeta.__getstate__(Resource[data["type"]])
        document = resource_controller.create(
            data.get("name"), data.get("file_name"), None, data["type"], owner_id, meta, task,
            data.get("arch") or str(OSFamily.ANY), attrs, data.get("system_attributes"))
        return resource_controller.entry_text(document, meta)

    def api_request(self, request):
        from drovik.web import response as web_response
        task_id, author, method, path, params, headers = request
        refusal = self._refusal(task_id, author)
        if refusal is not None:
            return web_response.HttpExceptionResponse(code=403, msg=json.dumps({"reason": refusal})).__encode__()
        try:
            answer = self._api_call(self.task.id, self.task.author, method, path, params, headers)
        except Exception:
            answer = web_response.HttpExceptionResponse()
        return answer.__encode__()

    def _refusal(self, task_id, author):
        """Why a back query for `task_id` by `author` may not run, or None."""
        task = self.task
        if task is None or getattr(task, "id", None) is None:
            return "Back queries are answered only during a task's call"
        try:
            same_task = int(task_id) == int(task.id)
        except (TypeError, ValueError):
            same_task = False
        if not same_task or author != getattr(task, "author", None):
            return "Back query of task {!r} by {!r} refused: the call runs for task {}".format(
                task_id, author, task.id)
        return None

    def _api_call(self, task_id, author, method, path, params, headers):
        """The server's REST dispatcher, which this program does not carry."""
        raise NotImplementedError("The server's REST dispatcher is not available here")


class Dispatcher(ServiceClient):
    SERVICE_APPEARANCE_WAIT = 30

    def __init__(self, host=None, port=None, logger=None, task=None):
        from drovik.taskbox.config import Registry
        server = Registry().taskbox.dispatcher.server
        if server.unix and host is None:
            args = (server.unix, None)
        else:
            args = (host or server.host, port or server.port)
        super(Dispatcher, self).__init__(args, logger)
        self.back_query_handler = BackQueryHandler(task=task)

    @property
    def service_name(self):
        return "dispatcher"

    def ensure_worker(self, tasks_binary_id):
        assert isinstance(tasks_binary_id, (int, str))
        return self("ensure_worker", tasks_binary_id)

    def call(self, tasks_binary_id, request, request_id):
        if not isinstance(tasks_binary_id, int) or isinstance(tasks_binary_id, bool):
            raise ValueError("Tasks binary id is {!r}, but must be an integer".format(tasks_binary_id))
        args = [tasks_binary_id, request.encode()]
        if request_id is not NotExists:
            args.append(request_id)
        if request.model is not None and isinstance(self.back_query_handler, BackQueryHandler):
            # Back queries of this call act for its task and that task's author only.
            self.back_query_handler.task = request.model
        call = self("call", *args, __censored=True, __no_wait=True)
        generator = call.generator
        try:
            rtype, data = next(generator)
            while True:
                rtype, data = generator.send(self.back_query_handler.handle_request(rtype, data))
        except StopIteration:
            pass
        return TaskboxResponse.decode(call.wait(), request)


class Worker(ServiceClient):
    SERVICE_APPEARANCE_WAIT = 2

    def __init__(self, socket, logger=None):
        super(Worker, self).__init__((socket, None), logger)

    @property
    def service_name(self):
        return "worker"

    def call(self, request_data, request_id):
        args = [request_data] + ([] if request_id is None else [request_id])
        return self("call", *args, __censored=True, __no_wait=True)
