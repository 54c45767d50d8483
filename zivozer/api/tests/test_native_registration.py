"""The schema files the program holds natively are in the Python protobuf module's pool
from its first import on, before any of their Python modules is imported: the program
registers them when the module loads, not before main."""

import os
import subprocess
import sys

CHECK = """
import sys
from google.protobuf import descriptor_pool
from google.protobuf.internal import api_implementation
pool = descriptor_pool.Default()
print(api_implementation.Type(), pool.FindFileByName("zivozer/api/spy.proto").name,
      pool.FindMessageTypeByName("zivozer.JobResult").full_name,
      any(name.startswith("zivozer") for name in sys.modules))
"""


def test_native_files_are_in_the_pool_before_their_modules_are_imported():
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    out = subprocess.run([sys.executable, "-c", CHECK], env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
    assert out.split() == ["cpp", "zivozer/api/spy.proto", "zivozer.JobResult", "False"]


OWN_FILES = """
import sys
from google.protobuf import descriptor_pool
pool = descriptor_pool.Default()
print([pool.FindFileByName(name).name for name in sys.argv[1:]])
print(sorted(name for name in sys.modules if name.endswith("_pb2")))
"""


def test_protobufs_own_files_are_in_the_pool_before_their_modules_are_imported():
    # They are the program's (with the native classes of the well-known types): the
    # Python module takes them from the generated pool instead of building its own.
    names = ["google/protobuf/%s.proto" % name for name in (
        "any", "api", "descriptor", "duration", "empty", "field_mask", "source_context", "struct", "timestamp",
        "type", "wrappers")]
    env = dict(os.environ, K_PYTHON_ENTRY_POINT=":main")
    out = subprocess.run([sys.executable, "-c", OWN_FILES] + names, env=env, check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    assert out.splitlines() == [str(names), "[]"]
