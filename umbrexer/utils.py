"""Helpers of the umbrex client."""

import collections.abc
import socket

import requests
from requests.adapters import HTTPAdapter
from urllib3.util.retry import Retry


def get_my_ip(fallback='127.0.0.1'):
    try:
        addresses = socket.gethostbyname_ex(socket.gethostname())[2]
    except (socket.error, UnicodeError):
        return fallback
    for address in addresses:
        if not address.startswith('127.'):
            return address
    return fallback


def requests_retry_session(retries=3, backoff_factor=0.3, status_forcelist=(500, 502, 504), session=None):
    session = session or requests.Session()
    retry = Retry(
        total=retries,
        read=retries,
        connect=retries,
        backoff_factor=backoff_factor,
        status_forcelist=status_forcelist,
    )
    adapter = HTTPAdapter(max_retries=retry)
    session.mount('http://', adapter)
    session.mount('https://', adapter)
    return session


def choose_first_not_none(iterable):
    if isinstance(iterable, collections.abc.Mapping):
        for key, value in iterable.items():
            if value:
                return {key: value}
        return None
    for value in iterable:
        if value:
            return value
    return None
