"""Entry point of test programs: runs the embedded test modules under pytest.

The program's PY_MAIN names `main` below. It collects the "__tests__." modules
served by the resource importer, drives pytest with the runner's plugins and
ends the process with a status derived from pytest's exit code.
"""

import os
import sys
import time

_TESTS_PREFIX = "__tests__."
_CONFTEST_SUFFIX = ".conftest"
_PACKAGE_SUFFIX = ".__init__"

# pytest exit codes (pytest.ExitCode).
_EXIT_OK = 0
_EXIT_TESTS_FAILED = 1
_EXIT_NO_TESTS_COLLECTED = 5


def _builtin_modules():
    return getattr(sys, "extra_modules", ())


def _find_test_modules():
    # The importer's set also holds the implied packages of every dotted name
    # ("__tests__.__init__", ...); those are packages, not test modules.
    names = []
    for name in _builtin_modules():
        if not name.startswith(_TESTS_PREFIX):
            continue
        if name.endswith(_CONFTEST_SUFFIX) or name.endswith(_PACKAGE_SUFFIX):
            continue
        names.append(name[len(_TESTS_PREFIX):])
    # The set's order changes with the string hash seed; keep runs repeatable.
    return sorted(names)


def _find_doctest_modules():
    try:
        import __res
    except ImportError:
        return []
    packages = __res.find("PY_DOCTEST_PACKAGES")
    if not packages:
        return []
    if isinstance(packages, bytes):
        packages = packages.decode("utf-8")
    packages = packages.split()
    modules = set()
    for name in _builtin_modules():
        # A package's own code is listed as "<package>.__init__"; it is
        # imported (and its doctests found) under the package's name.
        if name.endswith(_PACKAGE_SUFFIX):
            name = name[: -len(_PACKAGE_SUFFIX)]
        for package in packages:
            if name == package or name.startswith(package + "."):
                modules.add(name)
                break
    return sorted(modules)


def map_exit_code(rc, from_outer_runner, listing_mode, force_exit_tests_failed):
    """Turns pytest's exit code into the process status.

    Under the outer test runner failed tests travel only in the trace file,
    unless the run lists tests or a test asked to keep the failure status.
    """
    rc = int(rc)
    if rc == _EXIT_NO_TESTS_COLLECTED:
        return _EXIT_OK
    if rc == _EXIT_TESTS_FAILED and from_outer_runner and not listing_mode and not force_exit_tests_failed:
        return _EXIT_OK
    return rc


def _write_profile(profiler):
    import pstats

    profiler.disable()
    pstats.Stats(profiler, stream=sys.stderr).sort_stats("cumulative").print_stats()
    if "--output-dir" not in sys.argv:
        return
    index = sys.argv.index("--output-dir")
    if index + 1 >= len(sys.argv):
        return
    output_dir = sys.argv[index + 1]
    stats_path = os.path.join(output_dir, "pytest.profile")
    dot_path = os.path.join(output_dir, "pytest.profile.dot")
    profiler.dump_stats(stats_path)
    try:
        import gprof2dot
    except ImportError as e:
        sys.stderr.write("Failed to generate call graph: {}\n".format(e))
        return
    import shlex

    args = [stats_path, "--format=pstats", "--output={}".format(dot_path)]
    extra = os.environ.get("PYTEST_GPROF2DOT_ARGS")
    if extra:
        args.extend(shlex.split(extra))
    gprof2dot.main(args)


def main():
    from library.python.pytest.context import Ctx

    Ctx["VQ_PYTEST_START_TIMESTAMP"] = time.time()

    profiler = None
    if "--profile-pytest" in sys.argv:
        sys.argv.remove("--profile-pytest")
        import cProfile

        profiler = cProfile.Profile()
        profiler.enable()

    # Only the test library's restart and infrastructure errors may set it,
    # during this run.
    os.environ.pop("FORCE_EXIT_TESTSFAILED", None)

    if "K_PYTHON_CLEAR_ENTRY_POINT" in os.environ:
        os.environ.pop("K_PYTHON_ENTRY_POINT", None)
        del os.environ["K_PYTHON_CLEAR_ENTRY_POINT"]

    listing_mode = "--collect-only" in sys.argv
    from_outer_runner = os.environ.get("VQ_TEST_RUNNER") == "1"

    import pytest
    import _pytest.assertion.rewrite

    from library.python.pytest import rewrite
    from library.python.pytest.plugins import collection
    from library.python.pytest.plugins import conftests
    from library.python.pytest.plugins import timeout
    from library.python.pytest.plugins import vq

    _pytest.assertion.rewrite.AssertionRewritingHook = rewrite.AssertionRewritingHook

    test_modules = _find_test_modules()
    doctest_modules = _find_doctest_modules()

    sys.path = [p for p in sys.path if "site-packages" not in p and "site-python" not in p]

    plugins = [collection.CollectionPlugin(test_modules, doctest_modules), vq, conftests, timeout]
    rc = pytest.main(plugins=plugins)

    status = map_exit_code(
        rc,
        from_outer_runner=from_outer_runner,
        listing_mode=listing_mode,
        force_exit_tests_failed=os.environ.get("FORCE_EXIT_TESTSFAILED") == "1",
    )

    if profiler is not None:
        _write_profile(profiler)

    sys.exit(status)


if __name__ == "__main__":
    main()
