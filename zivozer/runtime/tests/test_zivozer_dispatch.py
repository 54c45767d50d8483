"""The built-in module zivozer.runtime.dispatch over the native registry and
dispatcher of the executable (RemoteExec and the release check are registered)."""

import importlib
import os
import subprocess
import sys
import traceback

import pytest

if not getattr(sys, "is_standalone_binary", False):
    pytest.skip("the native dispatcher lives in the executable", allow_module_level=True)

import zivozer.runtime as runtime  # noqa: E402
from zivozer.api import zivozer_pb2  # noqa: E402
from zivozer.basic.proto.remote_exec_zivozer import RemoteExec  # noqa: E402
from zivozer.runtime import dispatch, utils  # noqa: E402

CHECK_IMPL = "ostrane.check_operation_release.impl"


def _release_check_present():
    try:
        return importlib.util.find_spec(CHECK_IMPL) is not None
    except ImportError:
        return False


def _run_fresh(code, options=()):
    """Runs code in a fresh process of this executable."""
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    return subprocess.run([sys.executable, *options, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_registry_lists_nothing_before_initialisation_and_every_zivozer_after():
    proc = _run_fresh(
        "from zivozer.runtime import dispatch\n"
        "print(repr(dispatch.list_zivozer_names()))\n"
        "dispatch.initialize_zivozer_registry()\n"
        "print(sorted(dispatch.list_zivozer_names()))\n"
        "print(dispatch.name_to_impl('Zivozer'))\n")
    if not _release_check_present():
        # The release check's implementation is not in this build: it cannot name its zivozer.
        assert proc.returncode != 0 and "TMaybe is empty, value type: " in proc.stderr
        return
    assert proc.returncode == 0, proc.stderr
    before, after, check = proc.stdout.splitlines()
    assert before == "''"
    assert after == "['RemoteExec', 'Zivozer']"
    assert check == "['OstraneCheckOperationRelease']"


@pytest.fixture
def rebuilt_registry(monkeypatch):
    """Lets a test replace the name helper; the index is rebuilt with the real one afterwards."""
    yield
    monkeypatch.undo()
    dispatch.initialize_zivozer_registry()


def _indexed_class_paths():
    names = dispatch.list_zivozer_names() or []
    return sorted(dispatch.impl_class_path(impl) for name in names for impl in dispatch.name_to_impl(name) or [])


def test_a_failing_name_helper_ends_initialisation(monkeypatch, capsys, rebuilt_registry):
    asked = []
    real_helper = runtime.get_zivozer_name

    def helper(impl_path, data):
        asked.append(impl_path.decode())
        if len(asked) == 2:
            raise ImportError("cannot import the second implementation")
        return real_helper(impl_path, data)

    monkeypatch.setattr(runtime, "get_zivozer_name", helper)
    with pytest.raises(RuntimeError, match="TMaybe is empty, value type: "):
        dispatch.initialize_zivozer_registry()
    assert "ImportError: cannot import the second implementation" in capsys.readouterr().err
    # Nobody is asked after the failure; what was collected before it stays indexed.
    assert len(asked) == 2
    assert _indexed_class_paths() == asked[:1]


def test_two_implementations_of_one_zivozer(monkeypatch, rebuilt_registry):
    monkeypatch.setattr(runtime, "get_zivozer_name", lambda impl_path, data: b"Zivozer")
    dispatch.initialize_zivozer_registry()
    assert dispatch.list_zivozer_names() == ["Zivozer"]
    implementations = dispatch.name_to_impl("Zivozer")
    assert sorted(implementations) == ["OstraneCheckOperationRelease", "RemoteExec"]
    assert dispatch.name_to_impl(b"Zivozer") == implementations
    assert dispatch.name_to_impl("RemoteExec") is None


def test_names_and_class_paths():
    dispatch.initialize_zivozer_registry()
    assert "RemoteExec" in dispatch.list_zivozer_names()
    assert dispatch.name_to_impl("RemoteExec") == ["RemoteExec"]
    assert dispatch.name_to_impl(b"RemoteExec") == ["RemoteExec"]
    assert dispatch.name_to_impl("NoSuchZivozer") is None
    assert dispatch.impl_class_path("RemoteExec") == "zivozer.basic.remote_exec:RemoteExecImpl"
    assert dispatch.impl_class_path(b"OstraneCheckOperationRelease") == \
        "ostrane.check_operation_release.impl:CheckOperationRelease"
    assert dispatch.impl_class_path("NoSuchZivozer") == ""
    assert dispatch.get_holder("RemoteExec") is RemoteExec
    if _release_check_present():
        assert dispatch.name_to_impl(b"Zivozer") == ["OstraneCheckOperationRelease"]


def test_non_string_arguments_are_reported_and_converted_to_empty(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    assert dispatch.impl_class_path(5) == ""
    with pytest.raises(RuntimeError, match="Cannot find zivozer ''$"):
        dispatch.dispatch(5)
    assert [type(s.exc_value) for s in seen] == [AssertionError, AssertionError]
    assert str(seen[0].exc_value) == "Error: <class 'int'> instead of string type"
    assert seen[0].object == "zivozer.runtime.dispatch._to_TString"


def test_text_that_is_not_utf8_is_reported_and_converted_to_empty(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    assert dispatch.impl_class_path("\udc80") == ""
    assert [(type(s.exc_value), s.exc_value.reason, s.object) for s in seen] == \
        [(UnicodeEncodeError, "surrogates not allowed", "zivozer.runtime.dispatch._to_TString")]


def test_non_string_arguments_without_assertions():
    proc = _run_fresh(
        "import sys\n"
        "from zivozer.runtime import dispatch\n"
        "sys.unraisablehook = lambda u: print(type(u.exc_value).__name__, u.exc_value)\n"
        "print(repr(dispatch.impl_class_path(5)))\n", options=["-O"])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["TypeError not expecting type '<class 'int'>'", "''"]


def test_dispatch_failures_carry_the_native_message_and_a_frame():
    for request in (b"", "", zivozer_pb2.JobInstance()):
        with pytest.raises(RuntimeError) as error:
            dispatch.dispatch(request)
        message = str(error.value)
        assert message.startswith("zivozer/runtime/lib/dispatch/dispatch.cpp:")
        assert message.endswith(": Cannot find zivozer ''")
    frames = traceback.extract_tb(error.value.__traceback__)
    assert (frames[-1].filename, frames[-1].name) == ("zivozer/runtime/dispatch", "zivozer.runtime.dispatch.dispatch")

    unknown = zivozer_pb2.JobInstance()
    unknown.statement.name = "NoSuchImpl"
    with pytest.raises(RuntimeError, match="Cannot find zivozer 'NoSuchImpl'$"):
        dispatch.dispatch(unknown)
    with pytest.raises(RuntimeError, match="Invalid request$"):
        dispatch.dispatch(b"\xff\xff\xff")
    with pytest.raises(RuntimeError, match="Cannot find zivozer 'NoSuchImpl'$"):
        dispatch.get_init_description(zivozer_pb2.JobStatement(name="NoSuchImpl"))


# statement {name: "RemoteExec", ctx: <bytes that are no Context>}
_UNPARSABLE_CONTENT = b"\x0a\x0aRemoteExec\x1a\x02\xff\xff"


def test_a_job_malformed_deep_inside_is_an_invalid_request():
    # The name is readable, but the job as a whole does not parse: the implementation never sees it.
    with pytest.raises(RuntimeError, match="dispatch.cpp:[0-9]+: Invalid request$"):
        dispatch.dispatch(b"\x2a\x10" + _UNPARSABLE_CONTENT)
    with pytest.raises(RuntimeError, match="dispatch.cpp:[0-9]+: Invalid request$"):
        dispatch.get_init_description(_UNPARSABLE_CONTENT)


def _remote_exec_job():
    job = zivozer_pb2.JobInstance(id="job-1")
    job.statement.name = "RemoteExec"
    return job


def test_message_and_bytes_give_the_same_answer():
    job = _remote_exec_job()
    by_message = dispatch.dispatch(job)
    assert by_message == dispatch.dispatch(job.SerializeToString())
    result = zivozer_pb2.JobResult.FromString(by_message)
    # The job brought no scheduler in its context.
    assert not result.success and result.is_python_error
    assert result.python_error.et == "builtins:AttributeError"
    assert "sched" in result.python_error.tb


def test_init_description_through_the_registry():
    statement = zivozer_pb2.JobStatement.FromString(
        dispatch.get_init_description(zivozer_pb2.JobStatement(name="RemoteExec")))
    assert statement.name == "RemoteExec"
    assert statement.input.type_url.endswith("/zivozer.JobStatement")


def test_launch_parses_the_result():
    result = runtime.launch(_remote_exec_job())
    assert isinstance(result, zivozer_pb2.JobResult) and not result.success


@pytest.mark.parametrize("answer, outcome", [
    (b"", b""),
    ("text instead of bytes", "Request execution failed: zivozer=RemoteExec, id=job-1"),
    (KeyboardInterrupt(), "Request execution failed: zivozer=RemoteExec, id=job-1"),
    (SystemExit(3), "Request execution failed: zivozer=RemoteExec, id=job-1"),
])
def test_helper_answers(monkeypatch, capsys, answer, outcome):
    def helper(impl_path, data):
        assert impl_path == b"zivozer.basic.remote_exec:RemoteExecImpl"
        assert data == _remote_exec_job().SerializeToString()
        if isinstance(answer, BaseException):
            raise answer
        return answer

    monkeypatch.setattr(runtime, "execute_helper", helper)
    if isinstance(outcome, bytes):
        assert dispatch.dispatch(_remote_exec_job()) == outcome
    else:
        with pytest.raises(RuntimeError, match=outcome + "$"):
            dispatch.dispatch(_remote_exec_job())
        assert type(answer).__name__ in capsys.readouterr().err or isinstance(answer, str)


def test_get_holder_uses_the_current_module_globals(monkeypatch):
    monkeypatch.setattr(dispatch, "impl_class_path", lambda name: "zivozer.basic.proto.remote_exec_zivozer:RemoteExecBase")
    assert dispatch.get_holder("anything") is RemoteExec
    calls = []
    fake = type("Impl", (), {"__holder_cls__": 7})
    monkeypatch.setattr(utils, "import_symbol", lambda path: calls.append(path) or fake)
    assert dispatch.get_holder("x") == 7 and calls == ["zivozer.basic.proto.remote_exec_zivozer:RemoteExecBase"]


def test_module_globals_and_second_initialisation():
    assert dispatch.__test__ == {}
    assert dispatch.zivozer_pb2 is zivozer_pb2 and dispatch.utils is utils
    import six
    assert dispatch.six is six
    saved = sys.modules.pop("zivozer.runtime.dispatch")
    try:
        with pytest.raises(RuntimeError, match="Module 'dispatch' has already been imported. Re-initialisation is not supported."):
            importlib.import_module("zivozer.runtime.dispatch")
    finally:
        sys.modules["zivozer.runtime.dispatch"] = saved
