"""Errors of the umbrex client.

Texts of transport errors never show the query of a request: session cookies
and other credentials travel there."""

import re

# A query runs to the next white space: quotes and parentheses may stand
# unescaped inside it. A hidden query is not hidden again.
_HIDDEN = '?<query hidden>'
_QUERY = re.compile(r"\?(?!<query hidden>)\S+")


def _redacted(error):
    return _QUERY.sub(_HIDDEN, str(error))


class UmbrexError(Exception):
    pass


class TransportError(UmbrexError):
    """The arguments are kept as their redacted texts, so that neither str,
    repr nor args carry a query; the attributes `exc` and `response` of the
    subclasses hold the causes themselves."""

    def __init__(self, *args):
        super(TransportError, self).__init__(*(_redacted(arg) for arg in args))

    def __str__(self):
        return ' '.join(self.args)


class ConnectionError(TransportError):
    def __init__(self, exc):
        super(ConnectionError, self).__init__(exc)
        self.exc = exc


class HTTPError(TransportError):
    def __init__(self, response, *args):
        super(HTTPError, self).__init__(response, *args)
        self.response = response

    def __str__(self):
        return self.args[0]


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
