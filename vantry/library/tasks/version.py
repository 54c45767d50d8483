"""The version task: the suite's installation record, read from the ".info"
file three levels above the running interpreter."""

import os
import sys

import yaml

__all__ = ["VersionRunner"]


class _Path(object):
    def __init__(self, strpath):
        self.strpath = strpath


class _Loader(yaml.SafeLoader):
    pass


def _path(loader, suffix, node):
    if suffix.rsplit(".", 1)[-1] != "Path" or not isinstance(node, yaml.MappingNode):
        raise yaml.constructor.ConstructorError(None, None, "unexpected object {0!r}".format(suffix),
                                                node.start_mark)
    return loader.construct_mapping(node, deep=True).get("strpath")


_Loader.add_multi_constructor("tag:yaml.org,2002:python/object:", _path)
_Loader.add_multi_constructor("!!python/object:", _path)


class VersionRunner(object):
    def run(self):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(sys.executable))))
        with open(os.path.join(root, ".info")) as f:
            return yaml.load(f, Loader=_Loader)

    __call__ = run
