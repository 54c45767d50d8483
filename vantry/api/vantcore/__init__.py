"""Client of the cluster suite's core service manager (vantcore): queries of
the local registry, the manager's remote operations, service states, and
the services' published API descriptors and Python APIs.

    ServiceManager().get_service_python_api("vantry", "vantbone")
"""

import errno
import fcntl
import importlib
import os
import time

import yaml

from api.vantcore.errors import *  # noqa: F401,F403
from api.vantcore.errors import (ConfigNotReadyError, NamespaceError, PathError, ServiceNotFoundError,
                                 VantcoreError)
from api.vantcore.utils import dict2slotted, get_data_root, human_time, merge_recursive, rpc_client, \
    wrap_exception
from api.vantcore import moduletools

RPC_CALL_TIMEOUT = 10


def _registryFile():
    return os.path.join(get_data_root(), "conf", "actual.yaml")


def _stateFile():
    return os.path.join(get_data_root(), "vantcore.state")


def _loadYaml(path):
    with open(path) as f:
        return yaml.safe_load(f)


def _apply_overrides(content):
    directory = os.path.join(get_data_root(), "conf", "overrides.d")
    if not os.path.isdir(directory):
        return content
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".yaml"):
            continue
        try:
            override = _loadYaml(os.path.join(directory, name))
        except Exception:
            override = None
        if override and isinstance(override, dict):
            content = merge_recursive(content, override)
    return content


def _setDotted(result, key, value):
    parts = key.split(".")
    node = result
    for part in parts[:-1]:
        if not isinstance(node.get(part), dict):
            node[part] = {}
        node = node[part]
    node[parts[-1]] = value


def query_section(path, base=None, overrides=None, as_dict=False, fix_keys=True):
    """The registry section reached by the names in path, over base, with
    the dotted overrides set."""
    registry = _registryFile()
    if not os.path.exists(registry):
        raise ConfigNotReadyError("config is not ready yet")
    try:
        content = _apply_overrides(_loadYaml(registry))
    except Exception as e:
        raise PathError("config is broken: %s" % (e,))
    section = content
    for name in path:
        try:
            section = section["subsections"][name]
        except (KeyError, TypeError):
            raise PathError("unknown path: %s" % (list(path),))
    result = merge_recursive(base, section)
    for key, value in (overrides or {}).items():
        _setDotted(result, key, value)
    return result if as_dict else dict2slotted(result, fix_keys)


def _useGevent(gevent):
    if gevent is not None:
        return gevent
    try:
        from api.config import useGevent
    except ImportError:
        return False
    return useGevent()


def _bootTime():
    with open("/proc/uptime") as f:
        return time.time() - float(f.read().split()[0])


def _readState(kind):
    path = _stateFile()
    if not os.path.isfile(path):
        raise VantcoreError("state file with %s is not available" % kind)
    try:
        state = _loadYaml(path)
    except Exception as e:
        raise VantcoreError("cannot read list of %s, state-file is not readable: %s" % (kind, e))
    return _checkedState(state)


def _checkedState(state):
    if not isinstance(state, dict):
        raise VantcoreError("vantcore state is corrupted (dict expected, got %s)" % type(state).__name__)
    state.pop("__version__", None)
    return state


def _namespaceRecords(state, namespace):
    if namespace not in state:
        raise NamespaceError("namespace %r not found" % (namespace,))
    entry = state[namespace]
    if not isinstance(entry, dict):
        raise VantcoreError("vantcore state is corrupted (dict expected, got %s)" % type(entry).__name__)
    records = entry.get("services") or []
    if not all(isinstance(r, dict) and "service" in r for r in records):
        raise VantcoreError("vantcore state is corrupted (not all services in namespace have `service` field)")
    return records


class _Client(object):
    def __init__(self, gevent=None):
        self.client = rpc_client(_useGevent(gevent))

    def _call(self, operation, wait, **kwargs):
        return self.client.call(operation, **kwargs).wait(wait)


class Registry(_Client):
    @wrap_exception()
    def query_section(self, path, base=None, overrides=None, as_dict=False, fix_keys=True):
        return query_section(path, base, overrides, as_dict, fix_keys)

    @wrap_exception()
    def pause_update(self):
        return self._call("pause", RPC_CALL_TIMEOUT)

    @wrap_exception()
    def unpause_update(self):
        return self._call("unpause", RPC_CALL_TIMEOUT)

    @wrap_exception()
    def state(self):
        return self._call("state", RPC_CALL_TIMEOUT)


class ServiceManager(_Client):
    @wrap_exception()
    def get_stats(self, timeout=90):
        return self._call("get_stats", timeout + RPC_CALL_TIMEOUT)

    @wrap_exception()
    def start_services(self, namespace, services=None, timeout=90.):
        return self._call("start_services", timeout + RPC_CALL_TIMEOUT, namespace=namespace, services=services,
                          timeout=timeout)

    @wrap_exception()
    def stop_services(self, namespace, services=None, timeout=150.):
        return self._call("stop_services", timeout + RPC_CALL_TIMEOUT, namespace=namespace, services=services,
                          timeout=timeout)

    @wrap_exception()
    def restart_services(self, namespace, services=None, timeout=300.):
        return self._call("restart_services", timeout + RPC_CALL_TIMEOUT, namespace=namespace,
                          services=services, timeout=timeout)

    @wrap_exception()
    def install_tgz(self, namespace, path, timeout=300.):
        return self._call("install_tgz", timeout + RPC_CALL_TIMEOUT, namespace=namespace,
                          path=os.path.abspath(path))

    @wrap_exception()
    def uninstall_services(self, namespace, services, timeout=300.):
        return self._call("uninstall_services", timeout + RPC_CALL_TIMEOUT, namespace=namespace,
                          services=services)

    @wrap_exception()
    def check_services(self, namespace, services=None, new_format=False):
        path = _stateFile()
        if not os.path.isfile(path):
            raise VantcoreError("state file with services is not available")
        try:
            if os.path.getmtime(path) < _bootTime():
                raise VantcoreError("state file is older than boot time, data is not reliable")
        except (OSError, ValueError, IndexError):
            pass
        try:
            with open(path) as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError as e:
                    if e.errno not in (errno.EACCES, errno.EWOULDBLOCK):
                        raise
                else:
                    fcntl.flock(f, fcntl.LOCK_UN)
                    raise VantcoreError("file is not locked, vantcore probably is not running")
                state = yaml.safe_load(f)
        except Exception as e:
            raise VantcoreError("cannot read list of services, state-file is not readable: %s" % (e,))
        records = _namespaceRecords(_checkedState(state), namespace)
        byName = dict((r["service"], r) for r in records)
        if services:
            missing = [s for s in services if s not in byName]
            if missing:
                raise ServiceNotFoundError("Service(s): %s not found in this namespace" % (missing,))
            byName = dict((s, byName[s]) for s in services)
        result = {}
        for name, record in byName.items():
            version = (record.get("meta") or {}).get("version")
            if new_format:
                started = record.get("state_start_time")
                result[name] = {"state": record.get("state"), "version": version,
                                "state_uptime": human_time(time.time() - started) if started is not None else ""}
            else:
                result[name] = (record.get("state"), version)
        return result

    @wrap_exception()
    def list_namespaces(self):
        return list(_readState("namespaces"))

    @wrap_exception(NamespaceError)
    def list_services(self, namespace):
        return [r["service"] for r in _namespaceRecords(_readState("services"), namespace)]

    def get_service_api(self, namespace, service, kind, timeout=None):
        directory = os.path.join(get_data_root(), "api", namespace)
        if not os.path.isdir(directory):
            raise NamespaceError("namespace %r not found" % (namespace,))
        path = os.path.join(directory, service + ".api")
        if not os.path.exists(path):
            raise KeyError("API for %r/%r not found" % (namespace, service))
        try:
            api = _loadYaml(path)
            if not isinstance(api, dict):
                raise ValueError("API is not a dict")
        except Exception as e:
            raise ValueError("API is corrupted: %s" % (e,))
        if kind not in api:
            raise KeyError("API kind %r not found for %r/%r" % (kind, namespace, service))
        return api[kind]

    @wrap_exception(ImportError, NamespaceError)
    def get_service_python_api(self, namespace, service, kind=None, timeout=None):
        try:
            api = self.get_service_api(namespace, service, kind or "python")
        except Exception as e:
            raise ImportError("Service %r/%r has no python API (%s)" % (namespace, service, e))
        if not isinstance(api, dict) or not isinstance(api.get("import_paths", []), list) \
                or not isinstance(api.get("module"), str):
            raise ImportError("Service %r/%r has malformed python API" % (namespace, service))
        moduletools._register_namespaces(api.get("fake_namespaces") or {})
        moduletools._register_paths(api.get("import_paths") or [])
        moduletools._register_proxy_packages(api.get("proxy_packages") or {})
        moduletools._require_dependencies(api.get("requires") or [])
        try:
            module = importlib.import_module(api["module"])
            if not api.get("object"):
                return module
            attribute = getattr(module, api["object"])
            if api.get("call"):
                return attribute(*(api.get("args") or ()), **(api.get("kwargs") or {}))
            return attribute
        except Exception as e:
            raise ImportError("Service %r/%r has malformed python API: %r" % (namespace, service, e))

    @wrap_exception()
    def get_service_field(self, namespace, service, field, raw=False, timeout=None):
        path = os.path.join(get_data_root(), "api", namespace, service + ".fields")
        fields = None
        if os.path.exists(path):
            try:
                fields = _loadYaml(path)
            except Exception:
                fields = None
        if isinstance(fields, dict):
            return fields["raw" if raw else "rendered"][field]
        try:
            return self._call("get_service_field", timeout or RPC_CALL_TIMEOUT, namespace=namespace,
                              service=service, field=field, raw=raw)
        except OSError as e:
            if e.errno in (errno.ECONNREFUSED, errno.ENOENT):
                raise KeyError("Vantcore is not running, cannot get api for %r/%r" % (namespace, service))
            raise
        except Exception as e:
            remote = e.args[3] if type(e).__name__ == "CallFail" and len(e.args) > 3 else e
            if isinstance(remote, KeyError):
                raise KeyError("There's no service %r/%r in vantcore" % (namespace, service))
            raise
