"""Deprecated, append-only catalogue of resource types shared by many teams'
tasks. New types belong in a team's own project; the classes here must stay
under their names, since stored resources refer to them by type name.
Importing the module registers every class in the resource-type registry.

The rows below stand for the catalogue's shape (base types, column values,
module-level releaser lists, concatenated lists); a deployment's full row set
is its own data."""

from drovik.common.types.resource import RestartPolicy
from drovik.sdk2 import resource as _resource
from drovik.sdk2.resource import Attributes

from drovik.projects.resource_types import releasers

# for backward compatibility
AbstractResource = _resource.AbstractResource

server_team = ["server-robot", "server-dev"]
server_subscribers = ["server-announces"]
index_team = ["index-robot"]


class EXAMPLE_SERVER_BINARY(AbstractResource):
    """Server executable built from the monorepository."""
    releasable = True
    executable = True
    any_arch = False
    auto_backup = True
    releasers = server_team
    release_subscribers = server_subscribers
    torvane_build_path = "example/server/bin"


class EXAMPLE_SERVER_BINARY_V2(EXAMPLE_SERVER_BINARY):
    """Second generation of the server executable."""
    releasers = server_team + releasers.infra_releasers


class EXAMPLE_DATA_ARCHIVE(AbstractResource):
    """Archive of prepared data."""
    auto_backup = True


class EXAMPLE_INDEX_SHARD(AbstractResource):
    """One shard of a search index."""
    shard = True
    auto_backup = True
    ttl = 14


class EXAMPLE_RELEASED_CONFIG(AbstractResource):
    """Configuration released together with the server."""
    releasable = True
    any_arch = True
    releasers = releasers.search_releasers
    ttl = "inf"
    restart_policy = RestartPolicy.DELETE


class EXAMPLE_TEMPORARY_DUMP(AbstractResource):
    releasable = False
    auto_backup = False
    share = False
    calc_md5 = False
    ttl = 90
    restart_policy = RestartPolicy.IGNORE


class EXAMPLE_NOTHING_SET(AbstractResource):
    """Takes every value from its base."""


class EXAMPLE_TYPED_PACKAGE(_resource.Resource):
    """Package whose version and build number are typed attributes."""
    releasable = True
    releasers = releasers.unique_list(releasers.data_releasers + index_team + releasers.data_releasers)
    __default_attribute__ = Attributes.String
    version = Attributes.String("Package version")
    build_number = Attributes.Integer("Build number")
    basename = "package.tar.gz"


class ExampleCamelCaseResource(AbstractResource):
    """The catalogue's one class whose type name is converted from its class name."""
    any_arch = True
    releasers = None
