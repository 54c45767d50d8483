"""Files of the metadata tree: reading and writing them, the content-addressed
file cache keyed by MD5 through which job files are shared, and uploading a
local file under a placement strategy."""

import copy
import hashlib
import os

import zr.logger as logger
from zr.common import ZrError, ZrResponseError, update

from .batch_response import apply_function_to_result
from .cedar_commands import create, exists, find_free_subpath, get, get_attribute, link, mkdir, remove, set_attribute
from .common import MB, set_param
from .config import get_config, get_option
from .default_config import DEFAULT_WRITE_CHUNK_SIZE
from .driver import get_command_list, make_formatted_request
from .errors import ZrCedarTransactionLockConflict
from .heavy_commands import get_content_encoding, make_read_request, make_write_request
from .kpath import FilePath, KPath, kpath_dirname
from .parallel_reader import make_read_parallel_request
from .parallel_writer import make_parallel_write_request
from .progress_bar import SimpleProgressBar
from .retries import Retrier, default_chaos_monkey
from .stream import RawStream

DEFAULT_REMOTE_TEMP_FILES_DIRECTORY = "//tmp/zr_wrapper/file_storage"
_EARLY_FINISH_SIZE_LIMIT = 16 * MB


class LocalFile(object):
    """A local file to be sent to jobs; `file_name` is its name in the job's
    working directory. The path may begin with a KSON attribute map."""

    def __init__(self, path, file_name=None, attributes=None, client=None):
        if isinstance(path, LocalFile):
            self._path = path.path
            self._attributes = copy.deepcopy(path.attributes)
            self._attributes = update(self._attributes, attributes)
            if file_name is not None:
                self._attributes["file_name"] = file_name
            return
        from zr.kpath.parser import _parse_attributes_prefix

        data = path.encode("utf-8") if isinstance(path, str) else bytes(path)
        parsed, rest = _parse_attributes_prefix(data)
        self._path = rest.decode("utf-8")
        self._attributes = update(dict(parsed), attributes)
        if file_name is not None:
            self._attributes["file_name"] = file_name
        elif "file_name" not in self._attributes:
            self._attributes["file_name"] = os.path.basename(self._path)

    @property
    def path(self):
        """The local file's path."""
        return self._path

    @property
    def file_name(self):
        """The name the file gets in the job's sandbox."""
        return self._attributes["file_name"]

    @property
    def attributes(self):
        """The file's attributes as a job file (file_name, executable, ...)."""
        return self._attributes

    def __repr__(self):
        return "LocalFile({0!r}, attributes={1!r})".format(self._path, self._attributes)


def md5sum(filename):
    """The MD5 of the file, in hexadecimal."""
    digest = hashlib.md5()
    with open(filename, "rb") as stream:
        for piece in iter(lambda: stream.read(1024), b""):
            digest.update(piece)
    return digest.hexdigest()


def get_remote_temp_files_directory(client=None):
    """The cluster directory of uploaded temporary files: configured, else the default one."""
    return get_config(client)["remote_temp_files_directory"] or DEFAULT_REMOTE_TEMP_FILES_DIRECTORY


def _cache_path(client):
    return get_remote_temp_files_directory(client) + "/new_cache"


class _ReadFileRetriableState(object):
    """Resumes a file read at the offset reached."""

    def __init__(self, params, client, process_response_action=None):
        self.params = params
        self.offset = params.get("offset") or 0
        self.length = params.get("length")
        self.buffer_size = get_config(client)["read_buffer_size"]

    def prepare_params_for_retry(self):
        params = dict(self.params)
        params["offset"] = self.offset
        if self.length is not None:
            params["length"] = self.length
        return params

    def iterate(self, response):
        while True:
            block = response.read(self.buffer_size)
            if not block:
                return
            self.offset += len(block)
            if self.length is not None:
                self.length -= len(block)
            yield block


def read_file(path, file_reader=None, offset=None, length=None, enable_read_parallel=None, client=None):
    """A stream of the file's bytes (from `offset`, at most `length` of them)."""
    config = get_config(client)
    path = FilePath(path, client=client)
    params = {"path": path}
    set_param(params, "file_reader", file_reader)
    set_param(params, "length", length)
    set_param(params, "offset", offset)
    if enable_read_parallel is None:
        enable_read_parallel = config["read_parallel"]["enable"]
    if enable_read_parallel:
        size = get_attribute(path, "uncompressed_data_size", client=client)
        start = min(offset or 0, size)
        end = size if length is None else min(size, start + length)
        step = config["read_parallel"]["data_size_per_thread"]
        ranges = [(position, min(step, end - position)) for position in range(start, end, step)]

        def prepare(params, range):
            params["offset"], params["length"] = range

        return make_read_parallel_request("read_file", path, ranges, params, prepare, False, None, client)
    return make_read_request(
        "read_file", path, params, None, _ReadFileRetriableState, client, filename_hint=str(path), request_size=True
    )


_PARALLEL_PATH_ATTRIBUTES = ("schema", "optimize_for", "erasure_codec", "compression_codec")


def get_path_with_attributes_for_parallel_write(path, client=None):
    """The path carrying the destination's type-specific attributes (a missing node
    gives the path unchanged)."""
    try:
        attributes = get(str(path) + "/@", attributes=["type"] + list(_PARALLEL_PATH_ATTRIBUTES), client=client)
    except ZrResponseError as error:
        if error.is_resolve_error():
            return path
        raise
    type = attributes.get("type")
    if type not in ("file", "table"):
        raise ZrError('Bad node type, expected "file" or "table", got "{}"'.format(type))
    for name in _PARALLEL_PATH_ATTRIBUTES:
        if name in attributes and name not in path.attributes:
            if name == "schema" and type != "table":
                continue
            path.attributes[name] = attributes[name]
    return path


def write_file(
    destination,
    stream,
    file_writer=None,
    is_stream_compressed=False,
    force_create=None,
    compute_md5=False,
    size_hint=None,
    filename_hint=None,
    progress_monitor=None,
    client=None,
):
    """Writes the bytes of `stream` (bytes, a file object or an iterable of bytes) to a file."""
    config = get_config(client)
    if force_create is None:
        force_create = True
    chunk_size = config["write_retries"]["chunk_size"]
    file_writer = copy.deepcopy(file_writer) if file_writer is not None else {}
    if chunk_size is not None:
        file_writer.setdefault("desired_chunk_size", chunk_size)
    else:
        chunk_size = DEFAULT_WRITE_CHUNK_SIZE
    stream = RawStream(stream, chunk_size)
    if size_hint is None:
        size_hint = stream.size
    if filename_hint is None:
        filename_hint = stream.filename_hint
    if size_hint is not None and size_hint <= _EARLY_FINISH_SIZE_LIMIT:
        file_writer.setdefault("enable_early_finish", True)
        file_writer.setdefault("upload_replication_factor", 3)
        file_writer.setdefault("min_upload_replication_factor", 2)

    params = {}
    if file_writer:
        params["file_writer"] = file_writer
    if compute_md5:
        params["compute_md5"] = True

    use_retries = config["write_retries"]["enable"]
    if is_stream_compressed and (size_hint is None or size_hint > chunk_size):
        use_retries = False

    enable_parallel = config["write_parallel"]["enable"]
    if enable_parallel is None:
        enable_parallel = size_hint is not None and size_hint >= 2 * chunk_size
    if enable_parallel and get_content_encoding(client) == "gzip":
        from .http_helpers import try_enable_parallel_write_gzip

        enable_parallel = try_enable_parallel_write_gzip(config["write_parallel"]["enable"])

    path = FilePath(destination, client=client)

    def create_file(path, client):
        if force_create:
            create("file", path, ignore_existing=True, client=client)

    if enable_parallel and not is_stream_compressed and not compute_md5:
        path = get_path_with_attributes_for_parallel_write(path, client=client)
        make_parallel_write_request(
            "write_file",
            stream,
            path,
            params,
            False,
            create_file,
            get_remote_temp_files_directory(client),
            size_hint=size_hint,
            filename_hint=filename_hint,
            progress_monitor=progress_monitor,
            client=client,
        )
    else:
        make_write_request(
            "write_file",
            stream,
            path,
            params,
            create_file,
            use_retries,
            is_stream_compressed=is_stream_compressed,
            size_hint=size_hint,
            filename_hint=filename_hint,
            progress_monitor=progress_monitor,
            client=client,
        )


class _PutFileToCacheRetrier(Retrier):
    def __init__(self, params, client):
        config = get_config(client)
        chaos = get_option("_is_testing_mode", client) and get_option("_ENABLE_HEAVY_REQUEST_CHAOS_MONKEY", client)
        super(_PutFileToCacheRetrier, self).__init__(
            retry_config=config["proxy"]["retries"],
            timeout=config["proxy"]["request_timeout"],
            exceptions=(ZrCedarTransactionLockConflict,),
            chaos_monkey=default_chaos_monkey(bool(chaos)),
        )
        self._params = params
        self._client = client

    def action(self):
        return make_formatted_request("put_file_to_cache", self._params, None, client=self._client)


def _path_of_answer(answer):
    if isinstance(answer, dict):
        return answer.get("path") or None
    return answer or None


def put_file_to_cache(path, md5, cache_path=None, client=None):
    """Puts the file into the cache under its MD5; returns the cached path."""
    if cache_path is None:
        cache_path = _cache_path(client)
    mkdir(cache_path, recursive=True, client=client)
    params = {"path": KPath(path, client=client), "md5": md5, "cache_path": KPath(cache_path, client=client)}
    result = _PutFileToCacheRetrier(params, client).run()
    return apply_function_to_result(_path_of_answer, result)


def get_file_from_cache(md5, cache_path=None, client=None):
    """The cached path of the content with this MD5, or nothing when absent."""
    if cache_path is None:
        cache_path = _cache_path(client)
    params = {"md5": md5, "cache_path": KPath(cache_path, client=client)}
    result = make_formatted_request("get_file_from_cache", params, None, client=client)
    return apply_function_to_result(_path_of_answer, result)


def is_executable(filename, client=None):
    """Whether the uploaded file is marked executable: when it is locally, or always in kamr mode's setting."""
    return os.access(filename, os.X_OK) or get_config(client)["kamr_mode"]["always_set_executable_flag_on_files"]


def _replication_factor(client):
    from .local_mode import is_local_mode

    if is_local_mode(client) or get_option("_is_testing_mode", client):
        return 1
    factor = get_config(client)["file_cache"]["replication_factor"]
    if factor < 3:
        raise ZrError("File cache replication factor cannot be set less than 3")
    return factor


def _use_legacy_file_cache(client):
    legacy = get_config(client)["use_legacy_file_cache"]
    if legacy is not None:
        return legacy
    commands = get_command_list(client)
    return not ("put_file_to_cache" in commands and "get_file_from_cache" in commands)


def _legacy_subdirectory(hash):
    return ("0" + hash.split("-")[-1])[-2:]


def _upload_file_to_cache_legacy(filename, hash, client):
    temp_directory = get_remote_temp_files_directory(client)
    subdirectory = _legacy_subdirectory(hash)
    hash_path = "{0}/hash/{1}/{2}".format(temp_directory, subdirectory, hash)
    link_exists = exists(hash_path + "&", client=client)
    if link_exists:
        if get_attribute(hash_path + "&", "type", client=client) != "link" or get_attribute(
            hash_path + "&", "broken", default=False, client=client
        ):
            remove(hash_path + "&", force=True, client=client)
        else:
            try:
                set_attribute(hash_path, "touched", True, client=client)
                set_attribute(hash_path + "&", "touched", True, client=client)
                return hash_path
            except ZrResponseError as error:
                if error.is_concurrent_transaction_lock_conflict():
                    return hash_path
                if not error.is_resolve_error():
                    raise

    prefix = "{0}/{1}/{2}".format(temp_directory, subdirectory, os.path.basename(filename))
    destination = find_free_subpath(prefix, client=client)
    attributes = {"hash": hash, "touched": True, "replication_factor": _replication_factor(client)}
    create("file", destination, recursive=True, attributes=attributes, client=client)
    with open(filename, "rb") as stream:
        write_file(destination, stream, client=client)
    link(destination, hash_path, recursive=True, ignore_existing=True, attributes={"touched": True}, client=client)
    return hash_path


def upload_file_to_cache(filename, hash=None, progress_monitor=None, client=None):
    """Uploads a local file into the file cache (nothing is sent when its content is
    cached already); returns the cached path."""
    if hash is None:
        hash = md5sum(filename)
    if _use_legacy_file_cache(client):
        return _upload_file_to_cache_legacy(filename, hash, client)

    cached = get_file_from_cache(hash, client=client)
    if cached:
        if progress_monitor is None:
            enable = get_config(client)["write_progress_bar"]["enable"]
            progress_monitor = SimpleProgressBar("upload", os.path.getsize(filename), filename, enable)
        progress_monitor.start()
        progress_monitor.update(os.path.getsize(filename))
        progress_monitor.finish("cached")
        return cached

    real_destination = find_free_subpath(get_remote_temp_files_directory(client) + "/", client=client)
    create("file", real_destination, recursive=True, attributes={"replication_factor": _replication_factor(client)}, client=client)
    hints = {}
    if progress_monitor is None:
        hints = {"size_hint": os.path.getsize(filename), "filename_hint": filename}
    with open(filename, "rb") as stream:
        write_file(real_destination, stream, compute_md5=True, progress_monitor=progress_monitor, client=client, **hints)
    destination = put_file_to_cache(real_destination, hash, client=client)
    remove(real_destination, force=True, client=client)
    return destination


def _touch_file_in_cache(filepath, client=None):
    if _use_legacy_file_cache(client):
        try:
            set_attribute(str(filepath) + "&", "touched", True, client=client)
        except ZrResponseError as error:
            if not error.is_concurrent_transaction_lock_conflict():
                raise
    else:
        get_file_from_cache(str(filepath).rsplit("/", 1)[-1], client=client)


_PLACEMENT_STRATEGIES = ("replace", "ignore", "random", "hash")


def smart_upload_file(
    filename,
    destination=None,
    zr_filename=None,
    placement_strategy=None,
    ignore_set_attributes_error=True,
    hash=None,
    client=None,
):
    """Uploads a local file by a placement strategy ("hash" by default: into the file
    cache); returns the destination with the attributes file_name and executable."""
    from zr.kson import to_kson_type

    if not os.path.isfile(filename):
        raise ZrError("Upload: %s should be file" % filename)
    if placement_strategy is None:
        placement_strategy = "hash"
    if placement_strategy not in _PLACEMENT_STRATEGIES:
        raise ZrError("Incorrect file placement strategy " + placement_strategy)
    executable = is_executable(filename, client=client)

    if placement_strategy == "hash":
        if destination is not None:
            raise ZrError("Option 'destination' can not be specified if strategy is 'hash'")
        if zr_filename is not None:
            raise ZrError("Option 'zr_filename' can not be specified if strategy is 'hash'")
        zr_filename = os.path.basename(filename)
        destination = upload_file_to_cache(filename, hash=hash, client=client)
    else:
        temp_directory = get_remote_temp_files_directory(client)
        if destination is None:
            mkdir(temp_directory + "/hash", recursive=True, client=client)
            prefix = "{0}/{1}".format(temp_directory, os.path.basename(filename))
            destination = find_free_subpath(prefix, client=client) if placement_strategy == "random" else prefix
            if placement_strategy == "ignore" and exists(destination, client=client):
                return None
            if zr_filename is None:
                zr_filename = os.path.basename(filename)
        else:
            if placement_strategy == "random":
                raise ZrError("Destination should not be specified if strategy is hash or random")
            mkdir(kpath_dirname(destination), recursive=True, client=client)
            if zr_filename is None:
                zr_filename = os.path.basename(destination)
            if placement_strategy == "ignore" and exists(destination, client=client):
                return None

        if placement_strategy == "replace":
            remove(destination, force=True, client=client)
        logger.debug("Uploading file '%s' with strategy '%s'", filename, placement_strategy)
        if exists(destination, client=client):
            raise ZrError("Cannot upload file to '{0}', node already exists".format(destination))
        with open(filename, "rb") as stream:
            write_file(destination, stream, client=client)
        try:
            set_attribute(destination, "file_name", zr_filename, client=client)
            set_attribute(destination, "executable", executable, client=client)
        except ZrResponseError as error:
            if not (ignore_set_attributes_error and error.is_concurrent_transaction_lock_conflict()):
                raise

    return to_kson_type(str(destination), {"file_name": zr_filename, "executable": executable})
