"""Packing a Python callable whose program imported a module tree of 500 files,
against archiving the same files with a bare tarfile call.

Run with the program that carries the zr package and its test modules, as its
plain interpreter:

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/zr_client/packing_bench.py

Cases (best of several rounds, milliseconds; "ours/peer" = case / bare archive):
- bare archive: the 500 files, already listed, into one gzip tar (level 6) and its MD5;
- collect and archive: the client's collector (walk of the loaded modules, relative
  paths, files sorted by time, reproducible gzip tar, MD5);
- wrap: the whole packing of a callable (pickles of the callable and the
  configuration, archives, modules description, main script);
- wrap and upload (cold/warm): packing plus the upload of its files into the file
  cache of a loopback fake proxy; warm runs find every file in the cache already.
"""

import gzip
import hashlib
import importlib
import os
import shutil
import sys
import tarfile
import tempfile
import time

from __tests__.zr.tests.fake_proxy import FakeProxy, fast_config

from zr.wrapper import py_wrapper
from zr.wrapper.client import ZrClient
from zr.wrapper.format import JsonFormat
from zr.wrapper.py_wrapper import OperationParameters, TempfilesManager
from zr.wrapper.table_helpers import FileManager

FILE_COUNT = 500
ROUNDS = 7


def make_tree(root):
    package = os.path.join(root, "benchpkg")
    os.makedirs(package)
    open(os.path.join(package, "__init__.py"), "w").close()
    for index in range(FILE_COUNT - 1):
        with open(os.path.join(package, "m%03d.py" % index), "w") as stream:
            stream.write('"""Module %d of the benchmark tree."""\n\n' % index)
            for function in range(20):
                stream.write("def f%d(x):\n    return x * %d + %d\n\n" % (function, function + 1, index))
    sys.path.insert(0, root)
    for index in range(FILE_COUNT - 1):
        importlib.import_module("benchpkg.m%03d" % index)
    return [os.path.join(package, name) for name in sorted(os.listdir(package))]


def bare_archive(files, root, directory):
    path = os.path.join(directory, "bare.tar.gz")
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=6, mtime=0) as stream:
            with tarfile.open(fileobj=stream, mode="w") as tar:
                for file in files:
                    tar.add(file, arcname=os.path.relpath(file, root))
    with open(path, "rb") as stream:
        hashlib.md5(stream.read()).hexdigest()


def mapper(row):
    import benchpkg.m000

    yield {"x": benchpkg.m000.f1(row["x"])}


def params():
    return OperationParameters(
        input_format=JsonFormat(), output_format=JsonFormat(), operation_type="map", job_type="mapper",
        input_table_count=1, output_table_count=1,
    )


def best(action):
    times = []
    for round in range(ROUNDS):
        started = time.perf_counter()
        action(round)
        times.append(time.perf_counter() - started)
    return min(times) * 1000.0


def main():
    root = tempfile.mkdtemp(prefix="packing_bench")
    try:
        files = make_tree(os.path.join(root, "tree"))
        work = os.path.join(root, "work")
        os.mkdir(work)
        py_wrapper.SINGLE_INDEPENDENT_BINARY_CASE = False
        pickling = {
            "use_local_python_in_jobs": True,
            "enable_local_files_usage_in_job": True,
            "module_filter": lambda module: (getattr(module, "__file__", None) or "").startswith(root),
        }
        local = ZrClient(proxy="127.0.0.1:1", config=fast_config(is_local_mode=True, pickling=pickling))

        def collect(round):
            with TempfilesManager(True, work) as manager:
                archives = py_wrapper.create_modules_archive_default(manager, True, local)
                assert len(archives) == 1

        def wrap(round):
            with TempfilesManager(True, work) as manager:
                py_wrapper.wrap(local, mapper, FileManager(local), manager, True, params())

        results = [("bare archive", best(lambda round: bare_archive(files, os.path.join(root, "tree"), work)))]
        results.append(("collect and archive", best(collect)))
        results.append(("wrap", best(wrap)))

        with FakeProxy() as proxy:
            remote_pickling = dict(pickling, enable_local_files_usage_in_job=False, python_binary="python3",
                                   use_local_python_in_jobs=None)
            remote = ZrClient(proxy=proxy.address, config=fast_config(is_local_mode=False, pickling=remote_pickling,
                                                                       write_progress_bar={"enable": False}))

            def upload(round):
                with TempfilesManager(True, work) as manager:
                    file_manager = FileManager(remote)
                    py_wrapper.wrap(remote, mapper, file_manager, manager, False, params())
                    file_manager.upload_files()

            started = time.perf_counter()
            upload(0)
            results.append(("wrap and upload (cold)", (time.perf_counter() - started) * 1000.0))
            results.append(("wrap and upload (warm)", best(upload)))

        bare = results[0][1]
        print("%d files, %d bytes" % (len(files), sum(os.path.getsize(file) for file in files)))
        print("%-26s %10s %9s" % ("case", "ms", "ours/peer"))
        for name, value in results:
            print("%-26s %10.1f %9.2f" % (name, value, value / bare))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
