"""In-process gRPC servers that start the services of a job's context.

Each server listens on a Unix socket inside a fresh directory only the process
owner can enter (the services hand out secrets). The pool keeps its servers for
the life of the process; a servicer lives as long as its server, so its state is
shared by every later job that names the same service description.
"""

import atexit
import collections
import logging
import os
import shutil
import tempfile
import threading
from concurrent import futures

import grpc
from google.protobuf import empty_pb2

from drovik.common.patterns import ThreadSafeSingletonMeta
from zivozer.api import zivozer_pb2
from zivozer.runtime import utils

logger = logging.getLogger(__name__)

MAX_WORKERS = 10

ServiceInfo = collections.namedtuple("ServiceInfo", ["ref", "entry", "descr"])


def _fingerprint(descr):
    return descr.SerializeToString(deterministic=True)


def _local_service(entry):
    descr = zivozer_pb2.LocalService()
    if not entry.any.Is(zivozer_pb2.LocalService.DESCRIPTOR) or not entry.any.Unpack(descr):
        raise ValueError("Context entry {} is not a local service".format(entry.name))
    return descr


class LocalGrpcServer(object):
    """A gRPC server with 10 worker threads on a private Unix socket."""

    def __init__(self):
        # mkdtemp makes the directory with mode 0700: no other user can reach the socket.
        self._dir = tempfile.mkdtemp(prefix="zivozer_")
        atexit.register(shutil.rmtree, self._dir, True)
        self.address = "unix://" + os.path.join(self._dir, "zivozer_server_" + os.path.basename(self._dir)[len("zivozer_"):])
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=MAX_WORKERS))
        self._server.add_insecure_port(self.address)
        self.channel = grpc.insecure_channel(self.address)
        self._lock = threading.Lock()
        self._services = {}       # fingerprint -> ServiceRef
        self._service_types = {}  # service_name_ctx -> fingerprint of the description served
        self.started = False

    def __hash__(self):
        return hash(self.address)

    def __repr__(self):
        return "<LocalGrpcServer {}>".format(self.address)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        return False

    def start(self):
        with self._lock:
            if not self.started:
                self._server.start()
                self.started = True

    def stop(self):
        self.channel.close()
        self._server.stop(None)
        shutil.rmtree(self._dir, ignore_errors=True)

    def can_host(self, entries):
        """Whether the entries' services can live here beside those already served:
        one description per service type."""
        with self._lock:
            for entry in entries:
                served = self._service_types.get(entry.service_name_ctx)
                if served is not None and served != _fingerprint(_local_service(entry)):
                    return False
        return True

    def _register_local_service(self, entry, descr):
        fingerprint = _fingerprint(descr)
        with self._lock:
            ref = self._services.get(fingerprint)
            if ref is not None:
                logger.debug("Service already %s registered via %s [address %s]", descr.impl, descr.register, self.address)
                return ref
            logger.info("Registering service %s via %s [address %s]", descr.impl, descr.register, self.address)
            register = utils.import_symbol(descr.register)
            servicer_cls = utils.import_symbol(descr.impl)
            register(servicer_cls(), self._server)
            ref = zivozer_pb2.ServiceRef(address=self.address, client=descr.client)
            self._services[fingerprint] = ref
            self._service_types.setdefault(entry.service_name_ctx, fingerprint)
            return ref

    def register_services(self, entries):
        """Starts the local services of the entries here; field name -> ServiceInfo."""
        described = [(entry, _local_service(entry)) for entry in entries]
        infos = collections.OrderedDict()
        for entry, descr in described:
            infos[entry.name] = ServiceInfo(self._register_local_service(entry, descr), entry, descr)
        return infos

    def provide_client_context_for_service(self, service_descr, service_name_2_refs):
        """Hands a service the references of the services its context asks for."""
        stub = utils.import_symbol(service_descr.client)(self.channel)
        context = stub.GetContext(empty_pb2.Empty())
        for field in context.DESCRIPTOR.fields:
            type_name = field.message_type.name if field.message_type is not None else None
            entries = service_name_2_refs.get(type_name)
            if not entries:
                raise RuntimeError("Requested context field {} has not been provided".format(field.name))
            if len(entries) > 1:
                raise RuntimeError("Multiple requested services providing is deprecated: {}".format(type_name))
            entries[0].any.Unpack(getattr(context, field.name).ref)
        stub.Inject(context)


def _split_ident_entries(entries):
    """Groups of entries with at most one entry per service type. An entry joins
    every group that lacks its type; one equal to an entry already placed is dropped."""
    groups = [[]]
    for entry in entries:
        placed = False
        for group in groups:
            if any(member == entry for member in group):
                placed = True
                break
            if all(member.service_name_ctx != entry.service_name_ctx for member in group):
                group.append(entry)
                placed = True
        if not placed:
            groups.append([entry])
    return [group for group in groups if group]


class LocalGrpcServerPool(object, metaclass=ThreadSafeSingletonMeta):
    """The process-wide servers of in-process services."""

    def __init__(self):
        self._servers = []
        self._registered = {}  # server address -> entry names registered there by the last set-up
        self._lock = threading.RLock()

    @property
    def servers(self):
        return list(self._servers)

    def _new_server(self):
        server = LocalGrpcServer()
        server.start()
        self._servers.append(server)
        return server

    def _servers_for(self, groups):
        # Group i goes to the first unused server that serves no other description of
        # the group's service types; while every server can host, that is server i. A
        # server hands each call to the first servicer registered for its service name,
        # so a second description of a service type placed on a server that already
        # answers that type would never be called: its callers would reach the first.
        chosen = []
        for group in groups:
            server = next((s for s in self._servers if s not in chosen and s.can_host(group)), None)
            chosen.append(server if server is not None else self._new_server())
        return chosen

    def setup_services(self, ctx):
        """Starts the context's local services; the context of references."""
        with self._lock:
            groups = _split_ident_entries(ctx.entries)
            servers = self._servers_for(groups)
            registered = []
            result = zivozer_pb2.Context()
            for group, server in zip(groups, servers):
                infos = server.register_services(group)
                self._registered[server.address] = list(infos)
                for name, info in infos.items():
                    entry = result.entries.add(name=name, service_name_ctx=info.entry.service_name_ctx)
                    entry.any.Pack(info.ref)
                    registered.append((server, info))
            by_type = collections.defaultdict(list)
            for entry in result.entries:
                by_type[entry.service_name_ctx].append(entry)
            for server, info in registered:
                server.provide_client_context_for_service(info.descr, by_type)
            return result
