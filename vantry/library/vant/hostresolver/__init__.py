"""Host expressions resolved to hosts, instances, shards and slots."""

__all__ = ["Resolver", "CloudResolver"]


def __getattr__(name):
    # The resolvers bring in every source client: loaded when first asked for.
    if name == "Resolver":
        from library.vant.hostresolver.resolver import Resolver
        return Resolver
    if name == "CloudResolver":
        from library.vant.hostresolver.cloudresolver import CloudResolver
        return CloudResolver
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
