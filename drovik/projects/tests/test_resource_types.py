"""drovik.projects.resource_types: the catalogue registers its types through the SDK's mechanism."""

import importlib

import pytest

from drovik.common import errors
from drovik.sdk2 import resource as sdk_resource
from drovik.sdk2.internal.resource import ResourceMeta


def test_catalogue_registers_its_types():
    catalogue = importlib.import_module("drovik.projects.resource_types")
    assert importlib.import_module("drovik.projects.resource_types") is catalogue      # imported once
    for name in ("EXAMPLE_SERVER_BINARY", "EXAMPLE_SERVER_BINARY_V2", "EXAMPLE_INDEX_SHARD",
                 "EXAMPLE_CAMEL_CASE_RESOURCE"):
        assert ResourceMeta.__registry__[name].__module__ == catalogue.__name__
    assert catalogue.AbstractResource is sdk_resource.AbstractResource
    v2 = catalogue.EXAMPLE_SERVER_BINARY_V2
    assert v2.executable and not v2.any_arch and v2.auto_backup                  # inherited
    assert v2.releasers == ["server-robot", "server-dev", "infra-robot", "infra-duty"]
    assert catalogue.EXAMPLE_INDEX_SHARD.ttl == 14 and catalogue.EXAMPLE_TEMPORARY_DUMP.ttl == 90
    assert catalogue.EXAMPLE_RELEASED_CONFIG.ttl == float("inf")
    assert catalogue.EXAMPLE_SERVER_BINARY.torvane_build_path == "example/server/bin"
    assert sorted(catalogue.EXAMPLE_TYPED_PACKAGE.releasers) == ["data-robot", "index-robot"]


def test_a_second_definition_of_a_catalogue_type_fails():
    importlib.import_module("drovik.projects.resource_types")
    with pytest.raises(errors.ResourceDuplicationError, match="EXAMPLE_INDEX_SHARD duplicated"):
        class EXAMPLE_INDEX_SHARD(sdk_resource.AbstractResource):
            pass
