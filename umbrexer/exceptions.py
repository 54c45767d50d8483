"""Errors of the umbrex client.

Texts of transport errors never show the query of a request: session cookies
and other credentials travel there."""

import re

_QUERY = re.compile(r"\?[^\s'\"()<>]*")


def _redacted(error):
    return _QUERY.sub('?<query hidden>', str(error))


class UmbrexError(Exception):
    pass


class TransportError(UmbrexError):
    def __str__(self):
        return ' '.join(_redacted(arg) for arg in self.args)


class ConnectionError(TransportError):
    def __init__(self, exc):
        super(ConnectionError, self).__init__(exc)
        self.exc = exc


class HTTPError(TransportError):
    def __init__(self, response, *args):
        super(HTTPError, self).__init__(response, *args)
        self.response = response

    def __str__(self):
        return _redacted(self.response)


class FieldRequiredError(UmbrexError):
    pass


class ResponseError(UmbrexError):
    def __init__(self, id, value, error):
        super(ResponseError, self).__init__(id, value, error)
        self.id = id
        self.value = value
        self.error = error

    def __str__(self):
        return '<%s>' % (self.error,)


class AccessDenied(ResponseError):
    pass


class TemporaryError(ResponseError):
    pass


class InvalidParamsError(ResponseError):
    pass


class UnknownError(ResponseError):
    pass
