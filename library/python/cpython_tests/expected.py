"""The known failures of CPython's own tests inside the executable, by test id,
each with its reason. driver.py fails an entry on any failure not listed here.

EXECUTABLE: tests that fail inside the executable and pass in stock
python3.11, because the executable differs from stock by design, or because of
a fault not mended yet (its reason says so: take its rows off with the mend).
Each must fail where it runs: one that passes fails its entry until it is
taken off.
ENVIRONMENT: tests that fail in stock python3.11 too on the machines the tests
run on (as root, ...). None does at present; one that passes is only noted.
NOT_RUN: tests left out of the run (regrtest --ignore), with the reason.

Refresh the lists by running an entry both ways (driver.py's usage): a row of
EXECUTABLE must fail in the executable and pass in stock.
"""

TEST_CAPI = (
    "needs _testcapi or _testinternalcapi, CPython's test helper extensions, which the executable "
    "does not carry"
)
GRANDCHILD = (
    "sys.executable is the test runner in a grandchild: a plain interpreter drops "
    "K_PYTHON_ENTRY_POINT from its own environment, so the interpreters that it starts run the "
    "program's default entry point"
)
SAFE_PATH = (
    "sys.flags.safe_path is always set: the executable never puts a script's directory or the "
    "current directory on the module path"
)
IN_MEMORY = (
    "the executable carries its modules in memory: its standard library has no directory "
    "(sys._stdlib_dir is None) and every stored module comes from the resource importer, never "
    "frozen or from a file"
)
ISOLATED_CHILD = (
    "the test's child runs with -I, which test.support.script_helper adds and which leaves "
    "PYTHONPATH unread: stock finds the test package in its standard library's directory on "
    "disk, while the executable's module path holds no such directory (its standard library is "
    "stored), so the child cannot import the test package"
)

EXECUTABLE = {
    "test.test_atexit.GeneralTest.test_general": ISOLATED_CHILD,
    "test.test_atexit.SubinterpreterTest.test_callback_on_subinterpreter_teardown": TEST_CAPI,
    "test.test_atexit.SubinterpreterTest.test_callbacks_leak": TEST_CAPI,
    "test.test_atexit.SubinterpreterTest.test_callbacks_leak_refcycle": TEST_CAPI,
    "test.test_cmd_line.CmdLineTest.test_isolatedmode": SAFE_PATH,
    "test.test_cmd_line.CmdLineTest.test_pythonmalloc": TEST_CAPI,
    "test.test_cmd_line.CmdLineTest.test_relativedir_bug46421": ISOLATED_CHILD,
    "test.test_cmd_line.CmdLineTest.test_stdout_flush_at_shutdown": ISOLATED_CHILD,
    "test.test_cmd_line.CmdLineTest.test_xoption_frozen_modules": IN_MEMORY,
    "test.test_cmd_line.IgnoreEnvironmentTest.test_sys_flags_not_set": SAFE_PATH,
    "test.test_faulthandler.FaultHandlerTests.test_fatal_error": TEST_CAPI,
    "test.test_faulthandler.FaultHandlerTests.test_fatal_error_without_gil": TEST_CAPI,
    "test.test_gc.GCCallbackTests.test_collect_garbage": TEST_CAPI,
    "test.test_gc.GCTests.test_garbage_at_shutdown": TEST_CAPI,
    "test.test_gc.GCTests.test_legacy_finalizer": TEST_CAPI,
    "test.test_gc.GCTests.test_legacy_finalizer_newclass": TEST_CAPI,
    "test.test_io.CMiscIOTest.test_daemon_threads_shutdown_stderr_deadlock": ISOLATED_CHILD,
    "test.test_io.CMiscIOTest.test_daemon_threads_shutdown_stdout_deadlock": ISOLATED_CHILD,
    "test.test_os.ForkTests.test_fork": ISOLATED_CHILD,
    "test.test_signal.PosixTests.test_interprocess_signal": ISOLATED_CHILD,
    "test.test_subprocess.POSIXProcessTestCase.test_close_fds_when_max_fd_is_lowered": GRANDCHILD,
    "test.test_subprocess.ProcessTestCase.test_issue8780": GRANDCHILD,
    "test.test_subprocess.ProcessTestCase.test_stderr_redirect_with_no_stdout_redirect": GRANDCHILD,
    "test.test_subprocess.ProcessTestCase.test_stdout_filedes_of_stdout": GRANDCHILD,
    "test.test_subprocess.ProcessTestCase.test_stdout_none": GRANDCHILD,
    "test.test_subprocess.ProcessTestCaseNoPoll.test_issue8780": GRANDCHILD,
    "test.test_subprocess.ProcessTestCaseNoPoll.test_stderr_redirect_with_no_stdout_redirect": GRANDCHILD,
    "test.test_subprocess.ProcessTestCaseNoPoll.test_stdout_filedes_of_stdout": GRANDCHILD,
    "test.test_subprocess.ProcessTestCaseNoPoll.test_stdout_none": GRANDCHILD,
    "test.test_sys.SizeofTest.test_asyncgen_hooks": TEST_CAPI,
    "test.test_sys.SizeofTest.test_changing_sys_stderr_and_removing_reference": TEST_CAPI,
    "test.test_sys.SizeofTest.test_default": TEST_CAPI,
    "test.test_sys.SizeofTest.test_errors": TEST_CAPI,
    "test.test_sys.SizeofTest.test_gc_head_size": TEST_CAPI,
    "test.test_sys.SizeofTest.test_objecttypes": TEST_CAPI,
    "test.test_sys.SizeofTest.test_pythontypes": TEST_CAPI,
    "test.test_sys.SizeofTest.test_slots": TEST_CAPI,
    "test.test_sys.SysModuleTest.test_getallocatedblocks": TEST_CAPI,
    "test.test_sys.SysModuleTest.test_setrecursionlimit_recursion_depth": TEST_CAPI,
    "test.test_sys.SysModuleTest.test_stdlib_dir": IN_MEMORY,
    "test.test_sys.UnraisableHookTest.test_custom_unraisablehook": TEST_CAPI,
    "test.test_sys.UnraisableHookTest.test_custom_unraisablehook_fail": TEST_CAPI,
    "test.test_sys.UnraisableHookTest.test_original_unraisablehook": TEST_CAPI,
    "test.test_sys.UnraisableHookTest.test_original_unraisablehook_exception_qualname": TEST_CAPI,
    "test.test_threading.SubinterpThreadingTests.test_daemon_threads_fatal_error": TEST_CAPI,
    "test.test_threading.SubinterpThreadingTests.test_threads_join": TEST_CAPI,
    "test.test_threading.SubinterpThreadingTests.test_threads_join_2": TEST_CAPI,
    "test.test_threading.ThreadJoinOnShutdown.test_2_join_in_forked_process": ISOLATED_CHILD,
    "test.test_threading.ThreadJoinOnShutdown.test_3_join_in_forked_from_thread": ISOLATED_CHILD,
    "test.test_threading.ThreadTests.test_fork_at_exit": ISOLATED_CHILD,
    "test.test_threading.ThreadTests.test_frame_tstate_tracing": TEST_CAPI,
    "test.test_threading.ThreadTests.test_main_thread_after_fork": ISOLATED_CHILD,
    "test.test_threading.ThreadTests.test_main_thread_after_fork_from_nonmain_thread": ISOLATED_CHILD,
    "test.test_weakref.FinalizeTestCase.test_atexit": ISOLATED_CHILD,
    "test.test_weakref.ReferencesTestCase.test_cfunction": TEST_CAPI,
}

ENVIRONMENT = {}

NOT_RUN = {
    # Its child's threads import test.test_threading, which the child cannot (ISOLATED_CHILD):
    # they die, and the child's main thread waits for them for ever.
    "test.test_threading.ThreadJoinOnShutdown.test_4_daemon_threads": ISOLATED_CHILD + "; the test hangs",
}
