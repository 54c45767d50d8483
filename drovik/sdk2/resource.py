"""Public bases of resource types and the attribute types of resources."""

from drovik.common.types.resource import RestartPolicy as _RestartPolicy
from drovik.common.types.task import ReleaseStatus as _ReleaseStatus
from drovik.sdk2 import parameters as _p
from drovik.sdk2.internal import resource as _internal
from drovik.sdk2.internal.parameters import Parameter as _Parameter
from drovik.sdk2.internal.resource import ResourceData  # noqa: F401

__all__ = ("Resource", "ServiceResource", "AbstractResource", "Attributes", "ResourceData")


def _one_of(values, value):
    if value is not None and value not in values:
        raise ValueError("Value must be one of {!r}".format(sorted(values)))
    return value


class Attributes(object):
    """The parameter types allowed for resource attributes."""

    class String(_p.String):
        default_value = None

    class Bool(_p.Bool):
        default_value = None

    class Integer(_p.Integer):
        default_value = None

    class Float(_p.Float):
        default_value = None

    class RestartPolicy(_Parameter):
        @classmethod
        def cast(cls, value):
            """None or a restart policy; anything else raises ValueError with the allowed values."""
            value = super(Attributes.RestartPolicy, cls).cast(value)
            return _one_of(set(_RestartPolicy), value)

    class Released(_Parameter):
        @classmethod
        def cast(cls, value):
            """None or a release status; anything else raises ValueError with the allowed values."""
            value = super(Attributes.Released, cls).cast(value)
            return _one_of(set(_ReleaseStatus), value)

    class MossbinPolicy(Released):
        pass

    class TTL(_Parameter):
        MAX_VALUE = 999

        @classmethod
        def cast(cls, value):
            """A time to live in days: "inf" (kept as float infinity) or a number in (0, 999], made whole; None
            stays None; anything else raises ValueError."""
            value = super(Attributes.TTL, cls).cast(value)
            if value is None:
                return None
            message = "Value should be either 'inf' or a positive number < {}".format(cls.MAX_VALUE + 1)
            try:
                number = float(value)
            except (TypeError, ValueError):
                raise ValueError(message)
            if number == float("inf"):
                return number
            if not 0 < number <= cls.MAX_VALUE:
                raise ValueError(message)
            return int(number)

        @classmethod
        def __encode__(cls, value):
            return "inf" if value == float("inf") else value

    TYPES = ()

    @classmethod
    def by_name(cls, name):
        """The attribute type whose class name is `name`; an unknown one raises TypeError."""
        for t in cls.TYPES:
            if t.__name__ == name:
                return t
        raise TypeError("Attribute type {!r} is not supported".format(name))


Attributes.TYPES = (Attributes.String, Attributes.Bool, Attributes.Integer, Attributes.Float, Attributes.RestartPolicy,
                    Attributes.Released, Attributes.TTL, Attributes.MossbinPolicy)


_restart_policy = Attributes.RestartPolicy("Restart policy", default=_RestartPolicy.RESET)
type.__setattr__(_restart_policy, "__static__", True)


class Resource(_internal.Resource):
    __abstract__ = True
    __default_attribute__ = Attributes.String

    restart_policy = _restart_policy
    ttl = Attributes.TTL("Time to live")
    released = Attributes.Released("Release type")
    backup_task = Attributes.String("Backup task")
    ttl_on_release = Attributes.TTL("TTL to set to resource after its release")
    mossbin = Attributes.String("Link to MOSSBIN")
    sync_upload_to_mossbin = Attributes.Bool("Upload to MOSSBIN synchronously")
    from_task = Attributes.Integer("From task")
    pack_tar = Attributes.Integer("Pack file or directory to tar (1 - tar, 2 - tgz)")


class ServiceResource(Resource):
    __abstract__ = True
    service = True


class AbstractResource(Resource):
    __abstract__ = True
