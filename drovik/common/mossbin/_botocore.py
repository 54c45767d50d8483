"""boto3 sessions whose data files (service models, endpoints) are read from
the executable's stored files when the program carries them, since botocore
looks for them only on disk."""

import json
import os

BOTOCORE_DATA = "contrib/python/botocore/botocore/data"
BOTO3_DATA = "contrib/python/boto3/boto3/data"


def _resource():
    try:
        from library.python import resource
    except ImportError:
        return None
    return resource if resource.resfs_file_exists(BOTOCORE_DATA + "/endpoints.json") else None


class _StoredFileLoader(object):
    def __init__(self, resource):
        self.resource = resource

    def exists(self, file_path):
        return self.resource.resfs_file_exists(file_path + ".json")

    def load_file(self, file_path):
        data = self.resource.resfs_read(file_path + ".json")
        return None if data is None else json.loads(data.decode("utf-8"))


def _loader(resource):
    from botocore import loaders

    class StoredLoader(loaders.Loader):
        def _subdirs(self, path):
            names = set()
            for name in self.resource.resfs_files(path + "/"):
                rest = name[len(path) + 1:]
                if "/" in rest:
                    names.add(rest.split("/", 1)[0])
            return names

        def _potential_locations(self, name=None, must_exist=False, is_dir=False):
            for path in self.search_paths:
                full_path = path if name is None else path + "/" + name
                if not must_exist:
                    yield full_path
                elif is_dir and self.resource.resfs_files(full_path + "/"):
                    yield full_path
                elif not is_dir and self.resource.resfs_file_exists(full_path):
                    yield full_path

        def list_available_services(self, type_name):
            services = set()
            for path in self.search_paths:
                for service in self._subdirs(path):
                    if self.list_api_versions(service, type_name):
                        services.add(service)
            return sorted(services)

        def list_api_versions(self, service_name, type_name):
            versions = set()
            for path in self.search_paths:
                base = path + "/" + service_name
                for version in self._subdirs(base):
                    if self.file_loader.exists(os.path.join(base, version, type_name)):
                        versions.add(version)
            return sorted(versions)

    loader = StoredLoader(extra_search_paths=[BOTOCORE_DATA, BOTO3_DATA], file_loader=_StoredFileLoader(resource),
                          include_default_search_paths=False, include_default_extras=False)
    loader.resource = resource
    return loader


def session():
    import boto3
    import botocore.session

    core = botocore.session.get_session()
    resource = _resource()
    if resource is not None:
        core.register_component("data_loader", _loader(resource))
    return boto3.session.Session(botocore_session=core)
