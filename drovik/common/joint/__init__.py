"""Joint: the small duplex RPC of the task-execution service.

One connection carries any number of concurrent calls; a call may stream
intermediate values to its caller and receive values back while it runs. The
wire: a 5-byte greeting (age, magic) from the client, a 5-byte session packet
(age, session id) from the server, then msgpack arrays back to back in both
directions. Modules: `utils` (handshake), `errors`, `socket` (the socket
wrapper), `server` and `client`.
"""

import logging

from drovik.common.enum import Enum, GroupEnum

SID_BITS = 32

# Largest message a reader accepts unless its settings say otherwise
# (`max_message_size` of the `rpc` and `rpc.client` sections).
DEFAULT_MAX_MESSAGE_SIZE = 64 << 20


class _Log(object):
    """Hands out standard loggers by absolute name; levels are the logging set-up's business."""

    def getChild(self, name):
        return logging.getLogger(name)

    def setLevel(self, level):
        pass


class Context(object):
    """What a joint service runs with: its settings section `cfg` and `log`."""

    def __init__(self, cfg=None):
        self.cfg = cfg
        self.log = _Log()


class Message(Enum):
    """Message kinds: the first element of every message."""

    class Group(GroupEnum):
        REQUESTS = None
        RESPONSES = None
        CALL_RESPONSES = None

    with Group.REQUESTS:
        CALL = None
        FEEDBACK = None
        PING = None
        DROP = None

    with Group.RESPONSES:
        REGISTERED = None
        STATE = None
        PONG = None
        ERROR = None
        FAILED = None
        COMPLETE = None
        RECONNECT = None


Message.Group.CALL_RESPONSES = (Message.REGISTERED, Message.STATE, Message.FAILED, Message.COMPLETE, Message.PONG)


def message_kind(message):
    """The first element of a message as text, whether it came as text or bytes."""
    kind = message[0] if isinstance(message, (list, tuple)) and message else None
    if isinstance(kind, bytes):
        kind = kind.decode("utf-8", "replace")
    return kind


def max_message_size(cfg):
    """The message size limit of a settings section (`max_message_size`)."""
    value = getattr(cfg, "max_message_size", None) if cfg is not None else None
    return int(value) if value else DEFAULT_MAX_MESSAGE_SIZE
