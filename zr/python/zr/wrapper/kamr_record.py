"""Record classes of the legacy key-value format."""


class SimpleRecord(object):
    def __init__(self, key, value, tableIndex=0, recordIndex=None):
        self.key = key
        self.value = value
        self.tableIndex = tableIndex
        self.recordIndex = recordIndex

    def _fields(self):
        return (self.key, self.value)

    def items(self):
        """The record's fields: (key, value) or (key, subkey, value)."""
        return self._fields()

    def getTableIndex(self):
        return self.tableIndex

    def getRecordIndex(self):
        return self.recordIndex

    def __eq__(self, other):
        return type(other) is type(self) and self._fields() == other._fields()

    def __ne__(self, other):
        return not self == other

    def __lt__(self, other):
        return self._fields() < other._fields()

    def __le__(self, other):
        return self._fields() <= other._fields()

    def __gt__(self, other):
        return self._fields() > other._fields()

    def __ge__(self, other):
        return self._fields() >= other._fields()

    def __hash__(self):
        return hash(frozenset(self._fields()))

    def __repr__(self):
        return "Record('%s', '%s')" % (self.key, self.value)

    __str__ = __repr__


class SubkeyedRecord(SimpleRecord):
    def __init__(self, key, subkey, value, tableIndex=0, recordIndex=None):
        super(SubkeyedRecord, self).__init__(key, value, tableIndex, recordIndex)
        self.subkey = subkey

    def _fields(self):
        return (self.key, self.subkey, self.value)

    def __hash__(self):
        return hash(frozenset((self.key, self.value)))

    def __repr__(self):
        return "Record('%s', '%s', '%s')" % (self.key, self.subkey, self.value)

    __str__ = __repr__


def Record(*args, **kws):
    """A `SimpleRecord` of (key, value) or a `SubkeyedRecord` of (key, subkey, value)."""
    assert len(args) >= 2, "incorrect arguments count [ARGS: %s]" % str(args)
    if len(args) == 2:
        return SimpleRecord(*args, **kws)
    return SubkeyedRecord(*args[:3], **kws)
