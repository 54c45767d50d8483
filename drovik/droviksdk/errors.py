"""Errors of the first SDK generation."""

import os

from drovik.common import errors as ce
from drovik.sdk2.vcs import svn as _svn

DrovikTaskUnknownError = type("DrovikTaskUnknownError", (ce.TaskError,), {})
DrovikTaskFailureError = type("DrovikTaskFailureError", (ce.TaskFailure,), {})
DrovikEnvironmentError = ce.DrovikEnvironmentError

DrovikSvnError = _svn.SvnError
DrovikSvnPermanentError = _svn.SvnPermanentError
DrovikSvnTemporaryError = _svn.SvnTemporaryError
DrovikSvnIncorrectUrl = _svn.SvnIncorrectUrl
DrovikSvnUserRequired = _svn.SvnUserRequired
DrovikSvnPathNotExists = _svn.SvnPathNotExists
DrovikSvnInvalidParameters = _svn.SvnInvalidParameters
DrovikSvnTimeout = _svn.SvnTimeout


class SubprocessErrorBase(ce.DrovikException):
    task_context_field = "__subprocess_error"

    def __init__(self, message, returncode=None, cmd_string=None, logs_resource=None, stdout_path=None,
                 stderr_path=None, stdout_full_path=None, stderr_full_path=None):
        super(SubprocessErrorBase, self).__init__(message)
        self.returncode = returncode
        self.cmd_string = cmd_string
        self.logs_resource = logs_resource
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path
        self.stdout_full_path = stdout_full_path
        self.stderr_full_path = stderr_full_path

    def _link(self, name, path):
        if not path or self.logs_resource is None:
            return ""
        from drovik.sdk2.helpers import gdb
        return gdb.get_html_view_for_logs_file(name, os.path.basename(path), self.logs_resource) + "<br/>"

    def get_task_info(self):
        return "{}<br/>{}{}<hr>".format(self, self._link("stderr", self.stderr_path),
                                        self._link("stdout", self.stdout_path))

    def get_task_context_value(self):
        return {"error": str(self), "cmd": self.cmd_string,
                "resource_id": getattr(self.logs_resource, "id", self.logs_resource),
                "stderr": self.stderr_path, "stdout": self.stdout_path, "returncode": self.returncode}


class DrovikSubprocessError(SubprocessErrorBase, ce.TaskFailure):
    pass


class DrovikSubprocessTimeoutError(DrovikSubprocessError):
    pass
