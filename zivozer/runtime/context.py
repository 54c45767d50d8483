"""Builds the service context of a zivozer run for an execution domain: one
entry per service, each describing how to start the service in process."""

import collections
import copy

from zivozer.api import zivozer_pb2

SERVICE_SUFFIX = "Service"

ServiceData = collections.namedtuple("ServiceData", ["field_name", "module", "impl"])

_SERVICES_DEFAULT_INFO = collections.OrderedDict([
    ("Executor", ServiceData("executor", "zivozer.api.executor", "zivozer.domain.local:LocalExecutor")),
    ("Scheduler", ServiceData("sched", "zivozer.api.sched", "zivozer.domain.local:LocalScheduler")),
    ("Memory", ServiceData("mem", "zivozer.api.mem", "zivozer.domain.local:LocalMemory")),
    ("Spy", ServiceData("spy", "zivozer.api.spy", "zivozer.domain.local:LocalSpy")),
    ("Kestrov", ServiceData("kestrov", "zivozer.services.kestrov.proto.kestrov", "zivozer.services.kestrov:KestrovService")),
    ("Ci", ServiceData("Ci", "zivozer.services.ci.proto.ci", "zivozer.services.ci:CiService")),
])

DROVIK_PELKIN = "DROVIK_PELKIN"

DOMAIN_2_IMPL = {
    zivozer_pb2.DROVIK: {"Scheduler": "zivozer.domain.drovik:DrovikZivozerScheduler"},
    zivozer_pb2.LOCAL: {},
    zivozer_pb2.ZR: {"Scheduler": "zivozer.domain.zr:ZrScheduler"},
    zivozer_pb2.TEST: {
        "Ci": "zivozer.services.ci:CiServiceLogging",
        "Kestrov": "zivozer.services.kestrov:TestKestrovService",
    },
    DROVIK_PELKIN: {
        "Scheduler": "zivozer.domain.drovik:DrovikScheduler",
        "Memory": "zivozer.domain.drovik:DrovikInsideMemory",
    },
}

_ALWAYS_CONSTRUCT_SERVICES = ("Executor", "Scheduler", "Memory", "Spy")


def _domain_key(domain):
    if isinstance(domain, str) and domain != DROVIK_PELKIN and domain in zivozer_pb2.Domain.keys():
        return zivozer_pb2.Domain.Value(domain)
    return domain


def _domain_services(domain):
    key = _domain_key(domain)
    if key not in DOMAIN_2_IMPL:
        raise ValueError("Domain '{}' is not supported".format(domain))
    services = copy.copy(_SERVICES_DEFAULT_INFO)
    for service, impl in DOMAIN_2_IMPL[key].items():
        services[service] = services[service]._replace(impl=impl)
    return services


def _entry(field_name, service, data):
    entry = zivozer_pb2.ContextEntry(name=field_name, service_name_ctx=service + SERVICE_SUFFIX)
    entry.any.Pack(zivozer_pb2.LocalService(
        register="{}_pb2_grpc:add_{}Servicer_to_server".format(data.module, service),
        impl=data.impl,
        client="{}_pb2_grpc:{}Stub".format(data.module, service),
    ))
    return entry


def setup(domain, zivozer_descriptor):
    """The context of a run in `domain` (a zivozer.Domain value or "DROVIK_PELKIN")
    for a zivozer whose context message is described by zivozer_descriptor."""
    services = _domain_services(domain)
    planned = collections.OrderedDict()
    for service in _ALWAYS_CONSTRUCT_SERVICES:
        planned[services[service].field_name] = (service, services[service])

    for field in zivozer_descriptor.fields:
        message_type = field.message_type
        if message_type is None or not message_type.name.endswith(SERVICE_SUFFIX):
            continue
        service = message_type.name[:-len(SERVICE_SUFFIX)]
        field_domain = field.GetOptions().Extensions[zivozer_pb2.domain]
        field_services = services if field_domain == zivozer_pb2.NOT_SPECIFIED else _domain_services(field_domain)
        planned[field.name] = (service, field_services[service])

    context = zivozer_pb2.Context()
    for field_name, (service, data) in planned.items():
        context.entries.add().CopyFrom(_entry(field_name, service, data))
    return context
