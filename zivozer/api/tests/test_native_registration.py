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
