"""The client of the blob storage's S3 interface: uploads of files, directories and tars
with their per-file metadata, deletes and copies, bucket statistics, and the announcement
of stored resources to the data-distribution daemon."""

import hashlib
import logging
import math
import os
import random
import stat
import tarfile
import threading
import time

from drovik.common import config as _config
from drovik.common.mossbin import (
    DEFAULT_S3_BUCKET, EMPTY_MD5, MB, OUTDATED_FORMAT, _meta, _settings, FileType, get_metadata_error,
    InsufficientBucketSpace, InsufficientSpace, MOSSBINFileMeta, s3_link, TooManyRequests,
    VEVuviverForbidden, VEVuviverRegistrationError, VEVuviverRemoveError, ZeroSize,
)
from drovik.common.mossbin.client import _file_size, _finish, _object_key, MOSSBIN
from drovik.common.mossbin.compression import base as _cbase
from drovik.common.mossbin.hashing import HashCalculator, MimeTypes
from drovik.common.mossbin.tar import ChunkedFileObject, TARBuilder, TARReader, TarMetaCollector, TgzMetaCollector


_plain_text_clients = []


def _plain_text_client():
    """The REST client class of the storage's plain-text calls, which retry
    internal server errors as well."""
    if not _plain_text_clients:
        from drovik.common.rest import Client

        class PlainTextClient(Client):
            RETRYABLE_CODES = tuple(Client.RETRYABLE_CODES) + (500,)
        _plain_text_clients.append(PlainTextClient)
    return _plain_text_clients[0]


def multipart_chunk_size(size):
    """Part size of a multipart upload: no upload needs more than 10,000 parts."""
    if size is None or size == float("inf"):
        return S3.MAX_MULTIPART_CHUNK_SIZE
    unit = S3.DEFAULT_MULTIPART_CHUNK_SIZE
    chunk = max(int(math.ceil(float(size) / S3.MAX_MULTIPART_CHUNKS)), unit)
    return int(math.ceil(float(chunk) / unit)) * unit


_S3_QUOTA_ERRORS = (
    ("TooManyRequests", TooManyRequests),
    ("ServiceTotalSizeQuotaExceeded", InsufficientSpace),
    ("An error occurred (429)", TooManyRequests),
    ("BucketMaxSizeExceeded", InsufficientBucketSpace),
)


class S3(MOSSBIN):
    """The blob storage's S3 interface."""

    PROXY_CACHE_TTL = 5
    PROXY_REQUEST_TIMEOUT = 60
    PROXY_PORT = 4080
    DEFAULT_VANTBONED_ANNOUNCE_TIMEOUT = 300
    DEFAULT_MULTIPART_CHUNK_SIZE = 8 * MB
    MAX_MULTIPART_CHUNKS = 10000
    MAX_MULTIPART_CHUNK_SIZE = 104 * MB
    FILE_CHUNK_SIZE = 8192
    EMPTY_MD5 = EMPTY_MD5
    DELETE_BATCH = 1000

    _local = threading.local()
    _proxy = (None, 0.0)
    _bucket_stats = {}

    @property
    def vantboned_enabled(self):
        from drovik.common.types.misc import Installation
        return _config.Registry().common.installation not in (Installation.LOCAL,)

    # Client ----------------------------------------------------------------

    @classmethod
    def _proxy_host(cls, settings):
        host, when = cls._proxy
        if host is None or time.time() - when > cls.PROXY_CACHE_TTL:
            from drovik.common.rest import Client
            client = _plain_text_client()(settings.s3.url, total_wait=cls.PROXY_REQUEST_TIMEOUT)
            host = (client["hostname"] >> Client.PLAINTEXT).read()
            host = (host.decode("utf-8") if isinstance(host, bytes) else host).strip()
            cls._proxy = (host, time.time())
        return host

    def s3_client(self, mossbin_settings=None):
        settings = _settings(mossbin_settings)
        clients = getattr(self._local, "clients", None)
        if clients is None:
            clients = self._local.clients = {}
        # A client goes through the proxy host of its time; the host is asked again
        # when its answer is older than PROXY_CACHE_TTL.
        proxy = self._proxy_host(settings) if settings.s3.use_proxy else None
        key = (id(settings), proxy)
        client = clients.get(key)
        if client is None:
            import botocore
            from botocore.config import Config
            from drovik.common.mossbin import _botocore
            options = {"retries": {"max_attempts": int(settings.s3.retry_attempts or 10),
                                   "mode": settings.s3.retry_mode or "standard"}}
            if proxy:
                options["proxies"] = {"http": "http://{}:{}".format(proxy, self.PROXY_PORT)}
            credentials = settings.s3.get("credentials")
            kwargs = {}
            if credentials:
                if isinstance(credentials, dict):
                    kwargs = {"aws_access_key_id": credentials.get("access_key_id"),
                              "aws_secret_access_key": credentials.get("secret_access_key")}
                else:
                    key_id, _, secret = str(credentials).partition(":")
                    kwargs = {"aws_access_key_id": key_id, "aws_secret_access_key": secret}
            else:
                options["signature_version"] = botocore.UNSIGNED
            client = _botocore.session().client("s3", endpoint_url=settings.s3.url, region_name="us-east-1",
                                                config=Config(**options), **kwargs)
            clients[key] = client
        return client

    @staticmethod
    def set_s3_logging_level(level):
        for name in ("boto3", "botocore", "s3transfer", "urllib3.util.retry"):
            logging.getLogger(name).setLevel(level)

    get_metadata_error = staticmethod(get_metadata_error)

    # Uploads ---------------------------------------------------------------

    def upload(self, path_or_obj, s3_name, namespace=None, resource_id=None, size=None, logger=None,
               mossbin_settings=None, content_type=None):
        from boto3.s3.transfer import TransferConfig
        bucket = namespace or DEFAULT_S3_BUCKET
        key = _object_key(s3_name, resource_id)
        uploaded = [0]
        try:
            size = _file_size(path_or_obj, size)
            if size == 0:
                raise ZeroSize("File with zero size cannot be uploaded to MOSSBIN: {}".format(key))
            part = multipart_chunk_size(size)
            transfer = TransferConfig(multipart_threshold=part, multipart_chunksize=part, use_threads=False)
            extra = {"ContentType": content_type} if content_type else None

            def progress(count):
                uploaded[0] += count

            client = self.s3_client(mossbin_settings)
            try:
                if isinstance(path_or_obj, (str, bytes, os.PathLike)):
                    with open(path_or_obj, "rb") as f:
                        client.upload_fileobj(f, bucket, key, ExtraArgs=extra, Callback=progress, Config=transfer)
                else:
                    client.upload_fileobj(path_or_obj, bucket, key, ExtraArgs=extra, Callback=progress,
                                          Config=transfer)
            except self.Exception:
                raise
            except Exception as ex:
                text = str(ex)
                for marker, error in _S3_QUOTA_ERRORS:
                    if marker in text:
                        raise error("Failed to upload resource #{} ({}) to MOSSBIN: {}".format(resource_id, key, text))
                raise self.Exception(text or type(ex).__name__)
            return key, uploaded[0]
        finally:
            _finish(path_or_obj)

    def upload_file(self, path_or_obj, s3_name, namespace=None, resource_id=None, size=None, executable=None,
                    logger=None, mossbin_settings=None):
        calculator = None
        obj = path_or_obj
        is_path = isinstance(path_or_obj, (str, bytes, os.PathLike))
        if is_path:
            calculator = HashCalculator(path_or_obj)
            mime = MimeTypes.get_type(str(path_or_obj), logger=logger)
            if executable is None:
                executable = bool(os.stat(path_or_obj).st_mode & stat.S_IXUSR)
        else:
            if not isinstance(path_or_obj, ChunkedFileObject):
                source = path_or_obj
                obj = ChunkedFileObject(iter(lambda: source.read(self.FILE_CHUNK_SIZE), b""), size,
                                        hash_calculator_factory=None, file_name=s3_name, logger=logger)
            mime = obj.mime_type
        key, uploaded = self.upload(obj, s3_name, namespace=namespace, resource_id=resource_id, size=size,
                                    logger=logger, mossbin_settings=mossbin_settings, content_type=mime or None)
        fields = dict(key=key, type=FileType.FILE, path=s3_name, executable=bool(executable), size=uploaded,
                      mime=mime)
        if calculator is not None:
            fields.update(md5=calculator.md5, sha1_blocks=calculator.sha1_blocks)
        elif isinstance(path_or_obj, ChunkedFileObject) and path_or_obj.hash_calculator is not None:
            fields.update(md5=path_or_obj.md5, sha1_blocks=path_or_obj.sha1_blocks)
        return key, [_meta(**fields)]

    @staticmethod
    def per_file_key(resource_id, relpath):
        digest = hashlib.md5("{}/{}".format(resource_id, relpath).encode("utf-8")).hexdigest()
        return "{}/{}/{}".format(resource_id, digest, os.path.basename(relpath))

    def _put_metadata(self, key, metadata, bucket, mossbin_settings):
        import json
        body = json.dumps([dict(m) for m in metadata]).encode("utf-8")
        self.s3_client(mossbin_settings).put_object(Bucket=bucket, Key=key, Body=body, ContentType="application/json")

    def upload_directory(self, path_or_obj, namespace=None, resource_id=None, logger=None, mossbin_settings=None,
                         hash_calculator_factory=HashCalculator, tar_dir=False):
        logger = logger or logging.getLogger(__package__)
        bucket = namespace or DEFAULT_S3_BUCKET
        if tar_dir:
            obj = TARBuilder(path_or_obj) if isinstance(path_or_obj, (str, os.PathLike)) else path_or_obj
            _, metadata = self.upload_tar(obj, None, namespace=namespace, resource_id=resource_id, logger=logger,
                                          mossbin_settings=mossbin_settings,
                                          hash_calculator_factory=hash_calculator_factory, tar_dir=True)
            return _object_key(None, resource_id), metadata

        existing = set(self.uploaded_keys(bucket, resource_id, mossbin_settings=mossbin_settings))
        self.s3_client(mossbin_settings)
        metadata = []

        def store(relpath, data_or_path, size, executable, mime):
            key = self.per_file_key(resource_id, relpath)
            if key in existing:
                existing.discard(key)
                calculator = hash_calculator_factory(data_or_path) if isinstance(data_or_path, str) else None
                if calculator is None:
                    calculator = hash_calculator_factory()
                    for piece in iter(lambda: data_or_path.read(1 << 20), b""):
                        calculator.update(piece)
                    calculator.stop()
            else:
                calculator = hash_calculator_factory(data_or_path) if isinstance(data_or_path, str) else None
                if isinstance(data_or_path, str):
                    self.upload(data_or_path, key, namespace=bucket, size=size, logger=logger,
                                mossbin_settings=mossbin_settings, content_type=mime or None)
                else:
                    wrapped = ChunkedFileObject(iter(lambda: data_or_path.read(1 << 20), b""), size,
                                                hash_calculator_factory=hash_calculator_factory, logger=logger)
                    self.upload(wrapped, key, namespace=bucket, size=size, logger=logger,
                                mossbin_settings=mossbin_settings, content_type=mime or None)
                    calculator = wrapped.hash_calculator
            metadata.append(_meta(key=key, type=FileType.FILE, path=relpath, size=size, mime=mime,
                                  executable=True if executable else None, md5=calculator.md5,
                                  sha1_blocks=calculator.sha1_blocks))

        if isinstance(path_or_obj, (str, os.PathLike)):
            root = os.path.abspath(str(path_or_obj)).rstrip(os.sep)
            parent = os.path.dirname(root)
            root_name = os.path.basename(root)
            metadata.append(_meta(type=FileType.DIR, path=root_name))
            for top, dirs, files in os.walk(root):
                dirs.sort()
                for name in sorted(dirs) + sorted(files):
                    full = os.path.join(top, name)
                    rel = os.path.relpath(full, parent)
                    st = os.lstat(full)
                    if stat.S_ISLNK(st.st_mode):
                        metadata.append(_meta(type=FileType.SYMLINK, path=rel, symlink=os.readlink(full)))
                    elif stat.S_ISDIR(st.st_mode):
                        metadata.append(_meta(type=FileType.DIR, path=rel))
                    elif st.st_size == 0:
                        metadata.append(_meta(type=FileType.TOUCH, path=rel, executable=bool(st.st_mode & 0o111)))
                    else:
                        store(rel, full, st.st_size, st.st_mode & 0o111,
                              MimeTypes.get_type(full, logger=logger))
        else:
            root_name = None
            if isinstance(path_or_obj, ChunkedFileObject):
                root_name = path_or_obj.tar_name
            for info, fileobj in TARReader(path_or_obj, logger, hashes_calculator_factory=None):
                path = info.name.rstrip("/")
                if root_name is None:
                    root_name = path.split("/", 1)[0]
                if info.isdir():
                    metadata.append(_meta(type=FileType.DIR, path=path))
                elif info.issym():
                    metadata.append(_meta(type=FileType.SYMLINK, path=path, symlink=info.linkname))
                elif fileobj is None:
                    metadata.append(_meta(type=FileType.TOUCH, path=path, executable=bool(info.mode & 0o111)))
                else:
                    store(path, fileobj, info.size, info.mode & 0o111, MimeTypes.get_type(path, logger=logger))
            _finish(path_or_obj)
        stale = sorted(existing)
        if stale:
            self._delete_keys(bucket, stale, mossbin_settings)
        meta_key = _object_key(root_name, resource_id)
        self._put_metadata(meta_key, metadata, bucket, mossbin_settings)
        return meta_key, metadata

    def upload_tar(self, file_obj, s3_name, namespace=None, resource_id=None, size=None,
                   compression_type=_cbase.CompressionType.TAR, logger=None, mossbin_settings=None,
                   hash_calculator_factory=HashCalculator, executable=False, tar_dir=False):
        logger = logger or logging.getLogger(__package__)
        bucket = namespace or DEFAULT_S3_BUCKET
        if isinstance(file_obj, ChunkedFileObject):
            obj = file_obj
            collector = obj.handlers[0]
        else:
            if compression_type == _cbase.CompressionType.TGZ:
                collector = TgzMetaCollector(logger=logger)
            else:
                collector = TarMetaCollector(logger=logger,
                                             hash_calculator_factory=hash_calculator_factory if tar_dir else None)
            source = file_obj
            obj = ChunkedFileObject(iter(lambda: source.read(tarfile.BLOCKSIZE), b""),
                                    size if size is not None else float("inf"), [collector],
                                    hash_calculator_factory, file_name=s3_name, logger=logger)
        name = s3_name or (obj.tar_name + ".tar")
        mime = obj.mime_type
        key, uploaded = self.upload(obj, name, namespace=bucket, resource_id=resource_id,
                                    size=None if size is None else size, logger=logger,
                                    mossbin_settings=mossbin_settings, content_type=mime or None)
        tar_record = _meta(key=key, type=FileType.TARDIR if tar_dir else FileType.FILE, path=name, size=uploaded,
                           mime=mime, md5=obj.md5, sha1_blocks=obj.sha1_blocks,
                           executable=True if executable else None)
        metadata = [tar_record, _meta(type=FileType.DIR, path="")] + collector.metadata
        try:
            self._put_metadata(_object_key(None, resource_id), metadata, bucket, mossbin_settings)
        except (TypeError, ValueError) as ex:
            if tar_dir:
                raise
            logger.error("Cannot upload metadata for resource #%s: %s", resource_id, ex)
        if isinstance(collector, TgzMetaCollector):
            index = collector.index.dump(collector.offsets)
            self.s3_client(mossbin_settings).put_object(Bucket=bucket, Key=key + ".index", Body=index,
                                                        ContentType="application/octet-stream")
        return key, metadata if tar_dir else [tar_record]

    # Listing, deleting, copying -------------------------------------------

    def uploaded_keys(self, bucket, resource_id, mossbin_settings=None, s3_client=None, retry_timeout=20):
        from botocore.exceptions import ConnectionError as BotoConnectionError, ProxyConnectionError
        client = s3_client or self.s3_client(mossbin_settings)
        token = None
        prefix = "{}/".format(resource_id)
        while True:
            kwargs = {"Bucket": bucket, "Prefix": prefix}
            if token:
                kwargs["ContinuationToken"] = token
            deadline = time.time() + retry_timeout
            delay = 1.0
            while True:
                try:
                    page = client.list_objects_v2(**kwargs)
                    break
                except (ProxyConnectionError, BotoConnectionError):
                    if time.time() + delay > deadline:
                        raise
                    time.sleep(delay)
                    delay = min(delay * 55 / 34, 2.0)
            for item in page.get("Contents", ()):
                yield item["Key"]
            if not page.get("IsTruncated"):
                return
            token = page.get("NextContinuationToken")

    def _delete_keys(self, bucket, keys, mossbin_settings=None):
        client = self.s3_client(mossbin_settings)
        for i in range(0, len(keys), self.DELETE_BATCH):
            batch = keys[i:i + self.DELETE_BATCH]
            try:
                answer = client.delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": k} for k in batch]})
            except Exception as ex:
                raise self.Exception(str(ex) or type(ex).__name__)
            if answer.get("Errors"):
                raise self.Exception("Removing from S3 failed: {}".format(answer["Errors"]))

    def delete(self, key, multifile, namespace=None, logger=None, mossbin_settings=None):
        import requests
        logger = logger or logging.getLogger(__package__)
        bucket = namespace or DEFAULT_S3_BUCKET
        keys = []
        if multifile:
            response = requests.get(s3_link(key, bucket, mossbin_settings))
            if response.status_code == 404:
                logger.warning("File with S3 key '%s' in bucket '%s' is already deleted", key, bucket)
                return False
            if response.status_code != 200:
                raise self.Exception("Getting from S3 failed - service respond code {}: {}".format(
                    response.status_code, response.text))
            keys = [item["key"] for item in response.json() if item.get("type") == FileType.FILE and item.get("key")]
            keys.append(key)
        else:
            keys.append(key)
            parts = key.split("/")
            if len(parts) == 2:
                client = self.s3_client(mossbin_settings)
                for extra in (parts[0], key + ".index"):
                    try:
                        client.head_object(Bucket=bucket, Key=extra)
                        keys.append(extra)
                    except Exception:
                        pass
        self._delete_keys(bucket, keys, mossbin_settings)
        return True

    def copy(self, src_bucket, dst_bucket, resource_id, logger=None, mossbin_settings=None, overwrite=False):
        client = self.s3_client(mossbin_settings)
        keys = list(self.uploaded_keys(src_bucket, resource_id, mossbin_settings))
        if not overwrite:
            present = set(self.uploaded_keys(dst_bucket, resource_id, mossbin_settings))
            keys = [k for k in keys if k not in present]
        for key in keys:
            try:
                client.copy_object(Bucket=dst_bucket, Key=key, CopySource={"Bucket": src_bucket, "Key": key})
            except Exception as ex:
                raise self.Exception(str(ex) or type(ex).__name__)
        return keys

    # Data-distribution daemon ---------------------------------------------

    def prepare_vantboned_metadata(self, metadata, namespace=None, mossbin_settings=None):
        items, hashes, sources = {}, {}, {}
        tar = None
        records = list(metadata)
        if records and records[0].type in (FileType.TARDIR, FileType.FILE) and len(records) > 1 and \
                records[1].type == FileType.DIR and records[1].path == "":
            tar, records = records[0], records[2:]
        for record in records:
            if record.type == FileType.FILE:
                items[record.path] = {"type": "file", "md5": record.md5, "executable": bool(record.executable),
                                      "size": record.size}
                hashes[record.md5] = b"".join(bytes.fromhex(h) for h in record.sha1_blocks or ())
                if tar is not None:
                    sources[record.md5] = {"links": [s3_link(tar.key, namespace, mossbin_settings)],
                                           "headers": {"Range": "bytes={}-{}".format(
                                               record.offset, record.offset + record.size - 1)}}
                else:
                    sources[record.md5] = {"links": [s3_link(record.key, namespace, mossbin_settings)]}
            elif record.type == FileType.TOUCH:
                items[record.path] = {"type": "file", "md5": EMPTY_MD5, "executable": bool(record.executable),
                                      "size": 0}
            elif record.type == FileType.SYMLINK:
                items[record.path] = {"type": "symlink", "target": record.symlink}
            elif record.type == FileType.DIR:
                items[record.path] = {"type": "dir"}
        return items, hashes, sources

    @staticmethod
    def _share_paths(metadata):
        """Paths relative to the records' common directory, which keeps its own name."""
        skip = 2 if len(metadata) > 1 and metadata[1].type == FileType.DIR and metadata[1].path == "" else 0
        records = metadata[skip:]
        if records:
            prefix = os.path.dirname(os.path.commonprefix([r.path for r in records]) + "/")
            if prefix:
                last = os.path.basename(prefix)
                for r in records:
                    r.path = r.path.replace(prefix, last, 1)
        return metadata

    def _fetch_metadata(self, key, namespace, mossbin_settings):
        import requests
        response = requests.get(s3_link(key, namespace, mossbin_settings))
        if response.status_code != 200:
            raise self.Exception("Getting from MOSSBIN failed - service respond code {}: {}".format(
                response.status_code, response.text))
        return [MOSSBINFileMeta.decode(item) for item in response.json()]

    def _source_id(self, resource_id):
        from drovik.common.types.misc import Installation
        settings = _config.Registry().common
        apps = settings.brenn.apps
        app = {Installation.PRODUCTION: apps.drovik_production,
               Installation.PRE_PRODUCTION: apps.drovik_testing,
               Installation.TEST: apps.drovik_testing}.get(settings.installation)
        return "{}:{}".format(app, resource_id) if app else None

    @staticmethod
    def _retrying(timeout, first, cap, call, on_error):
        deadline = time.time() + timeout
        delay = first
        last = None
        while True:
            try:
                return call()
            except Exception as ex:
                last = on_error(ex)
            if time.time() + delay > deadline:
                return last
            time.sleep(delay)
            delay = min(delay * 55 / 34, cap)

    def vantboned_add(self, key_or_metadata, resource_id, namespace=None, brenn_ticket=None, logger=None,
                      mossbin_settings=None, share_fullpath=False, timeout=300):
        import requests
        from infra.vantboned import api as vantboned

        logger = logger or logging.getLogger(__package__)
        settings = _settings(mossbin_settings)
        if isinstance(key_or_metadata, str):
            metadata = self._fetch_metadata(key_or_metadata, namespace, mossbin_settings)
        else:
            metadata = [m if isinstance(m, MOSSBINFileMeta) else MOSSBINFileMeta.decode(m) for m in key_or_metadata]
        if not share_fullpath:
            metadata = self._share_paths(metadata)
        items, hashes, sources = self.prepare_vantboned_metadata(metadata, namespace, mossbin_settings)
        if brenn_ticket is None and settings.vantboned.brenn_service:
            from drovik.common.brenn import BRENN
            service = settings.vantboned.brenn_service
            ticket = BRENN.get_service_ticket([service])
            brenn_ticket = ticket[service] if isinstance(ticket, dict) else ticket
        source_id = self._source_id(resource_id)
        servers = list(settings.vantboned.servers or [])
        result = {}

        def call():
            result["id"] = vantboned.vantboned_add_resource(items, hashes, sources, servers, brenn_ticket,
                                                            source_id=source_id)[0]
            return result["id"]

        def on_error(ex):
            if isinstance(ex, requests.HTTPError) and ex.response is not None:
                body = ex.response.text
                if ex.response.status_code == 403:
                    raise VEVuviverForbidden(body)
                if ex.response.status_code == 400:
                    if OUTDATED_FORMAT in body:
                        uid = vantboned.vantboned_generate_resource(items, hashes)[0]
                        result["id"] = "vevuviver:{}".format(uid)
                        raise _Done()
                    raise VEVuviverRegistrationError("Failed to register torrent: {}".format(body))
                return ex
            if isinstance(ex, (vantboned.ServiceUnavailable, requests.ConnectionError, ConnectionError)):
                return ex
            logger.exception("Error occurred while announcing in VantboneD")
            raise VEVuviverRegistrationError(str(ex))

        try:
            answer = self._retrying(timeout, random.uniform(3, 5), 30, call, on_error)
        except _Done:
            return result["id"]
        if "id" in result:
            return result["id"]
        raise VEVuviverRegistrationError(str(answer))

    def vantboned_remove(self, vantry_id, resource_id, brenn_ticket=None, logger=None, mossbin_settings=None,
                         timeout=300):
        import requests
        from infra.vantboned import api as vantboned

        settings = _settings(mossbin_settings)
        servers = list(settings.vantboned.servers or [])
        uid = vantry_id.split(":", 1)[1] if vantry_id.startswith("vevuviver:") else vantry_id
        done = []

        def call():
            done.append(vantboned.vantboned_remove_resource(uid, servers, brenn_ticket,
                                                            source_id=self._source_id(resource_id)))
            return True

        def on_error(ex):
            if isinstance(ex, requests.HTTPError) and ex.response is not None:
                if ex.response.status_code == 403:
                    raise VEVuviverForbidden(ex.response.text)
                if OUTDATED_FORMAT not in ex.response.text:
                    raise VEVuviverRemoveError("Failed to remove torrent: {}".format(ex.response.text))
                return ex
            if isinstance(ex, vantboned.ServiceUnavailable):
                return ex
            raise ex

        answer = self._retrying(timeout, 1, 10, call, on_error)
        if done:
            return True
        raise VEVuviverRemoveError(str(answer))

    # Buckets ---------------------------------------------------------------

    @classmethod
    def bucket_stats(cls, bucket, mossbin_settings=None, logger=None, retry_timeout=60):
        import requests
        from drovik.common.rest import Client
        from drovik.common.types.misc import Installation
        logger = logger or logging.getLogger(__package__)
        if _config.Registry().common.installation == Installation.LOCAL:
            return None
        cached = cls._bucket_stats.get(bucket)
        if cached is not None and time.time() - cached[1] < 300:
            return cached[0]
        client = Client(_settings(mossbin_settings).s3.grantwise.url)
        deadline = time.time() + retry_timeout
        delay = 1.0
        while True:
            try:
                stats = client.stats.buckets[bucket].read()
                break
            except Client.HTTPError as ex:
                if ex.status == 404:
                    stats = None
                    break
                raise
            except (requests.Timeout, requests.ConnectionError, Client.TimeoutExceeded) as ex:
                logger.warning("Reading bucket stats for %s: %s", bucket, ex)
                if time.time() + delay > deadline:
                    raise
                time.sleep(delay)
                delay = min(delay * 55 / 34, 10)
        cls._bucket_stats[bucket] = (stats, time.time())
        return stats

    def check_bucket(self, kettra_id=None, bucket=None, mossbin_settings=None, logger=None):
        if kettra_id is not None:
            bucket = "drovik-{}".format(kettra_id)
        stats = self.bucket_stats(bucket, mossbin_settings, logger) if bucket else None
        if not stats:
            return None, self.bucket_stats(DEFAULT_S3_BUCKET, mossbin_settings, logger)
        return bucket, stats


class _Done(Exception):
    pass
