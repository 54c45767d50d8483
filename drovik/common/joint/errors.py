"""Exceptions of the joint RPC."""


class RPCError(Exception):
    """Generic error of the library. Built from (message, session) or (message,
    session, job id) it reads "{session} message" or "{session:job} message"."""

    def __str__(self):
        args = self.args
        if len(args) == 2:
            return "{%s} %s" % (args[1], args[0])
        if len(args) == 3:
            return "{%s:%d} %s" % (args[1], args[2], args[0])
        return super(RPCError, self).__str__()


class ProtocolError(RPCError):
    """The peer sent unacceptable data."""


class Timeout(RPCError):
    """Some time-out passed."""


class HandshakeError(RPCError):
    """The connection could not be set up."""


class HandshakeTimeout(HandshakeError, Timeout):
    """The handshake timed out."""


class CallError(RPCError):
    """A remote call could not be processed."""


class Reconnect(CallError):
    """The server is stopping: reconnect and repeat the call."""


class CallTimeout(CallError, Timeout):
    """Waiting for a call's registration or completion timed out."""


class ServerUnavailable(RPCError):
    """The server stopped answering."""


class ServerError(RPCError):
    """The remote method raised. `tb` holds the remote traceback; `propagate`
    tells a server that catches it while serving another call to send `tb` on
    instead of its own traceback."""

    def __init__(self, *args, **kwargs):
        self._described = bool(kwargs)
        self.sid = kwargs.pop("sid", None)
        self.jid = kwargs.pop("jid", None)
        self.module = kwargs.pop("module", None)
        self.cls = kwargs.pop("cls", None)
        self.tb = kwargs.pop("tb", None)
        self.propagate = kwargs.pop("propagate", False)
        if kwargs:
            raise TypeError("Unexpected keyword arguments: {}".format(", ".join(sorted(kwargs))))
        Exception.__init__(self, *args)

    def __str__(self):
        if getattr(self, "_described", False):
            return "{%s:%s}: %s.%s%r" % (self.sid, self.jid, self.module, self.cls, self.args)
        return RPCError.__str__(self)


class SilentException(ServerError):
    """An expected failure of a remote method: the server does not log it as an error."""


class CallResult(Exception):
    """Raised by a generator method with its return value as the single argument."""
