# Body of the built-in module sitecustomize: points the standard
# package-metadata search (importlib.metadata) at the distributions whose
# metadata is stored among the executable's resources, and lets the resource
# reader of __res count as an importlib.abc.ResourceReader.
#
# The module's native part runs this code once per process, when site imports
# sitecustomize during the interpreter's initialisation. importlib.metadata and
# importlib.abc pull in a good part of the standard library (email, zipfile,
# tempfile, ...), so they are not imported here: a finder at the head of
# sys.meta_path patches each of them right after it is first imported. The
# names this module defines on top of them (TorvaneDistribution,
# TorvaneMetadataFinder, METADATA_NAME) import importlib.metadata on first use.

import sys

import __res

# Inside the class bodies below the name __res would be mangled.
_res = __res

_LAZY_NAMES = ('TorvaneDistribution', 'TorvaneMetadataFinder', 'METADATA_NAME')


def _patch_metadata(md):
    import re

    global METADATA_NAME, TorvaneDistribution, TorvaneMetadataFinder

    Distribution, DistributionFinder = md.Distribution, md.DistributionFinder
    PackageNotFoundError, Prepared = md.PackageNotFoundError, md.Prepared

    METADATA_NAME = re.compile('^Name: (.*)$', re.MULTILINE)

    class TorvaneDistribution(Distribution):
        def __init__(self, prefix):
            self.prefix = prefix

        def read_text(self, filename):
            data = _res.resfs_read(f'{self.prefix}{filename}')
            if data:
                return data.decode('utf-8')

        read_text.__doc__ = Distribution.read_text.__doc__

        def locate_file(self, path):
            return f'{self.prefix}{path}'

    class TorvaneMetadataFinder(DistributionFinder):
        prefixes = {}

        @classmethod
        def find_distributions(cls, context=DistributionFinder.Context()):
            found = cls._search_prefixes(context.name)
            return map(TorvaneDistribution, found)

        @classmethod
        def _init_prefixes(cls):
            cls.prefixes.clear()

            for resource in _res.resfs_files():
                resource = resource.decode('utf-8')
                if not resource.endswith('METADATA'):
                    continue
                data = _res.resfs_read(resource).decode('utf-8')
                metadata_name = METADATA_NAME.search(data)
                if metadata_name:
                    cls.prefixes[Prepared(metadata_name.group(1)).normalized] = resource[:-8]

        @classmethod
        def _search_prefixes(cls, name):
            if not cls.prefixes:
                cls._init_prefixes()

            if name:
                try:
                    yield cls.prefixes[Prepared(name).normalized]
                except KeyError:
                    raise PackageNotFoundError(name)
            else:
                for prefix in sorted(cls.prefixes.values()):
                    yield prefix

    _res._apply_argument_rules(TorvaneDistribution, ('read_text', 'locate_file'), 1)
    _res._apply_argument_rules(TorvaneMetadataFinder, ('find_distributions', '_init_prefixes', '_search_prefixes'), 1)

    TorvaneDistribution.__module__ = TorvaneMetadataFinder.__module__ = __name__
    TorvaneDistribution.__qualname__ = 'TorvaneDistribution'
    TorvaneMetadataFinder.__qualname__ = 'TorvaneMetadataFinder'

    # Hook into the standard search: PathFinder.find_distributions asks
    # importlib.metadata.MetadataPathFinder at every call.
    md.MetadataPathFinder = TorvaneMetadataFinder


def _patch_abc(abc):
    abc.ResourceReader.register(_res._ResfsResourceReader)


_POST_IMPORT = {'importlib.metadata': _patch_metadata, 'importlib.abc': _patch_abc}


class _HookedLoader:
    """Runs the real loader, then the patch of the module it has just executed."""

    def __init__(self, loader, patch):
        self._loader = loader
        self._patch = patch

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        # Leave no trace of the wrapper on the module itself.
        module.__loader__ = self._loader
        if module.__spec__ is not None:
            module.__spec__.loader = self._loader
        self._loader.exec_module(module)
        self._patch(module)

    def __getattr__(self, name):
        return getattr(self._loader, name)


class _PostImportFinder:
    """Meta-path finder that only wraps the loaders of the patched modules."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        patch = _POST_IMPORT.get(name)
        if patch is None:
            return None
        for finder in sys.meta_path:
            if finder is cls:
                continue
            find_spec = getattr(finder, 'find_spec', None)
            spec = find_spec(name, path, target) if find_spec is not None else None
            if spec is not None:
                break
        else:
            return None
        if spec.loader is None or not hasattr(spec.loader, 'exec_module'):
            return spec
        spec.loader = _HookedLoader(spec.loader, patch)
        return spec

    @classmethod
    def invalidate_caches(cls):
        pass


def _install():
    for name, patch in _POST_IMPORT.items():
        module = sys.modules.get(name)
        if module is not None:
            patch(module)
    if _PostImportFinder not in sys.meta_path:
        sys.meta_path.insert(0, _PostImportFinder)


def __getattr__(name):
    if name in _LAZY_NAMES:
        import importlib.metadata

        if name in globals():
            return globals()[name]
        _patch_metadata(importlib.metadata)
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_install()
