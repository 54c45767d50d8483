"""Records commands of a batch client and sends them as "execute_batch" requests
in groups, repeating the ones that failed with retriable errors."""

import zr.logger as logger
from zr.common import ZrError

from .batch_response import BatchResponse
from .config import get_config, get_option
from .errors import create_response_error
from .retries import Retrier, default_chaos_monkey, get_retriable_errors


class ZrBatchRequestFailedError(ZrError):
    """A batch request failed."""


def _to_kson_bytes(output):
    import zr.kson as kson

    return kson.dumps(output)


def _parse_input(data):
    import zr.kson as kson

    if isinstance(data, (bytes, bytearray)):
        return kson.loads(bytes(data), always_create_attributes=False)
    if data is None:
        return None
    return kson.loads(b"".join(data), always_create_attributes=False)


class _BatchRetrier(Retrier):
    def __init__(self, executor):
        config = get_config(executor._client)
        super(_BatchRetrier, self).__init__(
            retry_config=config["batch_requests_retries"],
            timeout=config["proxy"]["request_timeout"],
            exceptions=get_retriable_errors() + (ZrBatchRequestFailedError,),
            chaos_monkey=default_chaos_monkey(get_option("_ENABLE_HEAVY_REQUEST_CHAOS_MONKEY", executor._client)),
        )
        self._executor = executor

    def action(self):
        return self._executor._send_pending()

    def except_action(self, exception, attempt):
        if not isinstance(exception, ZrBatchRequestFailedError):
            logger.warning("Batch request failed with error %s", repr(exception))


class BatchExecutor(object):
    def __init__(self, raise_errors=False, max_batch_size=None, client=None):
        from .batch_client import BatchClient

        self._client = client
        self._tasks = []
        self._responses = []
        self._raise_errors = raise_errors
        if max_batch_size is None:
            max_batch_size = get_config(client)["max_batch_size"]
        self._max_batch_size = max_batch_size
        self._batch_client = BatchClient(self, client_state=client)

    def get_client(self):
        """The batch client whose commands this executor records."""
        return self._batch_client

    def add_task(self, command, parameters, input=None, kson_dumps=True):
        """Records a command for the next batch; returns the response that the batch will fill."""
        task = {"command": command, "parameters": parameters}
        if input is not None:
            task["input"] = _parse_input(input)
        response = BatchResponse()
        if kson_dumps:
            response.add_output_transformation_function(_to_kson_bytes)
        self._tasks.append(task)
        self._responses.append(response)
        return response

    def _send_pending(self):
        from .driver import get_api_version
        from .etc_commands import execute_batch

        version = get_api_version(self._client)
        for start in range(0, len(self._tasks), self._max_batch_size):
            tasks = self._tasks[start : start + self._max_batch_size]
            results = execute_batch(tasks, client=self._client)
            if version == "v4":
                results = results["results"]
            for response, result in zip(self._responses[start : start + self._max_batch_size], results):
                response.set_result(result)

        retriable = get_retriable_errors()
        remaining_tasks = []
        remaining_responses = []
        for task, response in zip(self._tasks, self._responses):
            error = response._error
            if error is not None and isinstance(create_response_error(error), retriable):
                remaining_tasks.append(task)
                remaining_responses.append(response)
        self._tasks = remaining_tasks
        self._responses = remaining_responses
        if self._tasks:
            raise ZrBatchRequestFailedError("Batch request failed", inner_errors=[r._error for r in self._responses])

    def commit_batch(self):
        """Sends the recorded commands in batches and fills their responses; with `raise_errors`, the failed
        commands' errors are raised together as ZrBatchRequestFailedError."""
        all_responses = list(self._responses)
        try:
            if self._tasks:
                _BatchRetrier(self).run()
        except ZrBatchRequestFailedError:
            pass
        finally:
            self._tasks = []
            self._responses = []
        if self._raise_errors:
            errors = [response.get_error() for response in all_responses if response.get_error() is not None]
            if errors:
                raise ZrBatchRequestFailedError("Batch request failed", inner_errors=errors)
