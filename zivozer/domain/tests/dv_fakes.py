"""A loopback stand-in of the task service for the task-service domain's tests.

Tasks are created from the scheduler's creation request; starting one runs it
on a thread of the fake: the task object is restored from its record with the
task SDK, made the current task, and its `on_execute` runs here, so the output
parameters come back through the REST API as they would from a real task."""

import threading

from __tests__.drovik.sdk2.tests import sdk_fakes


class TaskService(object):
    def __init__(self, service):
        self.service = service
        self.tasks = {}
        self.created = []
        self.infos = {}
        self.lock = threading.Lock()
        self.threads = []
        self.current = []
        self._next_id = 100
        service.on("POST", "task", self._create)
        service.on("PUT", "batch/tasks/start", self._start)
        service.on("GET", "task", self._list)
        service.on("PUT", "task/current/output", self._output)
        service.on("PUT", "task/current/execution", self._execution)

    def _create(self, request):
        body = sdk_fakes.body(request)
        with self.lock:
            task_id = self._next_id
            self._next_id += 1
            self.created.append(body)
            self.tasks[task_id] = sdk_fakes.record(
                task_id, body["type"], input_parameters={f["name"]: f["value"] for f in body["custom_fields"]},
                owner=body["owner"], full_context={})
        self.service.on("GET", "task/{}".format(task_id), lambda r, task_id=task_id: (200, self.tasks[task_id]))
        return 201, {"id": task_id}

    def _start(self, request):
        answers = []
        for task_id in sdk_fakes.body(request):
            self.tasks[task_id]["status"] = "EXECUTING"
            thread = threading.Thread(target=self._execute, args=(task_id,), daemon=True)
            self.threads.append(thread)
            thread.start()
            answers.append({"id": task_id, "status": "SUCCESS", "message": ""})
        return 200, answers

    def _execute(self, task_id):
        import traceback

        from drovik.common import errors
        from drovik import sdk2
        from drovik.sdk2.internal.task import TaskMeta

        record = self.tasks[task_id]
        self.current.append(task_id)
        task = None
        try:
            task = sdk2.Task.from_json(dict(record))
            TaskMeta._current.append(task)
            task.on_execute()
            status = "SUCCESS"
        except errors.TaskFailure as error:
            self.infos.setdefault(task_id, []).append(str(error))
            status = "FAILURE"
        except Exception:  # the task's own crash
            self.infos.setdefault(task_id, []).append(traceback.format_exc())
            status = "EXCEPTION"
        finally:
            if task is not None:
                TaskMeta._current.remove(task)
            self.current.remove(task_id)
        record["status"] = status

    def _running(self):
        return self.tasks[self.current[-1]]

    def _output(self, request):
        for item in sdk_fakes.body(request):
            self._running()["output_parameters"][item["name"]] = item["value"]
        return 200, {}

    def _execution(self, request):
        self.infos.setdefault(self._running()["id"], []).append(sdk_fakes.body(request).get("description"))
        return 200, {}

    def _list(self, request):
        ids = [int(i) for i in request.query["id"][0].split(",")]
        return 200, {"items": [{"id": i, "status": self.tasks[i]["status"],
                                "output_parameters": self.tasks[i]["output_parameters"]} for i in ids]}

    def join(self):
        for thread in self.threads:
            thread.join()
