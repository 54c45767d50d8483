# Body of the built-in module sitecustomize: points the standard
# package-metadata search (importlib.metadata) at the distributions whose
# metadata is stored among the executable's resources, and lets the resource
# reader of __res count as an importlib.abc.ResourceReader.
#
# The module's native part runs this code once per process, when site imports
# sitecustomize during the interpreter's initialisation.

import re
import sys

import __res

# Inside the class bodies below the name __res would be mangled.
_res = __res

from importlib.abc import ResourceReader
from importlib.metadata import Distribution, DistributionFinder, PackageNotFoundError, Prepared

ResourceReader.register(__res._ResfsResourceReader)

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


# Hook into the standard search: PathFinder.find_distributions asks
# importlib.metadata.MetadataPathFinder at every call.
import importlib.metadata
importlib.metadata.MetadataPathFinder = TorvaneMetadataFinder
