"""Commands on the jobs of operations: listing them, a job's description,
stderr, input, input paths, fail context and spec, aborting a job, dumping its
input context, and a shell inside a running job."""

from .common import set_param
from .config import get_config
from .driver import make_formatted_request, make_request
from .kpath import KPath


def _info_timeout(client):
    return get_config(client)["operation_info_commands_timeout"]


def list_jobs(
    operation_id,
    job_type=None,
    job_state=None,
    address=None,
    job_competition_id=None,
    with_competitors=None,
    sort_field=None,
    sort_order=None,
    limit=None,
    offset=None,
    with_stderr=None,
    with_spec=None,
    with_fail_context=None,
    include_cedar=None,
    include_runtime=None,
    include_archive=None,
    data_source=None,
    format=None,
    client=None,
):
    """The operation's jobs matching the filters (the answer's "jobs" list and counters)."""
    params = {"operation_id": operation_id}
    for name, value in (
        ("job_type", job_type),
        ("job_state", job_state),
        ("address", address),
        ("job_competition_id", job_competition_id),
        ("with_competitors", with_competitors),
        ("sort_field", sort_field),
        ("sort_order", sort_order),
        ("limit", limit),
        ("offset", offset),
        ("with_stderr", with_stderr),
        ("with_spec", with_spec),
        ("with_fail_context", with_fail_context),
        ("include_cedar", include_cedar),
        ("include_runtime", include_runtime),
        ("include_archive", include_archive),
        ("data_source", data_source),
    ):
        set_param(params, name, value)
    return make_formatted_request("list_jobs", params, format, timeout=_info_timeout(client), client=client)


def get_job(operation_id, job_id, format=None, client=None):
    """The job's attributes."""
    params = {"operation_id": operation_id, "job_id": job_id}
    return make_formatted_request("get_job", params, format, timeout=_info_timeout(client), client=client)


def get_job_stderr(operation_id, job_id, client=None):
    """A byte stream of the job's standard error."""
    params = {"operation_id": operation_id, "job_id": job_id}
    return make_request("get_job_stderr", params, return_content=False, timeout=_info_timeout(client), client=client)


def get_job_input(job_id, client=None):
    """A byte stream of the job's full input."""
    return make_request("get_job_input", {"job_id": job_id}, return_content=False, use_heavy_proxy=True, client=client)


def get_job_input_paths(job_id, client=None):
    """The paths (with ranges) the job reads."""
    result = make_formatted_request("get_job_input_paths", {"job_id": job_id}, None, timeout=_info_timeout(client), client=client)
    return [KPath(path, simplify=False, client=client) for path in result]


def get_job_fail_context(operation_id, job_id, client=None):
    """A stream of the failed job's context (its input, for running it again)."""
    params = {"operation_id": operation_id, "job_id": job_id}
    return make_request("get_job_fail_context", params, return_content=False, use_heavy_proxy=True, client=client)


def get_job_spec(job_id, omit_node_directory=None, omit_input_table_specs=None, omit_output_table_specs=None, client=None):
    """The spec the job runs with (without the node directory or table specs when asked)."""
    params = {"job_id": job_id}
    set_param(params, "omit_node_directory", omit_node_directory)
    set_param(params, "omit_input_table_specs", omit_input_table_specs)
    set_param(params, "omit_output_table_specs", omit_output_table_specs)
    return make_formatted_request("get_job_spec", params, None, timeout=_info_timeout(client), client=client)


def abort_job(job_id, interrupt_timeout=None, client=None):
    """Aborts the job, first asking it to finish within `interrupt_timeout` milliseconds when given."""
    params = {"job_id": job_id}
    set_param(params, "interrupt_timeout", interrupt_timeout)
    return make_request("abort_job", params, client=client)


def dump_job_context(job_id, path, client=None):
    """Saves the running job's input context to the file `path`."""
    return make_request("dump_job_context", {"job_id": job_id, "path": KPath(path, client=client)}, client=client)


def run_job_shell(job_id, shell_name=None, timeout=None, command=None, client=None):
    """Opens an interactive shell (or runs `command`) in the job's working directory."""
    from .job_shell import JobShell

    JobShell(job_id, shell_name=shell_name, interactive=command is None, timeout=timeout, client=client).run(command=command)
