"""Where tests find their trees, binaries, tools and parameters.

The runner plugin (or the conftest loader) hands over a configuration whose
attribute `vq` is the test-environment object; every helper here reads it.
"""

import errno
import functools
import json
import os
import threading

_lock = threading.Lock()
_config = None


class _VqConfig(object):
    """The minimal configuration: just the test-environment object."""

    def __init__(self, vq):
        self.vq = vq


def _set_vq_config(config=None, vq=None):
    global _config
    if config is not None:
        _config = config
    elif vq is not None:
        _config = _VqConfig(vq)


def _get_vq_config():
    if _config is not None:
        return _config
    try:
        import pytest

        return pytest.config
    except (ImportError, AttributeError):
        raise NotImplementedError("vqtest.common.* is only available from the testing runtime")


def _get_vq_plugin_instance():
    return _get_vq_config().vq


def _norm_path(path):
    if path is None:
        return None
    assert isinstance(path, str)
    if "\\" in path:
        raise AssertionError("path {} contains Windows seprators \\ - replace them with '/'".format(path))
    return os.path.normpath(path)


def _join_path(main_path, path):
    if not path:
        return main_path
    return os.path.join(main_path, _norm_path(path))


def not_test(func):
    """Wraps a function so that pytest does not collect it as a test."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    setattr(wrapper, "__test__", False)
    return wrapper


def source_path(path=None):
    """Path inside the source tree: `path` is repository-relative."""
    return _join_path(_get_vq_plugin_instance().source_root, path)


def build_path(path=None):
    """Path inside the build tree."""
    return _join_path(_get_vq_plugin_instance().build_root, path)


def data_path(path=None):
    """Path inside the test-data tree."""
    return _join_path(_get_vq_plugin_instance().data_root, path)


def output_path(path=None):
    """Path inside the test output directory."""
    return _join_path(_get_vq_plugin_instance().output_dir, path)


def binary_path(path=None):
    """Path of a built binary, by its path in the build tree."""
    return _get_vq_plugin_instance().get_binary(_norm_path(path))


def work_path(path=None):
    """Path inside the test's working directory."""
    base = os.environ.get("TEST_WORK_PATH") or _get_vq_plugin_instance().get_context("work_path") or os.getcwd()
    return _join_path(base, path)


def ram_drive_path(path=None):
    """Path on the RAM drive, or None when there is none."""
    base = os.environ.get("VQ_TEST_RAM_DRIVE_PATH") or get_param("ram_drive_path")
    if not base:
        return None
    return _join_path(base, path)


def output_ram_drive_path(path=None):
    """Path in the output directory on the RAM drive, or None."""
    base = os.environ.get("VQ_TEST_OUTPUT_RAM_DRIVE_PATH") or _get_vq_plugin_instance().get_context(
        "test_output_ram_drive_path"
    )
    if not base:
        return None
    return _join_path(base, path)


@not_test
def test_output_path(path=None):
    """Path in the current test's own output directory (created on demand)."""
    test_log_path = _get_vq_config().current_test_log_path
    test_out_dir, _ = os.path.splitext(test_log_path)
    try:
        os.makedirs(test_out_dir)
    except OSError as e:
        if e.errno != errno.EEXIST:
            raise
    return _join_path(test_out_dir, path)


def project_path(path=None):
    """Path in the build tree under the test project's directory."""
    return _join_path(os.path.join(build_path(), context.project_path), path)


@not_test
def test_source_path(path=None):
    """Path in the source tree under the test project's directory."""
    return _join_path(os.path.join(source_path(), context.project_path), path)


def get_zr_hdd_path(path=None):
    base = os.environ.get("HDD_PATH")
    if not base:
        return None
    return _join_path(base, path)


def python_path():
    """Interpreter for child scripts."""
    return _get_vq_plugin_instance().python_path


def valgrind_path():
    return _get_vq_plugin_instance().valgrind_path


def gdb_path():
    return _get_vq_plugin_instance().gdb_path


def c_compiler_path():
    return os.environ.get("VQ_CC")


def cxx_compiler_path():
    return os.environ.get("VQ_CXX")


_JDK_VERSIONS = (8, 10, 11, 12, 13, 14, 15, 16, 17)
_java_home = []


def _extract_jdk(tar_paths, jdk_dir):
    """Unpacks downloaded JDK tarballs into jdk_dir as the build's tool tarballs are unpacked
    (drovik's extract_tar): a JDK's links are made as their text says, also those that lead outside (a JDK laid
    out as Debian's leads to its settings in /etc, the CA store and the documentation), and nothing is written,
    removed or re-moded outside jdk_dir nor through a link; a member that would reach outside is refused
    (tarfile.TarError names it; then jdk_dir is left as it was).

    jdk_dir may hold what the build laid there, the tarballs themselves, maybe as links to where it keeps
    them: the tarballs are unpacked into a new directory inside it first, then each of their top-level
    entries is moved into jdk_dir, replacing what had its name. The rest of jdk_dir is left alone; a link of
    theirs whose text names a part of it would lead where that part does, and is refused."""
    import shutil
    import tarfile
    import tempfile
    from library.python.archive import extract_tar_safely, open_tar

    os.makedirs(jdk_dir, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".unpacking.", dir=jdk_dir)
    try:
        for tar_path in tar_paths:
            with open_tar(tar_path) as tf:
                extract_tar_safely(tf, staging, keep_outward_links=True)
        unpacked = os.listdir(staging)
        kept = set(os.listdir(jdk_dir)) - set(unpacked) - {os.path.basename(staging)}
        for root, dirs, files in os.walk(staging):
            for name in dirs + files:
                link = os.path.join(root, name)
                if os.path.islink(link):
                    named = kept.intersection(os.readlink(link).split("/"))
                    if named:
                        raise tarfile.TarError("Link {!r} names {!r}, which the archive did not make".format(
                            os.path.relpath(link, staging), min(named)))
        for name in unpacked:
            target = os.path.join(jdk_dir, name)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            elif os.path.lexists(target):
                os.unlink(target)
            os.rename(os.path.join(staging, name), target)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def java_home():
    """Home of a JDK extracted from the build's jdk directory (once per process)."""
    if _java_home:
        return _java_home[0]
    for version in _JDK_VERSIONS:
        jdk_tar_path = build_path("jdk/jdk{}.tar".format(version))
        if os.path.exists(jdk_tar_path):
            jdk_dir = build_path("jdk4test")
            _extract_jdk([jdk_tar_path], jdk_dir)
            assert os.path.exists(os.path.join(jdk_dir, "bin", "java"))
            _java_home.append(jdk_dir)
            return jdk_dir
    raise Exception("Cannot find jdk - make sure 'jdk' is added to the DEPENDS section and exists for the current platform")


def java_bin():
    return os.path.join(java_home(), "bin", "java")


def java_path():
    """Deprecated: bin/java of the built contrib/tools/jdk, or an empty text."""
    jdk_dir = build_path("contrib/tools/jdk")
    for name in ("bin/java", "bin/java.exe"):
        candidate = os.path.join(jdk_dir, name)
        if os.path.exists(candidate):
            return candidate
    if os.path.isdir(jdk_dir):
        tars = [os.path.join(jdk_dir, entry) for entry in os.listdir(jdk_dir) if entry.endswith(".tar")]
        if tars:
            _extract_jdk(tars, jdk_dir)
        for name in ("bin/java", "bin/java.exe"):
            candidate = os.path.join(jdk_dir, name)
            if os.path.exists(candidate):
                return candidate
    return ""


def get_param_dict_copy():
    """A copy of the test parameters."""
    return _get_vq_plugin_instance().get_param_dict_copy()


def get_param(key, default=None):
    """A test parameter (--test-param key=value)."""
    return _get_vq_plugin_instance().get_param(key, default)


def global_resources():
    try:
        if "VQ_GLOBAL_RESOURCES" in os.environ:
            return json.loads(os.environ.get("VQ_GLOBAL_RESOURCES"))
    except (TypeError, ValueError):
        return {}
    return _get_vq_plugin_instance().get_context("vq_global_resources") or {}


def _register_core(name, binary_path, core_path, bt_path, pbt_path):
    config = _get_vq_config()

    with _lock:
        if not hasattr(config, "test_cores_count"):
            config.test_cores_count = 0
        config.test_cores_count += 1
        count_str = "" if config.test_cores_count == 1 else str(config.test_cores_count)

    log_entry = config.test_logs[config.current_item_nodeid]
    if binary_path:
        log_entry["{} binary{}".format(name, count_str)] = binary_path
    if core_path:
        log_entry["{} core{}".format(name, count_str)] = core_path
    if bt_path:
        log_entry["{} backtrace{}".format(name, count_str)] = bt_path
    if pbt_path:
        log_entry["{} backtrace html{}".format(name, count_str)] = pbt_path


class Context(object):
    """Read-only view of the run's context."""

    @property
    def build_type(self):
        return _get_vq_plugin_instance().get_context("build_type")

    @property
    def project_path(self):
        return _get_vq_plugin_instance().get_context("project_path")

    @property
    def test_stderr(self):
        return _get_vq_plugin_instance().get_context("test_stderr")

    @property
    def test_debug(self):
        return _get_vq_plugin_instance().get_context("test_debug")

    @property
    def test_traceback(self):
        return _get_vq_plugin_instance().get_context("test_traceback")

    @property
    def test_name(self):
        return _get_vq_config().current_test_name

    @property
    def sanitize(self):
        """None, "address", "memory", "thread" or "undefined"."""
        return _get_vq_plugin_instance().get_context("sanitize")

    @property
    def flags(self):
        _flags = _get_vq_plugin_instance().get_context("flags")
        if _flags:
            _flags_dict = dict()
            for f in _flags:
                key, value = f.split("=", 1) if "=" in f else (f, "")
                _flags_dict[key] = value
            return _flags_dict
        return dict()

    @property
    def test_tool_path(self):
        return _get_vq_plugin_instance().get_context("test_tool_path")

    def get_context_key(self, key):
        return _get_vq_plugin_instance().get_context(key)


context = Context()
