"""The test-environment object: where the trees are, test parameters, the run
context, binaries and the metrics of the current test.

Built once per run by the runner plugin (and, plainly, while conftests load);
used from the interpreter's main thread.
"""

import json
import logging
import os
import sys

from . import external
from .tools import to_str

logger = logging.getLogger(__name__)

TESTING_OUT_DIR_NAME = "testing_out_stuff"


class RunMode(object):
    Run = "run"
    List = "list"


class TestMisconfigurationException(Exception):
    pass


class Vq(object):
    def __init__(
        self,
        mode=None,
        source_root=None,
        build_root=None,
        dep_roots=None,
        output_dir=None,
        test_params=None,
        context=None,
        python_path=None,
        valgrind_path=None,
        gdb_path=None,
        data_root=None,
    ):
        context_file_path = os.environ.get("VQ_TEST_CONTEXT_FILE")
        if context_file_path:
            with open(context_file_path, "r") as afile:
                test_context = json.load(afile)
            context_runtime = test_context["runtime"]
            context_internal = test_context.get("internal", {})
            context_build = test_context.get("build", {})
            context_resources = test_context.get("resources", {})
        else:
            context_runtime = {}
            context_internal = {}
            context_build = {}
            context_resources = {}

        self._mode = mode
        self._build_root = to_str(context_runtime.get("build_root", "")) or build_root
        self._source_root = to_str(context_runtime.get("source_root", "")) or source_root or self._detect_source_root()
        self._output_dir = to_str(context_runtime.get("output_path", "")) or output_dir or self._detect_output_root()

        if not self._output_dir:
            raise TestMisconfigurationException("Run vq make -t before running test binary")
        if not self._source_root:
            logger.warning("Source root was not set neither determined, use --source-root to set it explicitly")
        if not self._build_root:
            if self._source_root:
                self._build_root = self._source_root
            else:
                logger.warning("Build root was not set neither determined, use --build-root to set it explicitly")

        if data_root:
            self._data_root = data_root
        elif self._source_root:
            self._data_root = os.path.abspath(os.path.join(self._source_root, "..", "torvane_tests_data"))
        else:
            self._data_root = None

        self._dep_roots = dep_roots
        self._python_path = to_str(context_runtime.get("python_bin", "")) or python_path
        self._valgrind_path = valgrind_path
        self._gdb_path = to_str(context_runtime.get("gdb_bin", "")) or gdb_path
        self._test_item_node_id = None
        self._test_params = {}
        self._context = {}
        self._env_file = context_internal.get("env_file")

        ram_drive_path = context_runtime.get("ram_drive_path")
        if ram_drive_path:
            self._test_params["ram_drive_path"] = ram_drive_path
        if test_params:
            for param in test_params:
                key, _, value = param.partition("=")
                self._test_params[key] = value
        self._test_params.update(context_runtime.get("test_params", {}))

        self._context["project_path"] = context_runtime.get("project_path")
        self._context["modulo"] = context_runtime.get("split_count", 1)
        self._context["modulo_index"] = context_runtime.get("split_index", 0)
        self._context["work_path"] = context_runtime.get("work_path")
        self._context["test_tool_path"] = context_runtime.get("test_tool_path")
        self._context["test_output_ram_drive_path"] = context_runtime.get("test_output_ram_drive_path")
        self._context["vq_global_resources"] = context_resources.get("global")
        self._context["sanitize"] = context_build.get("sanitizer")
        self._context["vq_trace_path"] = context_internal.get("trace_file")
        if context:
            self._context.update(context)

    @property
    def source_root(self):
        return self._source_root

    @property
    def data_root(self):
        return self._data_root

    @property
    def build_root(self):
        return self._build_root

    @property
    def dep_roots(self):
        return self._dep_roots

    @property
    def output_dir(self):
        return self._output_dir

    @property
    def python_path(self):
        return self._python_path or sys.executable

    @property
    def valgrind_path(self):
        if not self._valgrind_path:
            raise ValueError("path to valgrind was not pass correctly, use --valgrind-path to fix it")
        return self._valgrind_path

    @property
    def gdb_path(self):
        return self._gdb_path

    @property
    def env_file(self):
        return self._env_file

    @property
    def pytest_config(self):
        if not hasattr(self, "_pytest_config"):
            from library.python.pytest.plugins import vq

            self._pytest_config = vq.pytest_config
        return self._pytest_config

    def get_binary(self, *path):
        assert self._build_root, "Build root was not set neither determined, use --build-root to set it explicitly"
        path = list(path)
        if os.name == "nt":
            if not path[-1].endswith(".exe"):
                path[-1] += ".exe"

        target_dirs = [self.build_root]
        # PATH is split at ":" whatever the platform's separator.
        target_dirs.extend(os.environ.get("PATH", "").split(":"))

        for target_dir in target_dirs:
            if not target_dir:
                continue
            binary_path = os.path.join(target_dir, *path)
            if os.path.exists(binary_path):
                logger.debug("Binary was found by %s", binary_path)
                return binary_path

        error_message = "Cannot find binary '{binary}': make sure it was added in the DEPENDS section".format(binary=path)
        logger.debug(error_message)
        if self._mode == RunMode.Run:
            raise TestMisconfigurationException(error_message)
        return None

    def file(self, path, diff_tool=None, local=False, diff_file_name=None, diff_tool_timeout=None):
        return external.ExternalDataInfo.serialize_file(
            path,
            diff_tool=diff_tool,
            local=local,
            diff_file_name=diff_file_name,
            diff_tool_timeout=diff_tool_timeout,
        )

    def get_param(self, key, default=None):
        return self._test_params.get(key, default)

    def get_param_dict_copy(self):
        return dict(self._test_params)

    def get_context(self, key):
        return self._context.get(key)

    def _detect_source_root(self):
        root = None
        try:
            import library.python.find_root

            root = library.python.find_root.detect_root(os.getcwd())
            if not root:
                # A kept test working directory holds environment/torvane.
                def is_root(path):
                    return os.path.exists(os.path.join(path, "environment", "torvane"))

                root = library.python.find_root.detect_root(os.getcwd(), is_root)
        except ImportError:
            logger.warning("Unable to import library.python.find_root")
        return root

    def _detect_output_root(self):
        cwd = os.getcwd()
        # Run from the test's working directory.
        if os.path.exists(os.path.join(cwd, TESTING_OUT_DIR_NAME)):
            return os.path.join(cwd, TESTING_OUT_DIR_NAME)
        # Run from the directory that holds the test's results.
        py3test_dir = os.path.join(cwd, "test-results", "py3test")
        output_dir = os.path.join(py3test_dir, TESTING_OUT_DIR_NAME)
        if os.path.exists(output_dir):
            return output_dir
        if os.path.exists(py3test_dir):
            os.makedirs(output_dir, exist_ok=True)
            return output_dir
        return None

    def set_test_item_node_id(self, node_id):
        self._test_item_node_id = node_id

    def get_test_item_node_id(self):
        assert self._test_item_node_id
        return self._test_item_node_id

    def set_metric_value(self, name, val):
        node_id = self.get_test_item_node_id()
        if node_id not in self.pytest_config.test_metrics:
            self.pytest_config.test_metrics[node_id] = {}
        self.pytest_config.test_metrics[node_id][name] = val

    def get_metric_value(self, name, default=None):
        res = self.pytest_config.test_metrics.get(self.get_test_item_node_id(), {}).get(name)
        if res is None:
            return default
        return res
