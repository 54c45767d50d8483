"""Discovery of the task types: the task-code packages are imported (from the
program's resources or from a source tree) and each task type is recorded
with its module and revision."""

import collections
import importlib
import inspect
import logging
import os
import re
import subprocess
import sys
import traceback

from drovik.common import config as _config
from drovik.common.system import file_on_disk

logger = logging.getLogger(__name__)

DVTASK_SUFFIX = "_dvtask"
REGISTRY_RESOURCE_PREFIX = "DROVIK_TASK_REGISTRY."
TaskTypeLocation = collections.namedtuple("TaskType", ("package", "cls", "revision"))
TYPES = {}
TEST_TASK_MODULES = ()
_MODULE_NAME_RE = re.compile(r"^[a-zA-Z][_a-zA-Z0-9]*$")
_tasks_dir = []


def _inside_binary():
    return bool(getattr(sys, "is_standalone_binary", False))


def tasks_dir():
    if not _tasks_dir:
        try:
            import projects
        except ImportError:
            projects = None
        # a package served from the executable has no directory of its own
        here = file_on_disk(getattr(projects, "__file__", None))
        _tasks_dir.append(os.path.dirname(os.path.dirname(here)) if here else _config.Registry().client.tasks.code_dir)
    return _tasks_dir[0]


def py3_sources_binary_path():
    return _config.Registry().common.py3_sources_binary or None


def py3_modules(root_dir, py3_modules_parser):
    if not py3_modules_parser:
        return set()
    try:
        out = subprocess.check_output([py3_modules_parser, "-r", root_dir]).decode("utf-8")
    except Exception:
        logger.exception("Can't find py3 modules.")
        return set()
    return {name.strip() for name in out.split(",") if name.strip()}


def get_packages(root_dir, py3_modules_parser=None):
    from drovik.common.types.misc import Installation
    if py3_modules_parser is None and not _inside_binary() and \
            _config.Registry().common.installation == Installation.LOCAL:
        py3_modules_parser = py3_sources_binary_path()
    skip = py3_modules(root_dir, py3_modules_parser)
    top = ("drovik", "projects") if _inside_binary() else ("projects",)
    packages = []
    for current, dirs, files in os.walk(root_dir):
        dirs.sort()
        rel = os.path.relpath(current, root_dir)
        if rel == ".":
            continue
        parts = rel.split(os.sep)
        if not all(_MODULE_NAME_RE.match(p) for p in parts):
            dirs[:] = []
            continue
        if tuple(parts[:len(top)]) != top[:len(parts)]:
            dirs[:] = []
            continue
        levels = [os.path.join(root_dir, *parts[:i + 1]) for i in range(len(parts))]
        if not all(os.path.isfile(os.path.join(level, "__init__.py")) for level in levels):
            continue
        if len(parts) < len(top):
            continue
        name = ".".join(parts)
        if any(name == s or name.startswith(s + ".") for s in skip):
            continue
        packages.append(name)
    return packages


def _task_base():
    try:
        from drovik.sdk2.internal import task as task_module
    except ImportError:
        return None, {}
    return task_module.Task, task_module.TaskMeta.__registry__


def load_task_classes(module):
    if isinstance(module, str):
        module = importlib.import_module(module)
    base, registry = _task_base()
    classes = []
    dunder = getattr(module, "__Task__", None)
    if inspect.isclass(dunder) and getattr(dunder, "type", None):
        classes.append(dunder)
    if base is not None:
        for name, value in vars(module).items():
            if inspect.isclass(value) and issubclass(value, base) and value is not base and \
                    value.__module__ == module.__name__ and registry.get(str(value)) is value and \
                    value not in classes:
                classes.append(value)
    return classes


def _revision(module):
    here = file_on_disk(getattr(module, "__file__", None))
    if here is None:
        return None
    path = os.path.join(os.path.dirname(here), ".revision")
    try:
        with open(path) as f:
            return int(f.readline().strip())
    except (IOError, OSError, ValueError):
        return None


def _resource_modules():
    try:
        import __res
        from library.python import resource
    except ImportError:
        return []
    names = set()
    for name in getattr(__res, "importer", None) and __res.importer.memory or ():
        name = name[:-len(".__init__")] if name.endswith(".__init__") else name
        if name.startswith(("projects.", "drovik.projects.")) or name.endswith(DVTASK_SUFFIX):
            names.add(name)
    for key, value in resource.iteritems(REGISTRY_RESOURCE_PREFIX):
        names.add(value.decode("utf-8") if isinstance(value, bytes) else value)
    return sorted(names)


def _import(name, raise_exceptions, import_wrapper):
    try:
        return import_wrapper(name)
    except Exception as ex:
        logger.error("Module {!r} import FAILURE\n{}".format(name, traceback.format_exc()))
        if raise_exceptions:
            raise type(ex)("Exception during \"{}\" import: {}".format(name, ex))
        return None


# The optional checker of new task types written for the legacy SDK: a callable
# of a task class that is true for a class to be left out of the registry.
new_legacy_task_checker = None


def load_project_types(raise_exceptions=False, reuse=False, force_from_fs=False,
                       import_wrapper=importlib.import_module, py3_modules_parser=None):
    from_fs = force_from_fs or not _inside_binary()
    logger.info("Trying to load tasks code from {}".format("file system" if from_fs else "resources"))
    projects = None
    try:
        import projects
    except ImportError:
        if from_fs:
            logger.error("Cannot import projects")
            if raise_exceptions:
                raise
            return None
    registry = getattr(projects, "TYPES", None) if projects is not None else TYPES
    if registry is None:
        registry = projects.TYPES = {}
    if reuse and registry:
        return registry
    from drovik.common.types.misc import Installation
    if from_fs:
        if _config.Registry().common.installation == Installation.TEST:
            names = list(TEST_TASK_MODULES)
        else:
            names = get_packages(tasks_dir(), py3_modules_parser)
    else:
        names = _resource_modules()
    modules = [m for m in (_import(n, raise_exceptions, import_wrapper) for n in names) if m is not None]
    registry.clear()
    dunder_types = {}
    black_list = set()
    for module in modules:
        revision = _revision(module)
        dunder = getattr(module, "__Task__", None)
        for cls in load_task_classes(module):
            if cls.__module__ == module.__name__ or cls is dunder:
                if new_legacy_task_checker is not None and new_legacy_task_checker(cls):
                    black_list.add(str(cls.type))
                    continue
                registry[str(cls.type)] = TaskTypeLocation(module.__name__, cls, revision)
                if cls is dunder:
                    dunder_types[str(cls.type)] = cls
    logger.info("Projects code r%s loaded. Modules inspected: %d", current_projects_revision(), len(modules))
    if black_list:
        logger.warning("Blacklisted task types: %s", ", ".join(sorted(black_list)))
    if from_fs and projects is not None:
        projects.BLACK_LIST = black_list
        projects.DUNDER_TYPES = dunder_types
    return registry


def current_projects_revision():
    try:
        import projects
        return str(projects.__revision__)
    except Exception as ex:
        logger.error("Cannot get tasks version: %s", ex)
        return "cannot get tasks version"


def task_type_relative_path(typename):
    location = (load_project_types(reuse=True) or {}).get(typename)
    if location is None:
        return None
    module = sys.modules.get(location.package) or importlib.import_module(location.package)
    path = getattr(module, "__file__", None)
    if not path:
        return None
    if path.endswith(".pyc"):
        path = path[:-1]
    import projects
    base = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(projects.__file__))))
    return os.path.relpath(os.path.abspath(path), base)
