"""Rebuilding a job's environment on the local machine to debug it: its files,
its input, its command and scripts that run it (also under gdb)."""

import json
import os
import shlex
import stat
import subprocess
import sys

import zr.logger as logger
from zr.common import ZrError, ZrResponseError

from .cli_helpers import ParseStructuredArgument

INPUT_CONTEXT_MODE = "input_context"
FULL_INPUT_MODE = "full_input"
COPY_CHUNK_SIZE = 16 * 1024 * 1024

_SECTION_OF_JOB_TYPE = {
    "partition_reduce": "reducer",
    "reduce_combiner": "reducer",
    "join_reduce": "reducer",
    "sorted_reduce": "reducer",
    "partition_map": "mapper",
    "ordered_map": "mapper",
    "map": "mapper",
}


def _copy(stream, path):
    with open(path, "wb") as output:
        while True:
            piece = stream.read(COPY_CHUNK_SIZE)
            if not piece:
                break
            output.write(piece)


def _make_client():
    from .client import ZrClient
    from .client_helpers import copy_config
    from .config import get_backend_type

    client = ZrClient(config=copy_config(None))
    client.config["default_value_of_raw_option"] = None
    backend = get_backend_type(client)
    if backend != "http":
        sys.stderr.write(
            "ERROR: zr-job-tool can only work with `http` backend, but is configured to use `{0}' backend\n".format(backend)
        )
        sys.exit(1)
    return client


def _download_input(operation_id, job_id, job, path, mode, client):
    from .cedar_commands import find_free_subpath, remove
    from .file_commands import get_remote_temp_files_directory, read_file
    from .job_commands import dump_job_context, get_job_fail_context, get_job_input

    if mode == FULL_INPUT_MODE:
        try:
            stream = get_job_input(job_id, client=client)
        except ZrResponseError as error:
            raise ZrError("Failed to download job input. To get job fail context, use option --context", inner_errors=[error])
        _copy(stream, path)
    elif job["state"] == "running":
        context_path = find_free_subpath(get_remote_temp_files_directory(client) + "/", client=client)
        dump_job_context(job_id, context_path, client=client)
        try:
            _copy(read_file(context_path, client=client), path)
        finally:
            remove(context_path, force=True, client=client)
    else:
        _copy(get_job_fail_context(operation_id, job_id, client=client), path)


def _download_files(section, sandbox, transaction_id, client):
    from .cedar_commands import get
    from .file_commands import read_file
    from .kpath import TablePath
    from .table_commands import read_table
    from .transaction import Transaction

    def fetch():
        for path in section.get("file_paths", []) or []:
            attributes = dict(getattr(path, "attributes", None) or {})
            target = get(str(path) + "/@", attributes=["type", "file_name", "key"], client=client)
            name = attributes.get("file_name") or target.get("file_name") or target.get("key")
            destination = _inside(sandbox, str(name))
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            if target["type"] == "file":
                _copy(read_file(str(path), client=client), destination)
            elif target["type"] == "table":
                format = attributes.get("format")
                _copy(read_table(TablePath(str(path), client=client), format=format, raw=True, client=client), destination)
            else:
                raise ZrError("Unknown format of job file node: {0}".format(target["type"]))
            if attributes.get("executable"):
                os.chmod(destination, os.stat(destination).st_mode | stat.S_IXUSR)

    if transaction_id is not None:
        try:
            with Transaction(transaction_id=transaction_id, client=client):
                return fetch()
        except ZrResponseError as error:
            if not error.is_no_such_transaction():
                raise
    return fetch()


def _inside(directory, name):
    """The path of a job file in the sandbox; a name that leads out of it (an
    absolute path or "..") is refused, whoever wrote the operation's spec."""
    root = os.path.abspath(directory)
    path = os.path.normpath(os.path.join(root, name))
    if not path.startswith(root + os.sep):
        raise ZrError("Job file name {0!r} leads out of the sandbox".format(name))
    return path


def _output_descriptors(output_table_count, use_kamr_descriptors):
    if use_kamr_descriptors:
        return [1] + [3 + index for index in range(output_table_count)]
    return [5] + [3 * index + 1 for index in range(output_table_count)]


_SCRIPT_HEAD = """#!/usr/bin/env bash
DROVIK_DIR="$(cd "$(dirname "$0")" && pwd)/sandbox"
cd "$DROVIK_DIR"
mkdir -p "$DROVIK_DIR/../output"
export ZR_JOB_INDEX=0
export ZR_START_ROW_INDEX=0
export ZR_OPERATION_ID={operation_id}
export ZR_JOB_ID={job_id}
export ZR_STARTED_BY_JOB_TOOL=1
export SHELL=/bin/bash
"""


def _quote(value):
    return "'" + str(value).replace("'", "'\"'\"'") + "'"


def _scripts(config):
    head = _SCRIPT_HEAD.format(operation_id=config["operation_id"], job_id=config["job_id"])
    for name, value in sorted(config["environment"].items()):
        head += "export {0}={1}\n".format(name, _quote(value))
    if "BASH_ENV" in config["environment"]:
        head += 'source "$BASH_ENV"\n'
    descriptors = _output_descriptors(config["output_table_count"], config["use_kamr_descriptors"])
    redirects = " ".join('{0}>"$DROVIK_DIR/../output/{0}"'.format(descriptor) for descriptor in descriptors)
    input_redirect = '<"$DROVIK_DIR/../input"'
    stderr = '2> >(tee "$DROVIK_DIR/../output/2" >&2)'
    run = head + "(\n{0}\n) {1} {2} {3}\n".format(config["command"], input_redirect, redirects, stderr)

    words = shlex.split(config["command"])
    environment_words = []
    while words and "=" in words[0] and not words[0].startswith("="):
        environment_words.append(words.pop(0))
    program, arguments = (words[0], words[1:]) if words else ("true", [])
    gdb_args = " ".join(shlex.quote(argument) for argument in arguments)
    environment = " ".join("-ex {0}".format(shlex.quote("set environment " + word.replace("=", " ", 1))) for word in environment_words)
    gdb = head + "gdb {0} -ex {1} --args {2} {3}\n".format(
        environment, shlex.quote("run {0} {1}".format(input_redirect, redirects)), shlex.quote(program), gdb_args
    )
    return run, gdb


def prepare_job_environment(operation_id, job_id, job_path, run=False, get_context_mode=INPUT_CONTEXT_MODE):
    """Downloads the job's files and input into `job_path` and writes its run
    scripts; returns the path (or runs the job with `run`)."""
    from .job_commands import get_job
    from .operation_commands import get_operation

    if get_context_mode not in (INPUT_CONTEXT_MODE, FULL_INPUT_MODE):
        raise ZrError(
            "Incorrect get_context_mode {}, expected one of ({}, {})".format(get_context_mode, INPUT_CONTEXT_MODE, FULL_INPUT_MODE)
        )
    client = _make_client()
    operation = get_operation(operation_id, attributes=["type", "spec", "user_transaction_id"], client=client)
    operation_type = operation.get("type", operation.get("operation_type"))
    if operation_type in ("remote_copy", "sort", "merge"):
        raise ZrError("Operation {0} is {1} operation and does not run user code".format(operation_id, operation_type))
    job = get_job(operation_id, job_id, client=client)
    section_name = _SECTION_OF_JOB_TYPE.get(job["type"])
    if section_name is None:
        raise ZrError('Unknown job type "{0}"'.format(job["type"]))
    spec = operation["spec"]
    section = spec[section_name]

    os.makedirs(job_path, exist_ok=True)
    sandbox = os.path.join(job_path, "sandbox")
    os.makedirs(sandbox, exist_ok=True)
    input_path = os.path.join(job_path, "input")
    _download_input(operation_id, job_id, job, input_path, get_context_mode, client)
    _download_files(section, sandbox, operation.get("user_transaction_id"), client)

    with open(os.path.join(job_path, "command"), "w") as stream:
        stream.write(section["command"])
    output_tables = spec.get("output_table_paths", [])
    run_config = {
        "command_path": os.path.join(job_path, "command"),
        "sandbox_path": sandbox,
        "input_path": input_path,
        "output_path": os.path.join(job_path, "output"),
        "output_table_count": len(output_tables),
        "use_kamr_descriptors": bool(section.get("use_kamr_descriptors", False)),
        "job_id": job_id,
        "operation_id": operation_id,
        "environment": dict(section.get("environment", {})),
        "command": section["command"],
    }
    with open(os.path.join(job_path, "run_config"), "w") as stream:
        json.dump(dict((key, value) for key, value in run_config.items() if key != "command"), stream, indent=4)
    run_script, gdb_script = _scripts(run_config)
    for name, text in (("run.sh", run_script), ("run_gdb.sh", gdb_script)):
        path = os.path.join(job_path, name)
        with open(path, "w") as stream:
            stream.write(text)
        os.chmod(path, 0o744)
    if run:
        return run_job(job_path)
    logger.info('Done! Job can be started with "run" script in job directory ({}) or with "zr-job-tool run-job" subcommand'.format(job_path))
    print(job_path)
    return job_path


def run_job(job_path, env=None):
    """Runs the prepared job in `job_path` (its run.sh, with `env` added to the environment) and exits with the
    job's status; a missing directory raises ZrError."""
    if not os.path.exists(job_path):
        raise ZrError("Job path {0} does not exist".format(job_path))
    environment = dict(os.environ)
    environment.update(env or {})
    process = subprocess.run(["/bin/bash", os.path.join(job_path, "run.sh")], env=environment)
    sys.exit(process.returncode)


def _positional_or_option(parser, name, help):
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument(name, nargs="?", help=help)
    group.add_argument("--" + name.replace("_", "-"), dest=name + "_option", help=help)


def create_job_tool_parser(parser):
    """Adds the job tool's commands (prepare-job-environment, run-job) to `parser`; returns it."""
    subparsers = parser.add_subparsers(dest="command")
    prepare = subparsers.add_parser("prepare-job-environment", help="Prepares the environment of a job to run it locally")
    _positional_or_option(prepare, "operation_id", "Operation id")
    _positional_or_option(prepare, "job_id", "Job id")
    prepare.add_argument("--job-path", help='Directory of the job (default: "job_" + the job id in the current directory)')
    prepare.add_argument("--run", action="store_true", default=False, help="Run the job when it is prepared")
    mode = prepare.add_mutually_exclusive_group()
    mode.add_argument("--full-input", "--full", dest="get_context_mode", action="store_const", const=FULL_INPUT_MODE,
                      help="Download the job's full input (default)")
    mode.add_argument("--context", dest="get_context_mode", action="store_const", const=INPUT_CONTEXT_MODE,
                      help="Download the job's input context")
    prepare.set_defaults(get_context_mode=FULL_INPUT_MODE)
    run = subparsers.add_parser("run-job", help="Runs a prepared job")
    _positional_or_option(run, "job_path", "Directory of the prepared job")
    run.add_argument("--env", action=ParseStructuredArgument, default={}, help="Environment as a KSON map")
    return parser


def process_job_tool_arguments(**args):
    """Runs the job tool command the parsed arguments name; an unknown one raises ZrError."""
    def value(name):
        return args.get(name) if args.get(name) is not None else args.get(name + "_option")

    if args["command"] == "prepare-job-environment":
        job_id = value("job_id")
        job_path = args.get("job_path") or os.path.join(os.getcwd(), "job_" + str(job_id))
        return prepare_job_environment(value("operation_id"), job_id, job_path, args.get("run", False), args["get_context_mode"])
    if args["command"] == "run-job":
        return run_job(value("job_path"), env=args.get("env"))
    raise ZrError("Unknown job tool command {0}".format(args["command"]))

