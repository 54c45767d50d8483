"""The pickling frameworks that carry a job's callable to the job: "dill" (the
default), "cloudpickle" and the standard "pickle". Both sides of a job must use
the same framework and protocol."""

import importlib

from zr.common import ZrError

_FRAMEWORKS = {
    "dill": ["zr.packages.dill", "dill"],
    "cloudpickle": ["zr.packages.cloudpickle", "cloudpickle"],
    "pickle": ["zr.packages.six.moves.cPickle", "pickle"],
}

# Both sides of a job agree on this protocol when the framework is dill.
DILL_PROTOCOL = 3


def import_framework_module(framework):
    """The module of the pickling framework ("pickle", "dill", "cloudpickle"): the last of its candidate
    modules that imports, so an installed one wins over the bundled copy (dill set to the jobs' protocol).
    An unknown framework raises ZrError, a missing module RuntimeError."""
    if framework not in _FRAMEWORKS:
        raise ZrError(
            "Cannot find pickling framework {0}. Available frameworks: {1}.".format(framework, list(_FRAMEWORKS))
        )
    module = None
    for name in _FRAMEWORKS[framework]:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
    if module is None:
        raise RuntimeError("Failed to find module for framework '{}', tried modules {}".format(framework, _FRAMEWORKS[framework]))
    if framework == "dill":
        module.settings["protocol"] = DILL_PROTOCOL
    return module


class _Framework(object):
    def __init__(self, framework):
        self.framework_module = import_framework_module(framework)

    def __getattr__(self, name):
        return getattr(self.framework_module, name)


class Pickler(_Framework):
    def dump(self, obj, file, *args, **kwargs):
        return self.framework_module.dump(obj, file, *args, **kwargs)

    def dumps(self, obj, *args, **kwargs):
        return self.framework_module.dumps(obj, *args, **kwargs)


class Unpickler(_Framework):
    def load(self, file, *args, **kwargs):
        return self.framework_module.load(file, *args, **kwargs)

    def loads(self, data, *args, **kwargs):
        return self.framework_module.loads(data, *args, **kwargs)
