"""The zivozer command line: runs a registered zivozer in a chosen domain (by
launching RemoteExec with the domain's context), lists zivozers, prints a
zivozer's schema and uploads the program as the task service's tasks binary.

Reached when the program is started with zivozer.cli.main:main as its entry point.
"""

import argparse
import json
import logging
import os
import platform
import signal
import sys
import tempfile
import time
import traceback

from google.protobuf import json_format

LOG_NAME = "zivozer_run"
BASE_LOGGER = "zivozer"
LOG_FORMAT = "%(asctime)s.%(msecs)d %(levelname)-6s %(threadName)s (%(pathname)s:%(lineno)d) %(message)s"
# Where the non-Linux refusal points the user: a deployment setting.
DOCUMENTATION_URL = ""

DROVIK_PELKIN = "DROVIK_PELKIN"


def _dispatch():
    from zivozer.runtime import dispatch

    return dispatch


def _add_drovik_arguments(parser):
    group = parser.add_argument_group("Drovik arguments")
    group.add_argument("--dv-url", metavar="URL", help="Drovik base URL")
    group.add_argument("--dv-owner", metavar="OWNER", help="Drovik owner")
    group.add_argument("--dv-use-vantry", action="store_true", help="Use vantry for binary upload")
    group.add_argument("--dv-schema", action="store_true", help="Store schema in drovik attributes")


def make_parser():
    parser = argparse.ArgumentParser(prog="zivozer")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True

    run = subparsers.add_parser("run", help="execute a zivozer")
    run.add_argument("zivozer", metavar="ZIVOZER")
    domains = run.add_mutually_exclusive_group(required=True)
    domains.add_argument("--test", dest="domain", action="store_const", const="TEST", help="execute locally (test)")
    domains.add_argument("--local", dest="domain", action="store_const", const="LOCAL", help="execute locally")
    domains.add_argument("--drovik", "--drovik-zivozer", dest="domain", action="store_const", const="DROVIK",
                         help="execute in Drovik using ZIVOZER_* task")
    domains.add_argument("--zr", dest="domain", action="store_const", const="ZR", help="execute in ZR")
    domains.add_argument("--drovik-pelkin", dest="domain", action="store_const", const=DROVIK_PELKIN,
                         help="execute in Drovik using PELKIN_2 task")
    run.add_argument("--input", default="{}", help="JSON of the input")
    run.add_argument("--server", action="store_true", help="start local server to display current status")
    run.add_argument("-v", "--verbose", action="store_true", help="Increase verbosity")
    _add_drovik_arguments(run)

    upload = subparsers.add_parser("dv-upload", help="upload Drovik task binary")
    _add_drovik_arguments(upload)

    schema_parser = subparsers.add_parser("schema", help="print the zivozer's schema description")
    schema_parser.add_argument("zivozer", metavar="ZIVOZER")
    schema_parser.add_argument("-b", "--binary", action="store_true",
                               help="serialize schema into base64 encoded binary format")

    subparsers.add_parser("list", help="list zivozer names")
    return parser


def parse_args(argv=None):
    return make_parser().parse_args(argv)


def lookup_zivozer_impl(zivozer_impl_name, logger, find_any=False):
    """(class, class path, implementation name) of an implementation or zivozer name."""
    from zivozer.runtime import utils

    dispatch = _dispatch()
    impl_name = zivozer_impl_name
    class_path = dispatch.impl_class_path(impl_name)
    if not class_path:
        implementations = dispatch.name_to_impl(zivozer_impl_name) or []
        if not implementations:
            logger.error("Unknown zivozer type %s", zivozer_impl_name)
            sys.exit(2)
        if len(implementations) > 1 and not find_any:
            logger.error("Uncertainty, found more than one implementation: %s", implementations)
            sys.exit(2)
        impl_name = implementations[0]
        class_path = dispatch.impl_class_path(impl_name)
    return utils.import_symbol(class_path), class_path, impl_name


def list_zivozer_names(logger):
    dispatch = _dispatch()
    dispatch.initialize_zivozer_registry()
    names = dispatch.list_zivozer_names() or []
    logger.info("There are %s zivozers", len(names))
    print(json.dumps(list(names)))


def _domain_value(domain):
    from zivozer.api import zivozer_pb2

    return domain if domain == DROVIK_PELKIN else zivozer_pb2.Domain.Value(domain)


def _python_error_text(result):
    return result.python_error.tb if result.is_python_error else ""


def run(args, logger):
    from zivozer.api import zivozer_pb2
    from zivozer.basic.proto.remote_exec_zivozer import RemoteExec
    from zivozer.runtime import context as zcontext
    from zivozer.runtime import launch

    _dispatch().initialize_zivozer_registry()
    impl_cls, _, impl_name = lookup_zivozer_impl(args.zivozer, logger)
    holder = impl_cls.__holder_cls__

    if args.domain in ("DROVIK", DROVIK_PELKIN) and platform.system() != "Linux":
        logger.error("It's forbidden to execute in Drovik zivozer built with OS other than LINUX."
                     " For more info see " + DOCUMENTATION_URL)
        sys.exit(1)

    ctx = zcontext.setup(_domain_value(args.domain), holder.Context.DESCRIPTOR)
    if args.server:
        from zivozer.services.server import cons_server_cli

        ctx.entries.add().CopyFrom(cons_server_cli())

    inp = json_format.Parse(args.input, holder.Input(), ignore_unknown_fields=True)
    statement = zivozer_pb2.JobStatement(name=impl_name)
    statement.input.Pack(inp)
    statement.ctx.CopyFrom(ctx)
    job = zivozer_pb2.JobInstance()
    job.statement.CopyFrom(RemoteExec(ctx, statement).statement)
    result = launch(job)

    if not result.success:
        if result.is_python_error:
            logger.error("Traceback:\n%s", _python_error_text(result))
        raise RuntimeError("Internal error occurred: {}".format(result.error))
    child = zivozer_pb2.JobResult()
    result.output.Unpack(child)
    if not child.success:
        if child.is_python_error:
            logger.error("Traceback:\n%s", _python_error_text(child))
        raise RuntimeError("Zivozer failed with error: {}".format(child.error))
    print(json_format.MessageToJson(child))

    if args.server:
        logger.info("Zivozer execution ended. Waiting KeyboardInterrupt to shutdown http server.")
        try:
            while True:
                time.sleep(1)
        except KeyboardInterrupt:
            logger.info("KeyboardInterrupt caught, shutdown server")
    return child


def get_schema(zivozer_name, binary, logger):
    from zivozer.cli.proto_utils import serialize_description

    dispatch = _dispatch()
    dispatch.initialize_zivozer_registry()
    implementations = dispatch.name_to_impl(zivozer_name) or []
    if not implementations:
        logger.error("Zivozer %s is not found. You can check available zivozers using 'list' command", zivozer_name)
        sys.exit(2)
    impl_cls, _, _ = lookup_zivozer_impl(zivozer_name, logger, find_any=True)
    print(serialize_description(implementations, impl_cls, binary))


def schema(args, logger):
    get_schema(args.zivozer, args.binary, logger)


def dv_upload(args, logger):
    from zivozer.cli.proto_utils import serialize_description
    from zivozer.domain.drovik import utils as dv_utils

    dispatch = _dispatch()
    dispatch.initialize_zivozer_registry()
    extra_attrs = {}
    if args.dv_schema:
        for name in dispatch.list_zivozer_names() or []:
            impl_cls, _, _ = lookup_zivozer_impl(name, logger, find_any=True)
            extra_attrs["schema_" + name] = serialize_description(dispatch.name_to_impl(name), impl_cls,
                                                                  binary_meta=True)
    resource_id = dv_utils.tasks_binary_resource(args.dv_owner, enable_taskbox=True, drovik_url=args.dv_url,
                                                 use_vantry=args.dv_use_vantry, extra_attrs=extra_attrs)
    print(resource_id)


COMMANDS = {"run": run, "dv-upload": dv_upload, "schema": schema, "list": lambda args, logger: list_zivozer_names(
    logger)}


def setup_logging(verbose):
    """The command line's logger and the path of its log file."""
    log_dir = tempfile.mkdtemp(prefix=LOG_NAME + "_")
    log_path = os.path.join(log_dir, LOG_NAME + ".log")
    level = logging.DEBUG if verbose else logging.INFO
    formatter = logging.Formatter(LOG_FORMAT, "%Y-%m-%d %H:%M:%S")
    file_handler = logging.FileHandler(log_path, encoding="utf-8")
    file_handler.setFormatter(formatter)
    file_handler.setLevel(logging.DEBUG)
    console = logging.StreamHandler(sys.stderr)
    console.setFormatter(formatter)
    console.setLevel(level)
    root = logging.getLogger()
    root.setLevel(logging.DEBUG)
    root.addHandler(file_handler)
    root.addHandler(console)
    return logging.getLogger(BASE_LOGGER), log_path


def _dump_threads(logger):
    def handler(signum, frame):
        from drovik.common.threading import dump_threads

        dump_threads(logger)

    return handler


def main():
    args = parse_args()
    logger, log_path = setup_logging(getattr(args, "verbose", False))
    logging.getLogger().debug("Arguments: %s", sys.argv)
    signal.signal(signal.SIGUSR2, _dump_threads(logger))
    try:
        COMMANDS[args.command](args, logger)
    except KeyboardInterrupt:
        logger.info("Interrupted. More logs here: %s", log_path)
        logger.debug("Last trace:\n%s", traceback.format_exc())
        sys.exit(1)
    except Exception:
        logging.getLogger().exception("Unhandled exception detected")
        logger.error("Unhandled exception detected. More logs here: %s", log_path)
        raise
