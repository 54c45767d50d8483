"""Command line of a tasks binary: upload it as a resource, create and start
tasks from it, inspect its contents, run code inside its environment."""

import argparse
import datetime
import errno
import getpass
import hashlib
import importlib
import json
import logging
import os
import sys

from drovik.taskbox import age as _age

DEFAULT_LOG_DIR = os.path.expanduser("~/.drovik/logs")
LOGS_DATEFMT = "%Y-%m-%d %H:%M:%S"
TOKEN_ENV_VAR = "DROVIK_TOKEN"
LOGS_DIR_ENV_VAR = "LOGS_DIR"
ROOT_LOG_FORMAT = "%(asctime)s\t%(levelname)s\t%(threadName)s\t(%(pathname)s:%(lineno)d)\t%(message)s"
DOCS_URL = "https://docs.drovik.example/tasks-binary"
RAW_TOKEN_WARNING = ("A token given on the command line is visible to everyone in the process list; pass it "
                     "in the environment variable {} or in a token file instead").format(TOKEN_ENV_VAR)

logger = logging.getLogger("tasks_binary")


def _revision():
    try:
        from library.python import svn_version
        return svn_version.svn_revision()
    except Exception:
        return -1


def _version():
    try:
        from library.python import svn_version
        return svn_version.svn_version()
    except Exception:
        return ""


def resource_attributes(binary_hash):
    return {"commit_revision": _revision(), "binary_hash": binary_hash, "binary_age": str(_age.AGE)}


def _md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


class LazyAuth(object):
    @classmethod
    def _current_user(cls):
        return getpass.getuser()

    @classmethod
    def _default_token_path(cls):
        return os.path.expanduser("~/.drovik/{}.oauth".format(cls._current_user()))

    current_user = property(lambda self: self._current_user())
    default_token_path = property(lambda self: self._default_token_path())

    def __init__(self, token, validate=None, from_ssh=None):
        self._given = token
        self._token = None
        self._validate = validate
        self._from_ssh = from_ssh

    def _resolve(self):
        token = os.environ.get(TOKEN_ENV_VAR)
        if token:
            logger.info("Using token from environment variable {}".format(TOKEN_ENV_VAR))
            return token
        given = self._given
        path = os.path.expanduser(given)
        if os.path.isfile(path):
            with open(path) as f:
                return f.read().strip()
        if given == self._default_token_path():
            return self._from_ssh() if self._from_ssh else None
        logger.warning(RAW_TOKEN_WARNING)
        return given

    @property
    def token(self):
        if self._token is None and self._given is not None:
            token = self._resolve()
            validate = self._validate
            if not token or (validate is not None and not validate(token)):
                logger.error("Failed to get valid token, for more info see %s", DOCS_URL)
                sys.exit(1)
            self._token = token
        return self._token

    @property
    def auth(self):
        from drovik.common import auth
        if self._given is None:
            return auth.NoAuth()
        return auth.OAuth(self.token)


class Drovik(object):
    BASE_URL = None
    BASE_PROXY_URL = None

    def __init__(self, base_url, base_proxy_url, auth):
        self.base_url = base_url.rstrip("/")
        self.base_proxy_url = base_proxy_url
        self._auth = auth
        self._rest = None

    @property
    def auth(self):
        return self._auth

    @property
    def base_api_url(self):
        return self.base_url + "/api/v1.0"

    @property
    def rest(self):
        if self._rest is None:
            from drovik.common.rest import Client
            self._rest = Client(self.base_api_url, auth=self._auth.auth)
        return self._rest

    def task_url(self, task_id):
        return "{}/task/{}".format(self.base_url, task_id)

    def resource_url(self, resource_id):
        return "{}/resource/{}".format(self.base_url, resource_id)


class CommandLineUploader(object):
    def __init__(self, drovik, logger):
        self.drovik = drovik
        self.logger = logger

    def find(self, resource_type, binary_hash, enable_taskbox=None):
        attrs = {"binary_hash": binary_hash}
        if enable_taskbox is not None:
            attrs["taskbox_enabled"] = str(bool(enable_taskbox))
        found = self.drovik.rest.resource.read(type=resource_type, state="READY", attrs=json.dumps(attrs), limit=1)
        items = (found or {}).get("items") or []
        return items[0] if items else None

    def upload(self, path, resource_type, description, owner, binary_hash, use_vantry, use_mossbin, extra_attrs,
               force, enable_taskbox=None, handle_factory=None):
        """Uploads the binary unless a ready resource with its hash exists; returns the
        resource's REST record. `handle_factory(meta, auth, file_meta)` builds the upload
        handle in place of the one the options choose."""
        from drovik.common import upload
        from drovik.common.types.misc import OSFamily
        existing = self.find(resource_type, binary_hash, enable_taskbox)
        if existing is not None:
            self.logger.info("%sse already uploaded resource: %s", "Don't u" if force else "U",
                             self.drovik.resource_url(existing["id"]))
            if not force:
                return existing
        attrs = resource_attributes(binary_hash)
        if enable_taskbox is not None:
            attrs["taskbox_enabled"] = str(bool(enable_taskbox))
        attrs.update(extra_attrs or {})
        meta = upload.HTTPHandle.ResourceMeta(
            type=resource_type, arch=str(OSFamily.from_system_name()), owner=owner, description=description,
            attributes=attrs, release_to_qx=False)
        auth = self.drovik.auth.auth
        with open(path, "rb") as f:
            file_meta = upload.HTTPHandle.FileMeta(f, os.path.getsize(path), os.path.basename(path))
            if handle_factory is not None:
                handle = handle_factory(meta, auth, file_meta)
            elif use_vantry:
                handle = upload.VantryHandle(meta, auth, self._share(path), self.drovik.base_url, self.TIMEOUT,
                                             file_meta)
            elif use_mossbin:
                handle = upload.MOSSBINHandle(meta, auth, self.drovik.base_url, self.drovik.base_proxy_url,
                                              self.TIMEOUT, file_meta)
            else:
                handle = upload.HTTPHandle(meta, auth, self.drovik.base_url, self.drovik.base_proxy_url,
                                           self.TIMEOUT, file_meta)
            final = self._follow(handle)
        record = getattr(final, "meta", None)
        if record:
            return record
        return self.drovik.rest.resource[handle.resource_id].read() if handle.resource_id else None

    TIMEOUT = 30

    def _share(self, path):
        """The binary shared with the cluster suite's copier: its id."""
        from drovik.common import share
        try:
            return share.vantry_share(os.path.dirname(os.path.abspath(path)), os.path.basename(path))
        except ImportError:
            self.logger.error("Vantry python API not found, option --vantry is not available")
            sys.exit(1)
        except Exception as ex:
            self.logger.error("Vantry API error, option --vantry is not available: %s", ex)
            sys.exit(1)

    def _follow(self, handle):
        """Logs the upload's progress from its state stream; returns the last state."""
        from drovik.common.format import size2str
        from drovik.common.types.misc import Upload
        log = self.logger
        task_id = resource_id = state_text = None
        final = None
        for state in handle():
            final = state
            if isinstance(state, Upload.Check):
                log.info("%s file%s (%s) to upload", state.amount, "" if state.amount == 1 else "s",
                         size2str(state.size))
            elif isinstance(state, Upload.Prepare):
                if state.task_id and state.task_id != task_id:
                    task_id = state.task_id
                    log.info("Uploading task #%s created: %s", task_id, self.drovik.task_url(task_id))
                if state.resource_id and state.resource_id != resource_id:
                    resource_id = state.resource_id
                    log.info("Resource #%s registered: %s", resource_id, self.drovik.resource_url(resource_id))
            elif isinstance(state, Upload.DataTransfer):
                log.debug("Uploaded %s of %s", size2str(state.done or 0), size2str(state.total or 0))
            elif isinstance(state, Upload.ShareResource):
                if state.resource_state != state_text:
                    state_text = state.resource_state
                    log.info("Resource is in %s state", state_text)
            elif isinstance(state, Upload.Share):
                if state.task_state != state_text:
                    state_text = state.task_state
                    log.info("Task is in %s state", state_text)
        if final is not None:
            log.info("Upload finished in %s state", state_text)
            vantry_id, md5 = getattr(final, "vantry_id", None), getattr(final, "md5sum", None)
            if vantry_id:
                log.info("Vantry id: %s", vantry_id)
            if md5:
                log.info("MD5: %s", md5)
        return final


def setup_logging(log_file_name, level, base_logger=None, fmt="%(asctime)s %(levelname)s %(message)s"):
    directory = os.environ.get(LOGS_DIR_ENV_VAR) or DEFAULT_LOG_DIR
    now = datetime.datetime.now()
    directory_of_day = os.path.join(directory, now.date().isoformat())
    path = os.path.join(directory_of_day, "{}.{}.log".format(log_file_name, now.strftime("%H-%M-%S")))
    root = logging.getLogger()
    for handler in list(root.handlers):
        root.removeHandler(handler)
    root.setLevel(logging.DEBUG)
    last = None
    try:
        os.makedirs(directory_of_day, exist_ok=True)
        open(path, "a").close()
        from drovik.common.log import FileHandler
        handler = FileHandler(path)
        handler.setFormatter(logging.Formatter(ROOT_LOG_FORMAT, LOGS_DATEFMT))
        root.addHandler(handler)
        last = path
        if hasattr(os, "symlink"):
            link = os.path.join(directory, "last_{}.log".format(log_file_name))
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(path, link)
            last = link
    except OSError as ex:
        if ex.errno != errno.EACCES:
            raise
        root.addHandler(logging.StreamHandler(sys.stderr))
        root.warning("Logging to file is disabled because of error: %s", ex)
    named = base_logger or logging.getLogger(log_file_name)
    named.propagate = True
    console = logging.StreamHandler(sys.stderr)
    console.setLevel(level)
    console.setFormatter(logging.Formatter(fmt))
    named.addHandler(console)
    return named, last


# sub-commands -------------------------------------------------------------------


def _task_types():
    from drovik.common import projects_handler
    return projects_handler.load_project_types(reuse=True) or {}


def content(args, out=sys.stdout, err=sys.stderr):
    if args.task_type:
        name = args.task_type.upper()
        location = _task_types().get(name)
        if location is None:
            logger.error("Task type %r is not defined in binary.", name)
            return 1
        out.write(json.dumps({"type": name, "class": location.cls.__name__, "module": location.package}) + "\n")
        return 0
    if args.list_types:
        out.write(json.dumps({"types": sorted(_task_types())}) + "\n")
        return 0
    if args.self_info:
        out.write(json.dumps({"resource_attributes": resource_attributes(_md5(sys.executable)),
                              "vcs": {"revision": _revision(), "version": _version()}}) + "\n")
        return 0
    if args.extract_resource:
        from library.python import resource
        data = resource.find(args.extract_resource)
        if data is None:
            err.write("Resource with name '{}' doesn't exist in binary\n".format(args.extract_resource))
            return 1
        out.write(data.decode("utf-8", "replace") if isinstance(data, bytes) else data)
        return 0
    if args.extract_module:
        try:
            spec = importlib.util.find_spec(args.extract_module)
            source = spec.loader.get_source(args.extract_module) if spec is not None else None
        except (ImportError, AttributeError, ValueError):
            source = None
        if source is None:
            err.write("Python module with name '{}' doesn't exist in binary\n".format(args.extract_module))
            return 1
        out.write(source)
        return 0
    if args.dump_to:
        from library.python import resource
        from library.python.sfx import extract
        extract.extract_sources(args.dump_to)
        for key, value in resource.iteritems("drovik/"):
            target = os.path.join(args.dump_to, key)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(value)
        return 0
    return 1


def interpret(args, stdin=sys.stdin):
    if not args.script or args.script == "-":
        source, name = stdin.read(), "<stdin>"
    else:
        with open(args.script) as f:
            source, name = f.read(), args.script
    sys.argv = [sys.argv[0]] + list(args.args)
    namespace = {"__name__": "__main__", "__file__": name}
    exec(compile(source, name, "exec"), namespace)
    return 0


def _auth_options(parser):
    parser.add_argument("-o", "--owner", default=getpass.getuser())
    parser.add_argument("--token", default=LazyAuth._default_token_path())
    parser.add_argument("--no-auth", "--no_auth", dest="no_auth", action="store_true")
    parser.add_argument("--url", default=Drovik.BASE_URL)
    parser.add_argument("--proxy-url", dest="proxy_url", default=Drovik.BASE_PROXY_URL)
    parser.add_argument("-v", "--verbose", action="store_true")


def _upload_options(parser):
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--vantry", action="store_true")
    group.add_argument("--mossbin", action="store_true")
    parser.add_argument("--force", action="store_true")
    parser.add_argument("--attr", action="append", default=[])
    parser.add_argument("--enable-taskbox", dest="enable_taskbox", action="store_true", default=None)


def build_parser():
    parser = argparse.ArgumentParser(description="Tasks binary.")
    commands = parser.add_subparsers(dest="command")
    run = commands.add_parser("run")
    _auth_options(run)
    _upload_options(run)
    source = run.add_mutually_exclusive_group()
    source.add_argument("--tid", type=int)
    source.add_argument("--template")
    source.add_argument("--type")
    run.add_argument("--create-only", dest="create_only", action="store_true")
    run.add_argument("--wait", action="store_true")
    run.add_argument("payload", nargs="?")
    upload = commands.add_parser("upload")
    _auth_options(upload)
    _upload_options(upload)
    inspect = commands.add_parser("content")
    which = inspect.add_mutually_exclusive_group(required=True)
    which.add_argument("--task-type", dest="task_type")
    which.add_argument("--list-types", dest="list_types", action="store_true")
    which.add_argument("--dump-to", dest="dump_to")
    which.add_argument("--extract-resource", dest="extract_resource")
    which.add_argument("--extract-module", dest="extract_module")
    which.add_argument("--self-info", dest="self_info", action="store_true")
    inspect.add_argument("-v", "--verbose", action="store_true")
    commands.add_parser("ipython")
    interp = commands.add_parser("interpret")
    interp.add_argument("script", nargs="?")
    interp.add_argument("args", nargs=argparse.REMAINDER)
    return parser


def _lazy_auth(args):
    return LazyAuth(None if args.no_auth else args.token)


def _attrs(items):
    attrs = {}
    for item in items or ():
        name, _, value = item.partition("=")
        attrs[name] = value
    return attrs


def _use_mossbin(args):
    """Blob storage unless the copier is asked for."""
    return args.mossbin or not args.vantry


def upload_command(args, out=sys.stdout):
    drovik = Drovik(args.url, args.proxy_url, _lazy_auth(args))
    resource = CommandLineUploader(drovik, logger).upload(
        sys.executable, "DROVIK_TASKS_BINARY", "Tasks binary.", args.owner, _md5(sys.executable), args.vantry,
        _use_mossbin(args), _attrs(args.attr), args.force, args.enable_taskbox)
    out.write(json.dumps({"resource": {k: resource.get(k) for k in ("id", "type", "task", "attributes")}}) + "\n")
    return 0


def run_command(args, out=sys.stdout, stdin=sys.stdin, uploader=None, sleep=None):
    import time
    if args.enable_taskbox and not sys.platform.startswith("linux"):
        logger.error("It's forbidden to run binaries built with OS other than LINUX and flag '--enable-taskbox'."
                     " For more info see %s", DOCS_URL)
        return 1
    drovik = Drovik(args.url, args.proxy_url, _lazy_auth(args))
    payload = stdin.read() if args.payload == "-" else args.payload
    fields = json.loads(payload) if payload else {}
    fields["owner"] = args.owner
    task_type, source = None, ""
    if args.tid:
        fields["source"] = args.tid
        task_type = drovik.rest.task[args.tid].read()["type"]
        source = " of task #{}".format(args.tid)
    elif args.template:
        fields["scheduler_id"] = args.template
        task_type = drovik.rest.scheduler[args.template].read()["task"]["type"]
        source = " of template #{}".format(args.template)
    elif args.type:
        task_type = args.type
    types = _task_types()
    if task_type is None:
        if len(types) != 1:
            logger.error("The binary has multiple task types, one of the arguments --tid --template --type is "
                         "required")
            return 1
        task_type = next(iter(types))
    location = types.get(task_type)
    if location is None:
        logger.error("Task type %r%s is not defined in binary.", task_type, source)
        return 1
    from drovik.sdk2.task import Task as Sdk2Task
    if not (isinstance(location.cls, type) and issubclass(location.cls, Sdk2Task)):
        logger.error("Task type %r%s is based on SDK1. Only SDK2 tasks can be run as binary task.", task_type,
                     source)
        return 1
    uploader = uploader or CommandLineUploader(drovik, logger)
    resource = uploader.upload(sys.executable, "DROVIK_TASKS_BINARY", "Tasks binary.", args.owner,
                               _md5(sys.executable), args.vantry, _use_mossbin(args), _attrs(args.attr), args.force,
                               args.enable_taskbox)
    fields["type"] = task_type
    fields.setdefault("requirements", {})["tasks_resource"] = resource["id"]
    task = drovik.rest.task.create(fields)
    results = {"id": task["id"], "type": task_type, "owner": args.owner}
    logger.info("Task of type %s created: %s", task_type, drovik.task_url(task["id"]))
    if not args.create_only:
        answer = drovik.rest.batch.tasks.start.update({"id": [task["id"]]})
        first = answer[0] if isinstance(answer, list) and answer else answer or {}
        logger.info("%s", first.get("message"))
    if args.wait:
        from drovik.common.itertools import progressive_yielder
        from drovik.common.types.task import Status
        done = set(Status.Group.FINISH) | set(Status.Group.BREAK)
        status = None
        for _ in progressive_yielder(0.5, 3, float("inf"), sleep_first=False, sleep_func=sleep or time.sleep):
            current = drovik.rest.task[task["id"]].read()["status"]
            if current != status:
                status = current
                logger.info("Task status is %s", status)
            if status in done:
                break
        results["execution_status"] = status
    out.write(json.dumps(results) + "\n")
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = build_parser()
    if not argv:
        parser.print_help(sys.stderr)
        return 1
    args = parser.parse_args(argv)
    if args.command == "interpret":
        return interpret(args)
    _, log_path = setup_logging("cli_run", logging.DEBUG if getattr(args, "verbose", False) else logging.INFO)
    try:
        if args.command == "content":
            return content(args)
        if args.command == "upload":
            return upload_command(args)
        if args.command == "run":
            return run_command(args)
        if args.command == "ipython":
            try:
                import IPython
            except ImportError:
                logger.error("IPython is not available in this binary")
                return 1
            IPython.start_ipython(argv=[])
            return 0
        parser.print_help(sys.stderr)
        return 1
    except KeyboardInterrupt:
        logger.error("Interrupted. More logs here: %s", log_path)
        raise
    except SystemExit as ex:
        if ex.code:
            logger.error("Exited with non-zero code. More logs here: %s", log_path)
        raise
    except Exception:
        logger.exception("Unhandled exception detected. More logs here: %s", log_path)
        raise


if __name__ == "__main__":
    sys.exit(main())
