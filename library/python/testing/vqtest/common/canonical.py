"""Canonical result files: a test returns what these helpers make, and the
outer runner compares the referred files with their canonical copies."""

import logging
import os
import shutil
import tempfile

from . import path
from . import process
from . import runtime

vq_logger = logging.getLogger("vq.test")


def _copy(src, dst, universal_lines=False):
    if universal_lines:
        with open(dst, "wb") as f:
            # Copy line by line; the bytes stay as they are.
            with open(src, "rb") as src_file:
                for line in src_file:
                    f.write(line)
        return
    shutil.copy(src, dst)


def _check_diff_tool(diff_tool):
    if diff_tool is None or isinstance(diff_tool, str):
        return
    try:
        first = diff_tool[0]
    except (TypeError, IndexError, KeyError):
        raise Exception("Invalid custom diff-tool: not binary path")
    if not isinstance(first, str):
        raise Exception("Invalid custom diff-tool: not cmd")


def canonical_file(
    path, diff_tool=None, local=False, universal_lines=False, diff_file_name=None, diff_tool_timeout=None
):
    """Describes a copy of the file at `path` as canonical data."""
    if not isinstance(path, str):
        raise TypeError("path must be a text")
    if not os.path.exists(path):
        raise Exception("Canonical path {} does not exist".format(path))
    tempdir = tempfile.mkdtemp(prefix="canon_tmp", dir=runtime.build_path())
    safe_path = os.path.join(tempdir, os.path.basename(path))
    _copy(path, safe_path, universal_lines=universal_lines)
    _check_diff_tool(diff_tool)
    return runtime._get_vq_plugin_instance().file(
        safe_path,
        diff_tool=diff_tool,
        local=local,
        diff_file_name=diff_file_name,
        diff_tool_timeout=diff_tool_timeout,
    )


def canonical_dir(path, diff_tool=None, diff_file_name=None, diff_tool_timeout=None):
    """Describes a copy of the directory tree at `path` as canonical data."""
    if not os.path.isdir(path):
        raise Exception("Path {} is not a directory".format(path))
    if diff_file_name and not diff_tool:
        raise Exception("diff_file_name can be only be used with diff_tool for canonical_dir")
    tempdir = tempfile.mkdtemp()
    safe_path = os.path.join(tempdir, os.path.basename(path))
    shutil.copytree(path, safe_path, symlinks=True)
    return runtime._get_vq_plugin_instance().file(
        safe_path,
        diff_tool=diff_tool,
        diff_file_name=diff_file_name,
        diff_tool_timeout=diff_tool_timeout,
    )


def canonical_execute(
    binary,
    args=None,
    check_exit_code=True,
    shell=False,
    timeout=None,
    cwd=None,
    env=None,
    stdin=None,
    stderr=None,
    creationflags=0,
    file_name=None,
    save_locally=False,
    close_fds=False,
    diff_tool=None,
    diff_file_name=None,
    diff_tool_timeout=None,
):
    """Runs a program and describes its standard output as canonical data."""
    if type(binary) == list:
        command = binary
    else:
        command = [binary]
    command += _prepare_args(args)
    if shell:
        command = " ".join(command)
    execute_args = locals()
    del execute_args["binary"]
    del execute_args["args"]
    del execute_args["file_name"]
    del execute_args["save_locally"]
    del execute_args["diff_tool"]
    del execute_args["diff_file_name"]
    del execute_args["diff_tool_timeout"]
    if not file_name and stdin:
        file_name = os.path.basename(stdin.name)
    return _canonical_execute(
        process.execute,
        execute_args,
        file_name,
        save_locally,
        diff_tool,
        diff_file_name,
        diff_tool_timeout,
    )


def canonical_py_execute(
    script_path,
    args=None,
    check_exit_code=True,
    shell=False,
    timeout=None,
    cwd=None,
    env=None,
    stdin=None,
    stderr=None,
    creationflags=0,
    file_name=None,
    save_locally=False,
    close_fds=False,
    diff_tool=None,
    diff_file_name=None,
    diff_tool_timeout=None,
):
    """Runs a script of the source tree with the test interpreter and
    describes its standard output as canonical data."""
    command = [runtime.source_path(script_path)] + _prepare_args(args)
    if shell:
        command = " ".join(command)
    execute_args = locals()
    del execute_args["script_path"]
    del execute_args["args"]
    del execute_args["file_name"]
    del execute_args["save_locally"]
    del execute_args["diff_tool"]
    del execute_args["diff_file_name"]
    del execute_args["diff_tool_timeout"]
    return _canonical_execute(
        process.py_execute,
        execute_args,
        file_name,
        save_locally,
        diff_tool,
        diff_file_name,
        diff_tool_timeout,
    )


def _prepare_args(args):
    if args is None:
        args = []
    if isinstance(args, str):
        args = args.split()
    return list(args)


def _get_command_name(command):
    if isinstance(command, str):
        command = command.split()
    return os.path.basename(command[0])


def _canonical_execute(executor, kwargs, file_name, save_locally, diff_tool, diff_file_name, diff_tool_timeout):
    res = executor(**kwargs)
    command = kwargs["command"]
    file_name = file_name or _get_command_name(command)
    if file_name.endswith(".exe"):
        file_name = os.path.splitext(file_name)[0]  # don't want to bring windows stuff in file names
    out_file_path = path.get_unique_file_path(runtime.output_path(), "{}.out.txt".format(file_name))
    err_file_path = path.get_unique_file_path(runtime.output_path(), "{}.err.txt".format(file_name))

    with open(out_file_path, "wb") as out_file:
        vq_logger.debug("Will store file in %s", out_file_path)
        out_file.write(res.std_out)

    if res.std_err:
        with open(err_file_path, "wb") as err_file:
            err_file.write(res.std_err)

    return canonical_file(
        out_file_path,
        local=save_locally,
        diff_tool=diff_tool,
        diff_file_name=diff_file_name,
        diff_tool_timeout=diff_tool_timeout,
    )
