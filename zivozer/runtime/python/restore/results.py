"""What a child's failure comes back as when it is not the child's own value.

A failure that cannot be restored comes back as a NonImportableException that
carries the child's class name, text and traceback. An object of a restored value
that could not be made without running code of its class (a path, a date, an enum
member, a library's object) is kept as a StandIn that names its class and holds
the plain values it was sent with. A StandIn pickles as a call of `_stand_in`, named
by the restoring package (as results stored before have named it), so that one
passed on comes back as itself.
"""

# The package that restores a failure: the module by which its pickles name it.
_PACKAGE = __name__.rpartition(".")[0]


class NonImportableException(Exception):
    """The failure of a remote zivozer run: `remote_type` (the class as its module
    path, ':' and name), `remote_message` (its text) and `remote_traceback`."""

    # Results have always named the class by the module that holds the zivozer base
    # classes, which holds it still: readers of either module find it by that name.
    __module__ = "zivozer.runtime.python.base"

    def __init__(self, remote_type="", remote_message="", remote_traceback=""):
        super(NonImportableException, self).__init__(remote_type, remote_message)
        self.remote_type = remote_type
        self.remote_message = remote_message
        self.remote_traceback = remote_traceback

    def __str__(self):
        if self.remote_type:
            return "{}: {}".format(self.remote_type, self.remote_message)
        return self.remote_message

    def __reduce__(self):
        # The notes travel too: passed on, the failure is shown with them, and they are
        # told apart from its text by the next parent.
        return type(self), (self.remote_type, self.remote_message, self.remote_traceback), (self.__dict__ or None)


class StandIn(object):
    """An object of a child's failure that is not made in the parent: `stand_in_for`
    names what would have made it ("module:qualified name" of its class or of the
    function called), `stand_in_args` holds the arguments it was made with (None for
    a reference to the class or function itself, not called), `stand_in_state` the
    state it was given (None if none), `stand_in_items` the items and
    `stand_in_entries` the (key, value) pairs added to it. The entries of a state
    that is a dict (or of a (dict, slots) pair) read as its attributes."""

    __module__ = _PACKAGE
    __slots__ = ("stand_in_for", "stand_in_args", "stand_in_state", "stand_in_items", "stand_in_entries")

    def __init__(self, stand_in_for, stand_in_args=None, stand_in_state=None, stand_in_items=None,
                 stand_in_entries=None):
        self.stand_in_for = stand_in_for
        self.stand_in_args = stand_in_args
        self.stand_in_state = stand_in_state
        self.stand_in_items = [] if stand_in_items is None else stand_in_items
        self.stand_in_entries = [] if stand_in_entries is None else stand_in_entries

    def __getattr__(self, name):
        if not name.startswith("__"):
            state = StandIn.stand_in_state.__get__(self)
            parts = state if type(state) is tuple and len(state) == 2 else (state,)
            for part in parts:
                if type(part) is dict and name in part:
                    return part[name]
        raise AttributeError(name)

    def __repr__(self):
        module, _, qualname = self.stand_in_for.partition(":")
        shown = [module + "." + qualname if qualname else module]
        if self.stand_in_args is not None:
            args = self.stand_in_args
            shown.append("(" + ", ".join(repr(arg) for arg in args) + ")" if type(args) is tuple else repr(args))
        if self.stand_in_state is not None:
            shown.append(" with state " + repr(self.stand_in_state))
        if self.stand_in_items:
            shown.append(" with items " + repr(self.stand_in_items))
        if self.stand_in_entries:
            shown.append(" with entries " + repr(self.stand_in_entries))
        return "<stand-in for {}>".format("".join(shown))

    def __reduce__(self):
        return _stand_in, (self.stand_in_for, self.stand_in_args, self.stand_in_state, self.stand_in_items,
                           self.stand_in_entries)


def _stand_in(stand_in_for, args, state, items, entries):
    """A StandIn of the values it was pickled with: a stand-in passed on comes back as
    itself."""
    return StandIn(stand_in_for, args, state, items, entries)


_stand_in.__module__ = _PACKAGE
_STAND_IN_PATH = (_PACKAGE, "_stand_in")


class _Refused(Exception):
    """A child's exception class or value that is not restored here."""
