"""Client of umbrex, the user-authentication service: passwords, session cookies,
OAuth tokens and addresses are checked, and account data is read."""

import sys

from umbrexer.environment import ENV, url_from_kenv  # noqa: F401
from umbrexer.exceptions import (  # noqa: F401
    AccessDenied,
    ConnectionError,
    FieldRequiredError,
    HTTPError,
    InvalidParamsError,
    ResponseError,
    TemporaryError,
    TransportError,
    UmbrexError,
    UnknownError,
)
from umbrexer.umbrexer import URL, Umbrex  # noqa: F401

__version__ = '2.1.0'

if str(sys.version_info[0]) == '3':
    from umbrexer._async import AsyncUmbrex  # noqa: F401
