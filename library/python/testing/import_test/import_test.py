"""Checks that every module stored in the program imports.

Use `test_imports` as a test function, or `main` as a program's entry point.
Modules named by the "py/no_check_imports/" resources (patterns with "*")
and by the caller are skipped.
"""

import os
import re
import sys
import time
import traceback

import __res
from __res import importer


def setup_test_environment():
    """Hands the test library a configuration with a plain test environment."""
    try:
        from vqtest_lib.vq import Vq
        import vqtest.common as vc
    except ImportError:
        return
    try:
        vq = Vq()
    except Exception:
        # No output directory to be found from here: modules that need the
        # test library at import fail and are reported like any other.
        return
    vc.runtime._set_vq_config(vq=vq)


def _exclusions(no_check):
    exceptions = list(no_check)
    for key, _ in __res.iter_keys(b"py/no_check_imports/"):
        value = __res.find(key)
        if isinstance(value, bytes):
            value = value.decode("utf-8")
        exceptions += value.split()
    return exceptions


def check_imports(no_check=(), extra=(), skip_func=None, py_main=None):
    """Imports every stored module (and `extra`) and raises ImportError naming
    those that failed."""
    exceptions = _exclusions(no_check)
    if exceptions:
        exceptions.sort()
        print("NO_CHECK_IMPORTS", " ".join(exceptions))

    patterns = [re.escape(s).replace(r"\*", r".*") for s in exceptions]
    rx = re.compile("^({})$".format("|".join(patterns)))

    failed = []
    import_times = {}

    def norm(s):
        return s[:-9] if s.endswith(".__init__") else s

    modules = sys.extra_modules | set(extra)
    modules = sorted(modules, key=norm)
    if py_main:
        modules = [py_main] + modules

    for module in modules:
        # A package is listed as "<package>.__init__"; patterns name it without.
        if module not in extra and (rx.search(norm(module)) or skip_func and skip_func(module)):
            print("SKIP", module)
            continue

        name = module.rsplit(".", 1)[-1]
        if name == "__main__" and "if __name__ ==" not in importer.get_source(module):
            print("SKIP", module, '''without "if __name__ == '__main__'" check''')
            continue

        def print_backtrace_marked(e):
            tb_exc = traceback.format_exception(*e)
            for item in tb_exc:
                for line in item.splitlines():
                    print("FAIL:", line, file=sys.stderr)

        try:
            print("TRY", module)
            # Flush so that a crashing import leaves its name in the output.
            sys.stdout.flush()

            s = time.time()
            if module.endswith(".__init__"):
                __import__(module[: -len(".__init__")])
            else:
                __import__(module)

            delay = time.time() - s
            import_times[str(module)] = delay
            print("OK ", module, "{:.3f}s".format(delay))

        except Exception as e:
            print("FAIL:", module, e, file=sys.stderr)
            print_backtrace_marked(sys.exc_info())
            failed.append("{}: {}".format(module, e))

        except BaseException:
            e = sys.exc_info()
            print("FAIL:", module, e, file=sys.stderr)
            print_backtrace_marked(e)
            failed.append("{}: {}".format(module, e))
            raise

    print("Slowest imports:")
    for m, t in sorted(import_times.items(), key=lambda x: x[1], reverse=True)[:30]:
        print("  ", "{:.3f}s".format(t), m)

    if failed:
        raise ImportError("modules not imported:\n" + "\n".join(failed))


test_imports = check_imports


def main():
    setup_test_environment()

    skip_names = sys.argv[1:]

    try:
        import faulthandler
        import signal

        faulthandler.enable()
        faulthandler.register(signal.SIGUSR2, chain=True)
    except (ImportError, AttributeError):
        pass

    os.environ["K_PYTHON_IMPORT_TEST"] = ""

    # Django needs its settings before any of its modules import.
    if "DJANGO_SETTINGS_MODULE" in os.environ:
        try:
            import django
        except ImportError:
            pass
        else:
            django.setup()

    py_main = __res.find("PY_MAIN")
    if py_main:
        if isinstance(py_main, bytes):
            py_main = py_main.decode("utf-8")
        py_main = py_main.split(":", 1)[0]

    try:
        check_imports(no_check=skip_names, py_main=py_main)
    except Exception as e:
        print(e, file=sys.stderr)
        sys.exit(1)
