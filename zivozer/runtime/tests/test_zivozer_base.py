"""Holders, base classes and the failures of child zivozers."""

import errno
import functools
import logging
import os
import pickle
import re
import shlex
import subprocess
import sys
import traceback

import pytest

import zivozer.runtime as runtime
from zivozer.api import sched_pb2, zivozer_pb2
from zivozer.basic.proto.remote_exec_zivozer import RemoteExec, RemoteExecBase
from zivozer.runtime import utils
from zivozer.runtime.python import base

EXECUTED = []


def _record(*args):
    EXECUTED.append(args)
    return ValueError("unpickled")


class _Payload(Exception):
    """Unpickling this runs _record: it must never happen to a child's result."""

    def __reduce__(self):
        return _record, ("payload",)


class _Call(object):
    """Pickles as a call of `func` with `args`: what a forged value would make the
    reading side run."""

    def __init__(self, func, *args):
        self.func = func
        self.args = args

    def __reduce__(self):
        return self.func, self.args


class _CallingError(Exception):
    """An exception class of the program whose pickle calls something else."""

    def __init__(self, call):
        super(_CallingError, self).__init__()
        self.call = call

    def __reduce__(self):
        return self.call.func, self.call.args


class QuotaError(Exception):
    """A failure with several constructor arguments and attributes of its own."""

    def __init__(self, quota, limit):
        super(QuotaError, self).__init__(quota, limit)
        self.quota = quota
        self.limit = limit
        self.detail = {"used": [1, 2.5, None, True, b"\x00"], "frozen": frozenset({"a"}), "span": (1, 2)}


def _python_error_result(et, exc):
    try:
        raise exc
    except Exception:
        tb = traceback.format_exc()
    result = zivozer_pb2.JobResult(success=False, is_python_error=True)
    result.python_error.et = et
    result.python_error.ev = pickle.dumps(exc)
    result.python_error.tb = tb
    return result


def _forged(et, ev, tb=('Traceback (most recent call last):\n  File "impl.py", line 3, in run\n'
                       '    raise Boom("it broke")\nBoom: it broke\n')):
    result = zivozer_pb2.JobResult(success=False, is_python_error=True)
    result.python_error.et = et
    result.python_error.ev = ev
    result.python_error.tb = tb
    return result


def test_holder_statement():
    ctx = zivozer_pb2.Context()
    ctx.entries.add(name="sched", service_name_ctx="SchedulerService")
    inp = zivozer_pb2.JobStatement(name="inner")
    statement = RemoteExec(ctx, inp).statement
    assert statement.name == "RemoteExec" and statement.ctx == ctx
    unpacked = zivozer_pb2.JobStatement()
    assert statement.input.Unpack(unpacked) and unpacked == inp
    assert RemoteExec.Input is zivozer_pb2.JobStatement and RemoteExec.Output is zivozer_pb2.JobResult
    assert base.ZivozerHolder.Context.DESCRIPTOR.full_name == "google.protobuf.Empty"


def test_base_is_built_from_an_instance_or_a_statement():
    job = zivozer_pb2.JobInstance(id="x")
    assert RemoteExecBase(job).zivozer_id == "x"
    assert RemoteExecBase(zivozer_pb2.JobStatement()).zivozer_id == ""
    with pytest.raises(AssertionError, match="<class 'int'>"):
        RemoteExecBase(5)
    with pytest.raises(NotImplementedError):
        RemoteExecBase(job).run()
    impl = RemoteExecBase(job)
    assert isinstance(impl.input, zivozer_pb2.JobStatement) and isinstance(impl.requirements, zivozer_pb2.Requirements)


def _innermost_frame(tb_text):
    return re.findall(r'File "(.+)", line (\d+), in (.+)', tb_text)[-1]


def test_unrestorable_failure_keeps_class_name_text_and_traceback():
    et = "zivozer_no_such_package.errors:Boom"
    result = _python_error_result(et, _Payload("payload"))
    result.python_error.tb = (
        'Traceback (most recent call last):\n  File "impl.py", line 3, in run\n    raise Boom("it broke")\n'
        "zivozer_no_such_package.errors.Boom: it broke\nsecond line\n")
    cls, exc, tb = base.exception_tuple(result)
    assert cls is base.NonImportableException and isinstance(exc, cls)
    assert [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(tb)] == [("impl.py", 3, "run")]
    assert EXECUTED == []
    assert "zivozer_no_such_package" not in sys.modules
    assert exc.remote_type == et
    assert exc.remote_message == "it broke\nsecond line"
    assert exc.remote_traceback == result.python_error.tb
    assert str(exc) == et + ": it broke\nsecond line"
    with pytest.raises(base.NonImportableException) as raised:
        base.reraise(result)
    assert raised.value.remote_traceback == result.python_error.tb
    assert any(result.python_error.tb.rstrip("\n") in note for note in getattr(raised.value, "__notes__", [""]))
    assert traceback.extract_tb(raised.value.__traceback__)[-1][:3] == ("impl.py", 3, "run")


@pytest.mark.parametrize("et, exc, message", [
    ("builtins:ValueError", ValueError("x"), "x"),
    ("builtins:KeyError", KeyError("k"), "'k'"),
    ("builtins:RuntimeError", RuntimeError(), ""),
])
def test_unreadable_values_keep_class_name_and_text(et, exc, message):
    result = _python_error_result(et, exc)
    result.python_error.ev = result.python_error.ev[:-1]  # cut short: no value to read
    cls, rebuilt, _ = base.exception_tuple(result)
    assert cls is base.NonImportableException
    assert (rebuilt.remote_type, rebuilt.remote_message) == (et, message)
    assert pickle.loads(pickle.dumps(rebuilt)).remote_message == message


class _FakeScheduler(object):
    def __init__(self, result):
        self.result = result
        self.calls = []

    def instance(self, job):
        self.calls.append(("instance", job))
        return sched_pb2.ZivozerId(id="child")

    def schedule(self, zivozer_id):
        self.calls.append(("schedule", zivozer_id.id))
        return zivozer_id

    def wait_for(self, *refs):
        self.calls.append(("wait_for",) + tuple(r.id for r in refs))

    def status(self, *refs):
        return iter([sched_pb2.JobStatus(ready=True, result=self.result)])


class _FakeMemory(object):
    def __init__(self):
        self.saved = {}

    def save(self, name, value):
        self.saved[name] = value


class _Ctx(object):
    def __init__(self, sched):
        self.sched = sched
        self.mem = _FakeMemory()


def _parent(result):
    parent = RemoteExecBase(zivozer_pb2.JobInstance(id="parent"))
    parent.ctx = _Ctx(_FakeScheduler(result))
    return parent


def test_wait_returns_the_child_output():
    child_output = zivozer_pb2.JobResult(error="inner")
    result = zivozer_pb2.JobResult(success=True)
    result.output.Pack(child_output)
    parent = _parent(result)
    holder = RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement(name="leaf"))
    assert parent.wait("the child", holder) == child_output
    kind, job = parent.ctx.sched.calls[0]
    assert kind == "instance" and job.parent_id == "parent" and job.description == "the child"
    assert job.statement == holder.statement
    assert [c[0] for c in parent.ctx.sched.calls] == ["instance", "schedule", "wait_for"]
    assert parent.ctx.mem.saved["the child"].id == "child"


class RaisesValueError(RemoteExecBase):
    def run(self):
        raise ValueError("x")


class RaisesOSError(RemoteExecBase):
    def run(self):
        raise OSError(errno.ENOENT, "gone", "the-file")


class RaisesKeyError(RemoteExecBase):
    def run(self):
        raise KeyError("k")


class RaisesQuotaError(RemoteExecBase):
    def run(self):
        raise QuotaError("q1", 10)


class RaisesNonImportable(RemoteExecBase):
    def run(self):
        raise base.NonImportableException("gone.module:Boom", "it broke", "the grandchild's traceback")


class RaisesNannyNag(RemoteExecBase):
    def run(self):
        import tabnanny
        raise tabnanny.NannyNag(7, "ambiguous indent", "\tx = 1\n")


def _child_result(impl_cls):
    """The result of a real run of `impl_cls`, as the runtime makes it."""
    job = zivozer_pb2.JobInstance(id="child")
    job.statement.input.Pack(zivozer_pb2.JobStatement())
    data = runtime.execute_helper(utils.symbol_path(impl_cls).encode(), job.SerializeToString())
    result = zivozer_pb2.JobResult.FromString(data)
    assert result.is_python_error, result
    return result


def _child(impl_cls):
    return lambda env: _child_result(impl_cls)


def _nanny_nag_not_yet_imported(env):
    result = _child_result(RaisesNannyNag)
    # The parent has not imported the class's module: it is one of the program's
    # stored modules, imported for the value.
    env.monkeypatch.delitem(sys.modules, "tabnanny")
    return result


def _removed_class(env):
    # A class of a held module that the module no longer defines.
    removed = type("RemovedError", (Exception,), {"__module__": base.__name__})
    env.monkeypatch.setattr(base, "RemovedError", removed, raising=False)
    result = _python_error_result(base.__name__ + ":RemovedError", removed("it broke"))
    env.monkeypatch.delattr(base, "RemovedError")
    return result


def _disk_module(env):
    # A module of that name on the module path and in the working directory, not one
    # of the program's: reading the result must not import it.
    source = "open({!r}, 'w').close()\nclass Boom(Exception):\n    pass\n".format(str(env.marker))
    (env.tmp_path / "zivozer_disk_errors.py").write_text(source)
    env.monkeypatch.chdir(env.tmp_path)
    env.monkeypatch.syspath_prepend(str(env.tmp_path))
    return _forged("zivozer_disk_errors:Boom", pickle.dumps(ValueError("x")))


def _forged_value(et, make_value):
    return lambda env: _forged(et, pickle.dumps(make_value(str(env.marker))))


def _touch(path):
    return "touch " + shlex.quote(path)


def _args(*args):
    return lambda exc: exc.args == args


def _fallback(remote_type, remote_message=""):
    return lambda exc: (exc.remote_type, exc.remote_message) == (remote_type, remote_message)


RESTORED, FALLBACK, NOT_PYTHON = "restored", "fallback", "not a Python error"

# (row, the child's result, how it comes back, the class the parent raises (None: any),
# a check of the raised value)
CHILD_FAILURES = [
    ("ValueError", _child(RaisesValueError), RESTORED, ValueError, _args("x")),
    ("OSError with errno and file name", _child(RaisesOSError), RESTORED, FileNotFoundError,
     lambda exc: (exc.errno, exc.strerror, exc.filename) == (errno.ENOENT, "gone", "the-file")),
    ("KeyError", _child(RaisesKeyError), RESTORED, KeyError, _args("k")),
    ("several arguments and attributes", _child(RaisesQuotaError), RESTORED, QuotaError,
     lambda exc: exc.args == ("q1", 10) and (exc.quota, exc.limit) == ("q1", 10)
     and exc.detail == QuotaError("q1", 10).detail),
    ("a grandchild's failure passed on", _child(RaisesNonImportable), RESTORED, base.NonImportableException,
     lambda exc: (exc.remote_type, exc.remote_message, exc.remote_traceback)
     == ("gone.module:Boom", "it broke", "the grandchild's traceback")),
    # A class imported afresh is not the one this module imported: checked by name.
    ("a stored module not imported yet", _nanny_nag_not_yet_imported, RESTORED, None,
     lambda exc: type(exc).__module__ + "." + type(exc).__name__ == "tabnanny.NannyNag"
     and exc.args == (7, "ambiguous indent", "\tx = 1\n") and exc.get_lineno() == 7),
    ("a class that no longer exists", _removed_class, FALLBACK, base.NonImportableException,
     _fallback(base.__name__ + ":RemovedError", "it broke")),
    ("a package that no longer exists", lambda env: _forged("zivozer_gone.errors:Boom", pickle.dumps(ValueError("x"))),
     FALLBACK, base.NonImportableException, _fallback("zivozer_gone.errors:Boom")),
    ("a module on disk only", _disk_module, FALLBACK, base.NonImportableException,
     _fallback("zivozer_disk_errors:Boom")),
    ("a package's __main__", lambda env: _forged("unittest.__main__:Boom", b""), FALLBACK,
     base.NonImportableException, _fallback("unittest.__main__:Boom")),
    ("not an exception class", lambda env: _forged("os:system", b""), FALLBACK, base.NonImportableException,
     _fallback("os:system")),
    ("an exit request", lambda env: _forged("builtins:SystemExit", pickle.dumps(SystemExit(0))), FALLBACK,
     base.NonImportableException, _fallback("builtins:SystemExit")),
    ("value calls os.system", _forged_value("builtins:ValueError", lambda m: _Call(os.system, _touch(m))),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("value calls builtins.eval",
     _forged_value("builtins:ValueError", lambda m: _Call(eval, "open({!r}, 'w').close()".format(m))),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("value calls subprocess.call", _forged_value("builtins:ValueError", lambda m: _Call(subprocess.call, ["touch", m])),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("value calls a functools.partial",
     _forged_value("builtins:ValueError", lambda m: _Call(functools.partial(os.system, _touch(m)))),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("an argument calls os.system",
     _forged_value("builtins:ValueError", lambda m: ValueError(_Call(os.system, _touch(m)))),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("the class's own pickle calls os.system",
     _forged_value(utils.symbol_path(_CallingError), lambda m: _CallingError(_Call(os.system, _touch(m)))),
     FALLBACK, base.NonImportableException, _fallback(utils.symbol_path(_CallingError))),
    ("a value of another class", _forged_value("builtins:ValueError", lambda m: KeyError("k")),
     FALLBACK, base.NonImportableException, _fallback("builtins:ValueError")),
    ("not a Python error", lambda env: zivozer_pb2.JobResult(error="boom"), NOT_PYTHON, Exception,
     lambda exc: str(exc) == "Zivozer failed with error: boom"),
]


class _Env(object):
    def __init__(self, tmp_path, monkeypatch):
        self.tmp_path = tmp_path
        self.monkeypatch = monkeypatch
        self.marker = tmp_path / "marker"


@pytest.mark.parametrize("row, make_result, comes_back, expected_type, check", CHILD_FAILURES,
                         ids=[row[0] for row in CHILD_FAILURES])
def test_a_child_failure_is_raised_in_the_parent(row, make_result, comes_back, expected_type, check,
                                                 tmp_path, monkeypatch, caplog):
    env = _Env(tmp_path, monkeypatch)
    result = make_result(env)
    modules_before = set(sys.modules)
    caplog.set_level(logging.WARNING, logger=base.__name__)
    with pytest.raises(Exception) as raised:
        _parent(result).wait("c", RemoteExec(zivozer_pb2.Context(), zivozer_pb2.JobStatement()))
    exc = raised.value
    if expected_type is not None:
        assert type(exc) is expected_type
    assert check(exc), repr(exc)
    # Nothing that the result names ran or was imported.
    assert not env.marker.exists()
    assert EXECUTED == []
    assert not {"zivozer_disk_errors", "zivozer_gone", "unittest.__main__"} & (set(sys.modules) - modules_before)
    assert ("Failed to recover base exception" in caplog.text) == (comes_back == FALLBACK)
    if comes_back != NOT_PYTHON:
        # The traceback is the child's, rebuilt from its text.
        raised_frame = traceback.extract_tb(exc.__traceback__)[-1]
        assert (raised_frame.filename, str(raised_frame.lineno), raised_frame.name) == \
            _innermost_frame(result.python_error.tb)
