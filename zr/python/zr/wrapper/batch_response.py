"""The answer of one command recorded by a batch client, filled when the batch
is committed; queued transformations post-process it on reading."""

from zr.common import ZrError


class BatchResponse(object):
    def __init__(self):
        self._output = None
        self._error = None
        self._executed = False
        self._output_transformation_functions = []

    def set_result(self, result):
        """Takes the command's output and error from the batch's answer."""
        self._output = result.get("output")
        self._error = result.get("error")
        self._executed = True

    def add_output_transformation_function(self, function, include_error=False):
        """Applies `function` to the output once it is read (to an error too with `include_error`)."""
        self._output_transformation_functions.append((function, include_error))

    def _apply_transformations(self):
        for function, include_error in self._output_transformation_functions:
            if include_error:
                self._output, self._error = function(self._output, self._error)
            elif self._error is None:
                self._output = function(self._output)
        self._output_transformation_functions = []

    def _check_executed(self):
        if not self._executed:
            raise ZrError("Batch has not been executed yet")

    def get_result(self):
        """The command's output, transformed; before the batch ran raises ZrError."""
        self._check_executed()
        self._apply_transformations()
        return self._output

    def get_error(self):
        """The command's error, or None; before the batch ran raises ZrError."""
        self._check_executed()
        self._apply_transformations()
        return self._error

    def is_ok(self):
        """Whether the command succeeded; before the batch ran raises ZrError."""
        return self.get_error() is None

    def __repr__(self):
        if not self._executed:
            return "BatchResponse(not executed)"
        return "BatchResponse(output={0!r}, error={1!r})".format(self._output, self._error)


def apply_function_to_result(function, result, include_error=False):
    """Post-processes a command's result now, or, for a batch response, when it is read."""
    if isinstance(result, BatchResponse):
        result.add_output_transformation_function(function, include_error=include_error)
        return result
    return function(result)
