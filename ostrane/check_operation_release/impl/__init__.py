"""The operation-release check: a CI zivozer that runs on a trunk commit of the
monorepository, finds in the commit's changed Python files the functions and
classes decorated for automatic release to the workflow platform (Ostrane), and
imports every new operation version into the platform, waiting until each
import has ended.

One run lives on the thread that the runtime calls it on; all imports of a run
proceed concurrently on one event loop of that thread.
"""

import ast
import asyncio
import collections
import copy
import logging
import pathlib
import re
from asyncio import sleep

from ostrane.check_operation_release.impl.orv_client import OrvClient
from ostrane.check_operation_release.impl.ostrane_client import OstraneClient
from ostrane.check_operation_release.proto.zivozer_zivozer import ZivozerBase
from orv.api.public.repo_pb2 import ChangelistResponse
from zivozer.services.kestrov.proto.kestrov_pb2 import KestrovSecretSpec

logger = logging.getLogger(__name__)

AUTORELEASE_DECORATOR_NAME = "autorelease_to_ostrane_on_trunk_commit"
VERSION_KEYWORD = "version"
SCRIPT_METHOD_KEYWORD = "script_method"
OSTRANE_QUOTA_KEYWORD = "ostrane_quota"
VCS_TOKEN_OSTRANE_SECRET_NAME_KEYWORD = "vcs_token_ostrane_secret_name"
VQ_MAKE_FOLDER_PATH_KEYWORD = "vq_make_folder_path"
VQ_MAKE_BUILD_ARTIFACT_PATH_KEYWORD = "vq_make_build_artifact_path"

DROVIK_PARAMS_NAMES = (
    "drovik_token",
    "drovik_group",
    "drovik_time_to_kill",
    "drovik_disk_limit",
    "drovik_memory_limit",
    "build_type",
    "clear_build",
    "use_api_fuse",
    "definition_flags",
)
# The build parameter that holds a secret: never logged.
DROVIK_TOKEN_PARAM = "drovikToken"

PY_PROGRAM_PREFIX = "PY_PROGRAM("
PY3_PROGRAM_PREFIX = "PY3_PROGRAM("
VQ_MAKE_FILE_NAME = "vq.make"

# "alias/operation/<alias>[/<version>]" anywhere in the value, followed by the
# end or by "/" and anything; a version that is really a page of the operation
# (options, logs, resources, io) counts as absent.
ALIAS_AND_VERSION_PATTERN = re.compile(
    r"alias/operation/(?P<alias>[A-Za-z0-9_-]+)"
    r"(?:/(?!(?:options|logs|resources|io/)(?:/|$))(?P<version>[A-Za-z0-9_.-]+))?"
    r"(?:/.*)?$",
    re.DOTALL,
)

DEFAULT_OSTRANE_QUOTA = "default"
CI_TOKEN_KEY = "ci.token"

# The platform's web address, for links to import pages: a deployment setting,
# without a built-in value.
OSTRANE_WEB_URL = None
# Seconds between two polls of an import, and the longest wait for one import.
IMPORT_POLL_INTERVAL = 30
IMPORT_WAIT_TIMEOUT = 3 * 60 * 60

_PROPER_CHANGE_TYPES = (ChangelistResponse.Add, ChangelistResponse.Modify)


def _path_or_none(value):
    if value is None or value == "":
        return None
    return pathlib.PurePosixPath(value)


class OsOperation(object):
    """One operation version to release."""

    _FIELDS = (
        "operation_code",
        "operation_version",
        "declaring_file_path",
        "revision",
        "script_method",
        "vq_make_build_artifact_path",
        "_vq_make_folder_path",
        "ostrane_quota",
        "vcs_token_ostrane_secret_name",
        "_operation_representing_entity_name",
        "drovik_build_params",
    )

    def __init__(
        self,
        operation_code,
        operation_version,
        declaring_file_path,
        revision,
        script_method,
        vq_make_build_artifact_path=None,
        vq_make_folder_path=None,
        ostrane_quota=None,
        vcs_token_ostrane_secret_name=None,
        operation_representing_entity_name=None,
        drovik_build_params=None,
    ):
        self.operation_code = operation_code
        self.operation_version = operation_version
        self.declaring_file_path = declaring_file_path
        self.revision = revision
        self.script_method = script_method
        self.vq_make_build_artifact_path = vq_make_build_artifact_path
        self._vq_make_folder_path = vq_make_folder_path
        self.ostrane_quota = ostrane_quota
        self.vcs_token_ostrane_secret_name = vcs_token_ostrane_secret_name
        self._operation_representing_entity_name = operation_representing_entity_name
        self.drovik_build_params = {} if drovik_build_params is None else drovik_build_params

    @property
    def vq_make_folder_path(self):
        if self._vq_make_folder_path:
            return pathlib.PurePosixPath(self._vq_make_folder_path)
        if self.vq_make_build_artifact_path:
            return pathlib.PurePosixPath(self.vq_make_build_artifact_path).parent
        return pathlib.PurePosixPath(self.declaring_file_path).parent

    def get_key(self):
        return (self.operation_code, self.operation_version)

    def _values(self):
        return tuple(getattr(self, name) for name in self._FIELDS)

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return self._values() == other._values()

    __hash__ = None

    def __repr__(self):
        # The build parameters may hold a token.
        params = {k: ("***" if k == DROVIK_TOKEN_PARAM else v) for k, v in self.drovik_build_params.items()}
        fields = ["{}={!r}".format(name, getattr(self, name)) for name in self._FIELDS[:-1]]
        fields.append("drovik_build_params={!r}".format(params))
        return "OsOperation({})".format(", ".join(fields))

    def __str__(self):
        return "{self.operation_code} v{self.operation_version} from {self.declaring_file_path}".format(self=self)


def snake_to_camel(text):
    first, *rest = text.split("_")
    return first + "".join(word[:1].upper() + word[1:].lower() for word in rest)


def orv_revision(number):
    return "r{}".format(number)


def _get_import_url(import_process_id):
    return "{}/operations/imports?page=1&selectedId={}".format(OSTRANE_WEB_URL or "", import_process_id)


def _without_token(build_params):
    return {k: v for k, v in build_params.items() if k != DROVIK_TOKEN_PARAM}


def _is_proper_ancestor(directory, path):
    return pathlib.PurePosixPath(directory) in pathlib.PurePosixPath(path).parents


def iter_proper_changes(orv, revision, working_dir):
    """Added or modified Python files below the working directory."""
    for response in orv.get_changelist(orv_revision(revision)):
        for change in response.Changes:
            if change.Change not in _PROPER_CHANGE_TYPES:
                continue
            if not change.Path.endswith(".py"):
                continue
            if not _is_proper_ancestor(working_dir, change.Path):
                continue
            yield change


def read_file_from_orv(orv, file_path, revision):
    logger.info("Reading file %s with revision: %s", file_path, revision)
    try:
        return orv.read(str(file_path), orv_revision(revision)).decode("utf-8")
    except Exception:
        logger.exception("Failed to read path")
        raise


def get_decorator_keys_from_decorator(definition):
    """The keyword map of one decorator call (positional arguments are ignored)."""
    keys = {}
    for keyword in definition.keywords:
        if not isinstance(keyword.value, ast.Constant):
            raise ValueError("Unable to parse non-constant decorator argument {!r}".format(keyword.arg))
        value = keyword.value.value
        if value is None:
            continue
        if keyword.arg != VERSION_KEYWORD:
            keys[keyword.arg] = value
            continue
        match = ALIAS_AND_VERSION_PATTERN.search(value) if isinstance(value, str) else None
        if match is None:
            raise ValueError("Could not parse operation version and code from {!r}".format(value))
        keys["operation_code"] = match.group("alias")
        keys["operation_version"] = match.group("version")
    for name in (VQ_MAKE_FOLDER_PATH_KEYWORD, VQ_MAKE_BUILD_ARTIFACT_PATH_KEYWORD):
        keys[name] = _path_or_none(keys.get(name))
    return keys


def _decorator_name(decorator):
    func = decorator.func
    if isinstance(func, ast.Attribute):
        return func.attr
    if isinstance(func, ast.Name):
        return func.id
    return None


def parse_decorator_keys_from_file(file_content, skip_bad_decorators=False):
    """Keyword maps of the release decorators on top-level functions and classes."""
    module = ast.parse(file_content)
    for definition in module.body:
        if not isinstance(definition, (ast.FunctionDef, ast.ClassDef)):
            continue
        for decorator in definition.decorator_list:
            if not isinstance(decorator, ast.Call):
                continue
            if _decorator_name(decorator) != AUTORELEASE_DECORATOR_NAME:
                continue
            try:
                keys = get_decorator_keys_from_decorator(decorator)
            except Exception:
                logger.exception("Found bad decorator for operation %r:", definition.name)
                if not skip_bad_decorators:
                    raise
                logger.info("Skip operation %r", definition.name)
                continue
            keys["operation_representing_entity_name"] = definition.name
            yield keys


def parse_operations_from_orv(orv, file_path, revision, skip_bad_decorators=False):
    text = read_file_from_orv(orv, file_path, revision)
    for keys in parse_decorator_keys_from_file(text, skip_bad_decorators):
        keys["drovik_build_params"] = {
            snake_to_camel(name): keys.pop(name) for name in DROVIK_PARAMS_NAMES if name in keys
        }
        keys["revision"] = revision
        keys["declaring_file_path"] = pathlib.PurePosixPath(file_path)
        if SCRIPT_METHOD_KEYWORD not in keys:
            module_path = str(file_path)[:-3].replace("/", ".")
            keys[SCRIPT_METHOD_KEYWORD] = "{}.{}".format(module_path, keys["operation_representing_entity_name"])
        yield OsOperation(**keys)


def get_vq_make_artifact_path(orv, revision, vq_make_folder_path):
    """The built program of the folder's build description."""
    folder = pathlib.PurePosixPath(vq_make_folder_path)
    vq_make_path = folder / VQ_MAKE_FILE_NAME
    text = read_file_from_orv(orv, vq_make_path, revision)
    start = text.find(PY_PROGRAM_PREFIX)
    prefix = PY_PROGRAM_PREFIX
    if start == -1:
        start = text.find(PY3_PROGRAM_PREFIX)
        prefix = PY3_PROGRAM_PREFIX
    if start == -1:
        raise ValueError(
            "Can't parse {} or {} in {} r{}".format(PY_PROGRAM_PREFIX, PY3_PROGRAM_PREFIX, vq_make_path, revision)
        )
    start += len(prefix)
    end = text.find(")", start)
    if end == -1:
        raise ValueError("Can't parse PY_PROGRAM closing bracket in {} r{}".format(vq_make_path, revision))
    name = text[start:end].strip()
    return folder / (name or folder.name)


def fetch_operations_to_release(orv, revision, working_dir, artifact_path=None):
    """Operations declared anew by the revision, by (code, version)."""
    operations = collections.OrderedDict()
    modified = []
    for change in iter_proper_changes(orv, revision, working_dir):
        if change.Change == ChangelistResponse.Modify:
            modified.append(change.Path)
        for operation in parse_operations_from_orv(orv, change.Path, revision):
            key = operation.get_key()
            if key in operations:
                logger.error("Duplicated ostrane operation declaration %s", operation)
                continue
            operations[key] = operation

    # What a modified file declared before the commit is not released again.
    for path in modified:
        for operation in parse_operations_from_orv(orv, path, revision - 1, skip_bad_decorators=True):
            operations.pop(operation.get_key(), None)

    for operation in operations.values():
        if operation.vq_make_build_artifact_path is None:
            if artifact_path is not None:
                operation.vq_make_build_artifact_path = artifact_path
            else:
                operation.vq_make_build_artifact_path = get_vq_make_artifact_path(
                    orv, revision, operation.vq_make_folder_path
                )
    return operations


def make_import_parameters(operation, ostrane_quota):
    vcs_reference = {
        "vcsType": "torvane",
        "path": str(pathlib.PurePosixPath("torvane") / operation.vq_make_folder_path),
        "revision": operation.revision,
    }
    if operation.vcs_token_ostrane_secret_name:
        vcs_reference["token"] = operation.vcs_token_ostrane_secret_name
    artifact = operation.vq_make_build_artifact_path
    return {
        "aliasCode": operation.operation_code,
        "versionNumber": operation.operation_version,
        "isImportByCommit": True,
        "vcsReference": vcs_reference,
        "scriptParams": {
            "scriptArtifact": None if artifact is None else str(artifact),
            "scriptMethod": operation.script_method,
            "buildParameters": operation.drovik_build_params,
        },
        "metaParams": {"quotaProjectId": operation.ostrane_quota or ostrane_quota},
    }


def _loggable_parameters(import_parameters):
    shown = copy.deepcopy(import_parameters)
    script_params = shown.get("scriptParams") or {}
    if isinstance(script_params.get("buildParameters"), dict):
        script_params["buildParameters"] = _without_token(script_params["buildParameters"])
    return shown


async def wait_for_import(os_client, import_process_id):
    url = _get_import_url(import_process_id)
    polls = max(1, IMPORT_WAIT_TIMEOUT // IMPORT_POLL_INTERVAL)
    for poll in range(polls):
        resp = await os_client.request("getOperationImportProcess", {"importProcessId": import_process_id})
        state = resp.get("state") or {}
        if state.get("status") == "completed":
            if state.get("result") == "success" and resp.get("operationId"):
                logger.info("Import completed successfully!\nSee more %s", url)
                return
            logger.error("Ostrane answered: %s", resp)
            raise Exception("Import failed. See more {}".format(url))
        if poll + 1 < polls:
            await sleep(IMPORT_POLL_INTERVAL)
    logger.error("Import %s has not ended in %s s", import_process_id, IMPORT_WAIT_TIMEOUT)
    raise Exception("Import failed. See more {}".format(url))


async def import_operation(operation, os_client, ostrane_quota):
    try:
        import_parameters = make_import_parameters(operation, ostrane_quota)
        logger.info("Params for operation import: %s", _loggable_parameters(import_parameters))
        logger.info("Sending request for operation import")
        result = await os_client.request("importOperationFromVcs", import_parameters)
        import_process_id = result["importProcessId"]
        logger.info("Operation '%s' import started: %s", operation, _get_import_url(import_process_id))
        logger.info("Waiting for import. Start polling")
        await wait_for_import(os_client, import_process_id)
    except Exception as e:
        logger.exception("Failed to import operation: %s due to exception: %s", str(operation), e)
        raise


async def import_all_operations(operations, os_client, ostrane_quota):
    """One entry per operation, in order: None on success, the exception on failure."""
    async with os_client:
        return await asyncio.gather(
            *(import_operation(operation, os_client, ostrane_quota) for operation in operations),
            return_exceptions=True,
        )


class CheckOperationRelease(ZivozerBase):
    def run(self):
        try:
            self.run_inner()
        except Exception:
            logger.exception("Something went wrong")
            raise

    def run_inner(self):
        inp = self.input
        ci_context = inp.ci_context
        working_dir = ci_context.config_info.dir
        revision = ci_context.target_revision.number
        logger.info("Working dir: %s", working_dir)
        logger.info("Triggered by: %s", ci_context.flow_triggered_by)
        logger.info("Branch name: %s", ci_context.branch)
        logger.info("Revision number: %s", revision)
        logger.info("Revision hash: %s", ci_context.target_revision.hash)

        ostrane_token = self.ctx.kestrov.get_secret(inp.ostrane_token).secret
        logger.info("Ostrane token fetched")
        logger.info("Fetching CI token from secret %s", ci_context.secret_uid)
        ci_token = self.ctx.kestrov.get_secret(KestrovSecretSpec(uuid=ci_context.secret_uid, key=CI_TOKEN_KEY)).secret
        logger.info("CI token fetched")

        artifact_path = _path_or_none(inp.artifact.vq_make_build_artifact_path)
        logger.info("Artifact path: %s", artifact_path)
        ostrane_quota = inp.ostrane_quota.quota_name or DEFAULT_OSTRANE_QUOTA
        logger.info("Ostrane quota: %s", ostrane_quota)

        ci_build_params = collections.OrderedDict()
        for name in DROVIK_PARAMS_NAMES:
            value = getattr(inp.drovik_build_params, name)
            if value:
                ci_build_params[snake_to_camel(name)] = value
        logger.info("CI build params: %s", _without_token(ci_build_params))

        client = OstraneClient(ostrane_token)

        with OrvClient(ci_token) as orv:
            commit = orv.get_commit(orv_revision(revision))
            logger.info("Commit author: %s", commit.Author)
            operations = fetch_operations_to_release(orv, revision, working_dir, artifact_path)
            for operation in operations.values():
                for key, value in ci_build_params.items():
                    operation.drovik_build_params.setdefault(key, value)

        operations = list(operations.values())
        logger.info("Got operations to release: %s", [str(operation) for operation in operations])

        results = asyncio.run(import_all_operations(operations, client, ostrane_quota))
        if any(isinstance(result, BaseException) for result in results):
            raise Exception("Some operations was not imported")
