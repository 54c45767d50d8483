"""The client of the blob storage's HTTP interface and the helpers its S3 client shares."""

import logging
import math
import os
import xml.etree.ElementTree as ElementTree

from drovik.common.mossbin import (
    DEFAULT_MOSSBIN_NAMESPACE, MB, _MOSSBINException, _settings, FatalError, InsufficientBucketSpace,
    InsufficientSpace, TooManyRequests, UnexpectedEndOfFile, VEVuviverError, VEVuviverForbidden,
    VEVuviverMismatch, VEVuviverRegistrationError, VEVuviverRemoveError, ZeroSize,
)
from drovik.common.mossbin.tar import ChunkedFileObject


def _finish(obj):
    if isinstance(obj, ChunkedFileObject):
        obj.finish()


def _file_size(path_or_obj, size):
    if size is None and isinstance(path_or_obj, (str, bytes, os.PathLike)):
        size = os.path.getsize(path_or_obj)
    return size


def _object_key(name, resource_id):
    if resource_id is None:
        return name
    return "{}/{}".format(resource_id, name) if name else str(resource_id)


class MOSSBIN(object):
    """The blob storage's HTTP interface."""

    UPLOAD_MIN_SPEED = 10 * MB
    Exception = _MOSSBINException
    VEVuviverError = VEVuviverError
    VEVuviverMismatch = VEVuviverMismatch
    VEVuviverRegistrationError = VEVuviverRegistrationError
    VEVuviverRemoveError = VEVuviverRemoveError
    VEVuviverForbidden = VEVuviverForbidden
    FatalError = FatalError
    ZeroSize = ZeroSize
    InsufficientSpace = InsufficientSpace
    InsufficientBucketSpace = InsufficientBucketSpace
    TooManyRequests = TooManyRequests
    UnexpectedEndOfFile = UnexpectedEndOfFile

    _instances = {}

    def __new__(cls, *args, **kwargs):
        instance = MOSSBIN._instances.get(cls)
        if instance is None:
            instance = MOSSBIN._instances[cls] = super(MOSSBIN, cls).__new__(cls)
        return instance

    @classmethod
    def upload_timeout(cls, size):
        return max(60, int(math.ceil(float(size) / cls.UPLOAD_MIN_SPEED)))

    def upload(self, path, mossbin_name, brenn_service=None, namespace=None, resource_id=None, ttl=None, size=None,
               timeout=None, logger=None, mossbin_settings=None, token=None):
        import requests

        logger = logger or logging.getLogger(__package__)
        settings = _settings(mossbin_settings)
        name = _object_key(mossbin_name, resource_id)
        try:
            size = _file_size(path, size)
            if timeout is None:
                timeout = self.upload_timeout(size)
            if not size:
                raise ZeroSize("File with zero size cannot be uploaded to MOSSBIN: {}".format(name))
            headers = {"Content-Length": str(size)}
            if token:
                headers["Authorization"] = "Basic " + token
            else:
                service = brenn_service or settings.up.brenn_service
                if service:
                    try:
                        from drovik.common.brenn import BRENN
                        ticket = BRENN.get_service_ticket([service])
                        headers["X-Vq-Service-Ticket"] = ticket[service] if isinstance(ticket, dict) else ticket
                    except Exception as ex:
                        logger.error("Got error from brenntool: %s", ex)
            params = {"expire": "{}d".format(ttl)} if ttl else None
            url = "{}/upload-{}/{}".format(settings.up.url, namespace or DEFAULT_MOSSBIN_NAMESPACE, name)
            if isinstance(path, (str, bytes, os.PathLike)):
                with open(path, "rb") as body:
                    response = requests.post(url, data=body, params=params, headers=headers, timeout=timeout)
            else:
                response = requests.post(url, data=_limited(path, size), params=params, headers=headers,
                                         timeout=timeout)
            text = response.text
            if response.status_code == 403:
                try:
                    key = ElementTree.fromstring(text).find(".//key").text
                except Exception as ex:
                    raise self.Exception("Data upload failed - unable to parse FORBIDDEN response: {}. Data is: {}"
                                         .format(ex, text))
                logger.info("Data already uploaded with key %s", key)
                return key
            if response.status_code != 200:
                raise self.Exception("Data upload failed - service respond code {}: {}".format(
                    response.status_code, text))
            try:
                key = ElementTree.fromstring(text).attrib["key"]
            except Exception as ex:
                raise self.Exception("Data upload failed - unable to parse response: {}. Data is: {}".format(ex, text))
            return key
        finally:
            _finish(path)

    def remove_torrent(self, vantry_id, timeout=None, logger=None, mossbin_settings=None):
        import requests
        try:
            response = requests.get("{}/remove".format(_settings(mossbin_settings).rb.url),
                                    params={"vevuviver_id": vantry_id}, timeout=timeout)
            response.raise_for_status()
        except requests.HTTPError as ex:
            raise VEVuviverRemoveError("Remove torrent failed: {}".format(ex))


def _limited(fileobj, size, piece=1 << 20):
    left = size
    while left:
        data = fileobj.read(min(piece, left))
        if not data:
            break
        left -= len(data)
        yield data
