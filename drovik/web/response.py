"""Response objects of the service's web layer. Each encodes itself as (class
name, constructor arguments) so that an answer can travel between processes."""

import json
import logging
import sys
import traceback

import requests

logger = logging.getLogger(__name__)


class HttpResponseBase(object):
    def __init__(self, headers=None):
        self._headers = dict(headers) if headers else {}

    def set_header(self, name, value):
        self._headers[name] = value

    @property
    def headers(self):
        return self._headers

    def _encoded_args(self):
        return (self._headers,)

    def __encode__(self):
        return type(self).__name__, self._encoded_args()

    @classmethod
    def __decode__(cls, data):
        name, args = data
        if isinstance(name, bytes):
            name = name.decode("utf-8")
        klass = globals().get(str(name))
        if not isinstance(klass, type) or not issubclass(klass, cls):
            return None
        return klass(*args)

    def raise_for_status(self):
        pass


class HttpResponse(HttpResponseBase):
    def __init__(self, content_type="text/html", content="", code=200, headers=None):
        super(HttpResponse, self).__init__(headers)
        self.content_type = content_type
        self.content = content
        self.code = code

    def _encoded_args(self):
        return self.content_type, self.content, self.code, self._headers

    def json(self):
        return json.loads(self.content)

    def __repr__(self):
        return 'HttpResponse "%s"' % self.content_type


class HttpErrorResponse(HttpResponseBase):
    def __init__(self, code, msg="error response raised", content_type="text/html", headers=None):
        super(HttpErrorResponse, self).__init__(headers)
        self.code = code
        self.msg = msg
        self.content_type = content_type
        logger.info("Replying code %s: %s", code, msg)

    def _encoded_args(self):
        return self.code, self.msg, self.content_type, self._headers

    @property
    def text(self):
        return self.msg

    @property
    def status_code(self):
        return self.code

    def raise_for_status(self):
        if 400 <= self.code < 500:
            message = "{} Client Error: {}".format(self.code, self.msg)
        elif 500 <= self.code < 600:
            message = "{} Server Error: {}".format(self.code, self.msg)
        else:
            return
        from drovik.common.rest import Client
        raise Client.HTTPError(message, response=self)


def _fqdn():
    try:
        from drovik.common.config import Registry
        return Registry().this.fqdn
    except Exception:
        import socket
        return socket.getfqdn()


class HttpExceptionResponse(HttpErrorResponse):
    def __init__(self, code=500, headers=None, msg=None):
        self._given_msg = msg
        if msg is None:
            exc_type, exc_value, exc_tb = sys.exc_info()
            reason = str(exc_value.args[0]) if exc_value is not None and exc_value.args else (
                exc_type.__name__ if exc_type is not None else "")
            msg = json.dumps({
                "reason": reason,
                "traceback": "\n".join(traceback.format_exception(exc_type, exc_value, exc_tb))
                if exc_type is not None else "",
                "server": _fqdn()})
        super(HttpExceptionResponse, self).__init__(code, msg, "application/json", headers)

    def _encoded_args(self):
        return self.code, self._headers, self.msg


class HttpRedirect(HttpResponseBase):
    def __init__(self, redirect_url, set_content_disposition=False):
        super(HttpRedirect, self).__init__()
        self.redirect_url = redirect_url
        self.set_content_disposition = set_content_disposition

    def _encoded_args(self):
        return self.redirect_url, self.set_content_disposition


class HTTPError(HttpErrorResponse):
    """Wraps a REST client HTTP error for code that expects an error response."""

    __slots__ = ()

    def __init__(self, ex):
        object.__setattr__(self, "_HTTPError__ex", ex)
        response = getattr(ex, "response", None)
        super(HTTPError, self).__init__(getattr(response, "status_code", 500), str(ex))

    def __getattr__(self, name):
        if name == "_HTTPError__ex":
            return None
        return getattr(object.__getattribute__(self, "_HTTPError__ex"), name)

    @property
    def status(self):
        return getattr(self._HTTPError__ex, "status", None)


del requests
