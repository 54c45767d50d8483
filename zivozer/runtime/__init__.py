"""Python side of the zivozer dispatcher.

The native wrapper of every registered implementation calls execute_helper,
get_zivozer_name and get_init_description with the implementation's class path
and serialized protobuf bytes, and takes bytes back. Python code runs jobs
through the native dispatcher with launch().
"""

import io
import logging
import pickle
import sys
import time
import traceback
import types

import grpc
import six
from google.protobuf import empty_pb2

from zivozer.api import zivozer_pb2
from zivozer.runtime import utils
from zivozer.runtime.server import LocalGrpcServer, LocalGrpcServerPool, ServiceInfo  # noqa: F401

logger = logging.getLogger(__name__)

# Who to tell when the runtime itself fails (a setting of the deployment; no
# built-in value).
SUPPORT_CONTACT = ""

INTERNAL_ERROR_PREFIX = "Something went really wrong, please contact "


def execute_helper(impl_path, data):
    """Runs one serialized JobInstance; returns the serialized JobResult. Failures of
    the run travel in the result."""
    impl_path = six.ensure_text(impl_path)
    logger.debug("Execute %s with request size %s", impl_path, len(data))
    result = zivozer_pb2.JobResult()
    try:
        _run_job(impl_path, data, result)
    except Exception:
        setup_python_error(result)
        result.error = INTERNAL_ERROR_PREFIX + SUPPORT_CONTACT + ". " + result.error
    return result.SerializeToString()


def _run_job(impl_path, data, result):
    job = zivozer_pb2.JobInstance()
    job.ParseFromString(data)
    impl = utils.import_symbol(impl_path)(job)
    statement = job.statement
    if getattr(impl, "input", None) is not None:
        statement.input.Unpack(impl.input)
    context = LocalGrpcServerPool().setup_services(statement.ctx)
    if hasattr(impl, "ctx"):
        impl.ctx = cons(impl.ctx, context, statement.ctx)

    try:
        impl.run()
        result.success = True
    except Exception:
        setup_python_error(result)

    try:
        result.output.Pack(impl.output)
    except Exception:
        if result.success:
            setup_python_error(result)


def get_zivozer_name(impl_path, data):
    """The UTF-8 name of the zivozer (holder) the implementation implements."""
    impl_cls = utils.import_symbol(six.ensure_text(impl_path))
    return six.ensure_binary(impl_cls.__holder_cls__.name)


def get_init_description(impl_path, data):
    """Completes a serialized JobStatement with the implementation's default input
    and requirements."""
    statement = zivozer_pb2.JobStatement()
    statement.ParseFromString(data)
    impl = utils.import_symbol(six.ensure_text(impl_path))(statement)
    given = type(impl.input)()
    statement.input.Unpack(given)
    impl.setup_default_input(impl.input)
    impl.input.MergeFrom(given)
    requirements = zivozer_pb2.Requirements()
    impl.setup_requirements(requirements, impl.input)
    statement.input.Pack(impl.input)
    if requirements.SerializeToString():
        statement.requirements.CopyFrom(requirements)
    return statement.SerializeToString()


def launch(job):
    """Runs a JobInstance through the native dispatcher on the calling thread."""
    from zivozer.runtime import dispatch

    name = job.statement.name
    suffix = " with id={}".format(job.id) if job.id else ""
    logger.info("Executing '%s' zivozer%s", name, suffix)
    started = time.time()
    try:
        data = dispatch.dispatch(job.SerializeToString())
    finally:
        logger.info("'%s' zivozer%s was executed in %0.2fs", name, suffix, time.time() - started)
    result = zivozer_pb2.JobResult()
    result.ParseFromString(data)
    return result


def _text(value):
    # Protobuf strings must be valid UTF-8.
    return value.encode("utf-8", "backslashreplace").decode("utf-8")


def _safe_repr(value):
    try:
        return repr(value)
    except Exception:
        return "<unrepresentable {}>".format(type(value).__name__)


_type_module = type.__dict__["__module__"].__get__
_type_qualname = type.__dict__["__qualname__"].__get__
_type_dict = type.__dict__["__dict__"].__get__
_module_dict = types.ModuleType.__dict__["__dict__"].__get__


def _named(module_name, qualname):
    """What the module `module_name`, imported already, holds under the dotted
    `qualname`, looked up in the dictionaries of the module and of its classes."""
    module = sys.modules.get(module_name) if type(module_name) is str else None
    if not issubclass(type(module), types.ModuleType) or type(qualname) is not str:
        return None
    *classes, name = qualname.split(".")
    namespace = _module_dict(module)
    for class_name in classes:
        found = namespace.get(class_name)
        if not issubclass(type(found), type):
            return None
        namespace = _type_dict(found)
    return namespace.get(name)


class _ImportedOnlyPickler(pickle.Pickler):
    """Pickles a failure that names only what the program has imported: the pickler
    imports the module of every class and function that it names, to check that it
    holds them, and a module not imported yet is searched for on sys.path. A failure
    restored from a child may be of a class whose module the parent never had under
    that name."""

    def reducer_override(self, obj):
        kind = type(obj)
        if issubclass(kind, type):
            module_name, qualname = _type_module(obj), _type_qualname(obj)
        elif kind is types.FunctionType:
            module_name, qualname = obj.__module__, obj.__qualname__
        elif kind is types.BuiltinFunctionType and (
                obj.__self__ is None or issubclass(type(obj.__self__), types.ModuleType)):
            module_name, qualname = obj.__module__, obj.__qualname__
        else:
            return NotImplemented
        if _named(module_name, qualname) is not obj:
            raise pickle.PicklingError("{!r} is not held by an imported module {!r} as {!r}".format(
                obj, module_name, qualname))
        return NotImplemented


def _pickled(exc):
    data = io.BytesIO()
    _ImportedOnlyPickler(data, pickle.DEFAULT_PROTOCOL).dump(exc)
    return data.getvalue()


def setup_python_error(error_msg):
    """Fills the JobResult error_msg from the exception being handled."""
    exc_type, exc, tb = sys.exc_info()
    error_msg.success = False
    if isinstance(exc, grpc.RpcError):
        details = exc.details() if callable(getattr(exc, "details", None)) else None
        error_msg.error = _text(details if details is not None else str(exc))
        return
    try:
        pickled = _pickled(exc)
    except Exception:
        # Whatever makes the exception unpicklable, its text still travels.
        error_msg.error = _text(_safe_repr(exc))
        return
    # The class's qualified name, by which the pickle names it too: a class nested in
    # another is found by it, where its own name would name none or another class.
    error_msg.python_error.et = _text("{}:{}".format(_type_module(exc_type), _type_qualname(exc_type)))
    error_msg.python_error.ev = pickled
    error_msg.python_error.tb = _text("".join(traceback.format_exception(exc_type, exc, tb)))
    error_msg.is_python_error = True


class _ContextObject(object):
    """The services of a run, one attribute per context field."""

    def __repr__(self):
        return "<zivozer context {}>".format(sorted(k for k in vars(self) if k != "ctx_msg"))


def _adapt(field, value):
    if field.message_type is not None:
        adapter = field.message_type.GetOptions().Extensions[zivozer_pb2.py_adapter]
        if adapter:
            value = utils.import_symbol(adapter)(value)
    return value


def cons(ctx_decl, context, orig_ctx):
    """Builds the context object of a run from the started services."""
    obj = _ContextObject()
    obj.ctx_msg = orig_ctx
    fields = ctx_decl.DESCRIPTOR.fields_by_name
    for entry in context.entries:
        field = fields.get(entry.name)
        if field is None:
            continue
        if entry.any.Is(zivozer_pb2.ServiceRef.DESCRIPTOR):
            ref = zivozer_pb2.ServiceRef()
            entry.any.Unpack(ref)
            value = cons_service_ref(ref)
        else:
            value = entry
        setattr(obj, entry.name, _adapt(field, value))
    return obj


def cons_service_ref(service_ref):
    """A client stub of a running service."""
    channel = grpc.insecure_channel(service_ref.address)
    return utils.import_symbol(service_ref.client)(channel)


def inject(request, into):
    """Sets on `into` one client per field of a service's filled context message."""
    for field in request.DESCRIPTOR.fields:
        value = getattr(request, field.name)
        message_type = field.message_type
        if message_type is not None and "ref" in message_type.fields_by_name and value.HasField("ref"):
            value = cons_service_ref(value.ref)
        setattr(into, field.name, _adapt(field, value))


class ServicerBase(object):
    """What the in-process services answer alike, mixed in before their generated
    servicer: GetContext gives the service's empty context message (the class in
    `CONTEXT`), Inject sets one client per field of the filled one on the servicer, and
    _whisper tells the run's spy, when one was injected, about a job."""

    CONTEXT = None
    spy = None

    def GetContext(self, request, context):
        return self.CONTEXT()

    def Inject(self, request, context):
        inject(request, self)
        return empty_pb2.Empty()

    def _whisper(self, *args, **kwargs):
        if self.spy is not None:
            self.spy.whisper(*args, **kwargs)
