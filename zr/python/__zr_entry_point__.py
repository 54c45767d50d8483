"""Starts a ZR job launched from this executable: prepares the program's main
module, then hands the job to the wrapper's job processing."""

import sys


def _prepare_main():
    try:
        import __res
    except ImportError:
        return
    py_main = __res.find("PY_MAIN")
    if isinstance(py_main, bytes):
        py_main = py_main.decode("utf-8")
    if py_main:
        module_name = py_main.split(":", 1)[0]
        module = __import__(module_name, fromlist=["*"])
        if ":" not in py_main:
            sys.modules["__main__"] = module
    else:
        # The resource importer of this executable offers no way to load the
        # program's __main__ under another name: the job's own code is found by
        # the job processing instead.
        pass


_prepare_main()

import zr.wrapper  # noqa: E402

zr.wrapper.initialize_python_job_processing()
