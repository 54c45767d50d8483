"""Reading a tar archive's headers as GNU tar reads them when it unpacks: HeaderReader, which every reader of tar
archives in the project feeds, pulling the bytes from a file or given them piece by piece.

- Each member may have headers before its own: GNU long names ("L") and long link targets ("K"), pax extended
  headers ("x") and global headers ("g"). Of each kind the last one before the member counts, whole: a later
  extended header takes the place of an earlier one (their keywords are not merged), and so does a later
  global header, which holds for every member after it until the next one. Of a keyword said twice in one
  header the value GNU tar is left with counts: an extended header's last, a global header's first (GNU tar
  applies a global header's records last first); a number or a time that is none leaves the one said before.
- A member's name is the extended header's "GNU.sparse.name", else the global header's (whatever the member's
  type, sparse or not), else the extended header's "path", else the global header's, else the long name, else
  the name in its own header (after the ustar prefix); its link target the same with "linkpath" and the long
  link; its size and time the extended header's, else the global header's, else its own header's. Names and
  link targets end at a NUL.
- A pax time is read as GNU tar reads it: an optional "-", digits, and a fraction of which the first nine
  digits count (further ones round a negative time down); what follows is not read. One that is no time, or
  out of range, leaves the global header's, else the time of the member's own header (and so for its owner's
  ids and names).
- Fields that a member's type does not use are not read: the size of a hard link, the device numbers of
  anything but a device.
- Links, directories, devices and FIFOs have no data after their header, whatever a size says: what stands
  there is the next header. A regular member whose name ends in "/" is a directory, with no data either; so is
  the directory of an incremental archive, but for its data, the list of what it held, which are stepped over.
- Sizes and sparse maps: a sparse size ("GNU.sparse.realsize" or "GNU.sparse.size") is the size of a member
  that is not sparse, of its data and of what is stepped over to the next header. An old GNU sparse member
  ("S") is one only after GNU's own magic; it carries its map's first entries in its header and the others in
  extension blocks after it (counted with the headers), each read only after a header or block full of
  entries that says one follows. After another magic it is a regular file, named after the ustar prefix. A
  member of a pax archive (an extended header before it, ustar's magic in its own, where no other archiver's
  times stand) is a sparse file, whatever its type says, when its headers leave a sparse map (formats 0.0 and
  0.1: "numblocks" makes room for the entries, "offset" and "numbytes", or "map", fill it, in the order GNU tar
  applies them) or name a format ("GNU.sparse.major", 1.0) whose map is at the start of its data, which the
  reader of the data reads (`map_in_data`). Each piece of a sparse file is stored in blocks of its own.
- Limits: the headers of one member (extended headers, long names, sparse extension blocks) may take 1 MiB and
  be at most 32 before it; global headers may set 64 keywords, and give a sparse map of 64 entries; names, and the targets of links, may take
  PATH_MAX bytes; the decimal numbers of extended headers have at most 20 digits. A header that breaks these,
  has a negative size (in a member's own header whatever an extended header says, as GNU tar takes it), a bad
  checksum, a field that is no number, damaged records or is cut short is a refusal (tarfile.TarError) naming
  the member before it, or the member itself when its own header could be read. NUL bytes may follow the last
  record of an extended header, as GNU tar takes them.
- What an extended header says is kept only for the keywords a member is made from; the other records are not
  copied (a global header's keywords are counted, for their limit), so that what one member's headers cost in
  memory is bounded by what they say of it, not by their size. An owner's name longer than NAME_MAX names
  nobody (the member's own header's stays), and of a sparse map only the entries that do something are kept
  (kept())."""

import tarfile

from ._common import NAME_MAX, PATH_MAX, Refused, cut, refuse, shown

BLOCK = 512
ZERO_BLOCK = b"\0" * BLOCK
# What the headers of one member may take, and how many headers may stand before it.
HEADERS_MAX = 1 << 20
HEADERS_NESTED = 32
# How many keywords a global header may set: it applies to every member after it.
GLOBAL_KEYWORDS = 64
# The longest decimal number an extended header may hold: more than any size or time of an archive has.
DIGITS = 20

LONG_NAME, LONG_LINK = b"L", b"K"
EXTENDED, GLOBAL = b"x", b"g"
EXTENSIONS = (LONG_NAME, LONG_LINK, EXTENDED, GLOBAL, b"X")
OLD_SPARSE = b"S"
LABEL = b"V"
# The rest of a file begun in another volume of a multi-volume archive.
CONTINUED = b"M"
REGULAR = (b"0", b"\0", b"7")
HARD_LINK = b"1"
LINKS = (b"1", b"2")
DEVICES = (b"3", b"4")
DIRECTORY = b"5"
# Hard and symbolic links, devices, directories and FIFOs: no data follow their header.
DATALESS = (b"1", b"2", b"3", b"4", b"5", b"6")
# A directory of an incremental archive: its data list what it held.
DUMPDIR = b"D"

# The keywords of extended headers a member is made from; those holding names are read in the header's charset.
_KEPT = frozenset([b"path", b"linkpath", b"size", b"mtime", b"uid", b"gid", b"uname", b"gname", b"hdrcharset",
                   b"GNU.sparse.major", b"GNU.sparse.minor", b"GNU.sparse.name", b"GNU.sparse.realsize"])
# Two names of one keyword: the size of a sparse file (GNU tar takes either for the size of any member).
_ALIASES = {b"GNU.sparse.size": b"GNU.sparse.realsize"}
_NAMES = (b"path", b"linkpath", b"GNU.sparse.name", b"uname", b"gname")
# Those read as numbers or as a time, and those of them that size what a member is stepped by.
_NUMBERS = frozenset([b"size", b"uid", b"gid", b"GNU.sparse.realsize", b"GNU.sparse.major", b"GNU.sparse.minor"])
_TIMES = frozenset([b"mtime"])
_STEPPED = frozenset([b"size", b"GNU.sparse.realsize"])
# Those that end at a NUL, as names do.
_PATHS = (b"path", b"linkpath", b"GNU.sparse.name")
# The records of a sparse map of formats 0.0 and 0.1, kept in order: how many entries it has, an entry's offset
# and its length (0.0), the entries (0.1).
NUMBLOCKS, OFFSET, NUMBYTES, MAP = (b"GNU.sparse.numblocks", b"GNU.sparse.offset", b"GNU.sparse.numbytes",
                                    b"GNU.sparse.map")
_MAP_RECORDS = frozenset([NUMBLOCKS, OFFSET, NUMBYTES, MAP])
# The first bytes of those keywords: a record of another keyword is not taken apart (no copy of it is made).
_FIRST = frozenset(keyword[0] for keyword in _KEPT.union(_ALIASES, _MAP_RECORDS))
# The magic of GNU's own formats, and of ustar's and pax's (whatever version follows it).
GNU_MAGIC, USTAR_MAGIC = b"ustar  \0", b"ustar\0"
_OCTAL = frozenset(b"01234567")
# The bytes a signed checksum counts as negative.
_LOW = bytes(range(128))
_NS = 10 ** 9
_TIME_RANGE = 1 << 63


def blocks(size):
    """`size` rounded up to whole blocks."""
    return -(-size // BLOCK) * BLOCK


def nts(data, encoding, errors):
    return data.split(b"\0", 1)[0].decode(encoding, errors)


def number(field):
    """A number field of a header: octal digits ended by NUL or space, or base-256 (negative when the first
    byte is 0xff); None when it is neither."""
    if field[:1] in (b"\x80", b"\xff"):
        value = int.from_bytes(field[1:], "big")
        return value - (1 << (8 * (len(field) - 1))) if field[:1] == b"\xff" else value
    digits = field.split(b"\0", 1)[0].strip(b" ")
    if digits.strip(b"01234567"):
        return None
    return int(digits, 8) if digits else 0


def decimal(text):
    """A non-negative decimal number of an extended header, or None."""
    if not text or len(text) > DIGITS or text.strip("0123456789"):
        return None
    return int(text)


def pax_time(text):
    """The nanoseconds since the epoch of a pax time, read as GNU tar reads it; None when it is none or is out
    of range."""
    negative = text.startswith("-")
    digits = text[1:] if negative else text
    rest = digits.lstrip("0123456789")
    whole = digits[:len(digits) - len(rest)].lstrip("0") or "0"
    if len(digits) == len(rest) or len(whole) > 19:
        return None
    fraction = ""
    if rest.startswith("."):
        fraction = rest[1:]
        fraction = fraction[:len(fraction) - len(fraction.lstrip("0123456789"))]
    seconds = int(whole)
    if seconds >= _TIME_RANGE:
        return None
    ns = seconds * _NS + int(fraction[:9].ljust(9, "0"))
    if negative:
        ns = -ns - (1 if fraction[9:].strip("0") else 0)
    return ns


def owner(text):
    """A user's or group's name of an extended header; None for one longer than NAME_MAX, which names no user or
    group (the member's own header's stays): a member keeps what it says of it."""
    return text if len(text) <= NAME_MAX else None


def kept(entries):
    """The (offset, length) entries of a sparse map that do something, in order. One of no length cuts the file
    at its offset, or makes it that long (GNU tar ends a map with one, at the file's size): of a run of them, what
    the lowest and the last do is kept, and of a run before anything is written, what the last does (at offset
    0, nothing). A negative one is kept, to be refused."""
    out = []
    low = last = None
    for offset, length in entries:
        if not length:
            low = offset if low is None else min(low, offset)
            last = offset
            continue
        if last is not None:
            _cuts(out, low, last)
            low = last = None
        out.append((offset, length))
    if last is not None:
        _cuts(out, low, last)
    return out


def _cuts(out, low, last):
    if low < 0 or (out and low < last):
        out.append((low, 0))
    if out or last:
        out.append((last, 0))


def names_directory(kind, name):
    """Whether a member is a directory: as GNU tar takes them, a regular member whose name ends in "/" is one, and
    so is the directory of an incremental archive."""
    return kind in (DIRECTORY, DUMPDIR) or (kind in REGULAR and name.endswith("/"))


def _other_times(block):
    """Whether a header with ustar's magic holds access and change times where ustar's prefix ends (another
    archiver's format, whose sparse members GNU tar reads otherwise; pax sparse maps it does not read)."""
    return (block[475] == 0 and block[476] in _OCTAL and block[487] == 0x20 and block[488] in _OCTAL and
            block[499] == 0x20)


def _checksum_matches(block):
    stored = number(block[148:156])
    if stored is None:
        return False
    head, tail = block[:148], block[156:]
    unsigned = 256 + sum(head) + sum(tail)
    if stored == unsigned:
        return True
    # as some old archivers summed the bytes, signed
    high = len(head.translate(None, _LOW)) + len(tail.translate(None, _LOW))
    return stored == unsigned - 256 * high


def _decode(raw, encoding, fallback, errors):
    try:
        return raw.decode(encoding, "strict")
    except UnicodeDecodeError:
        return raw.decode(fallback, errors)


def _too_long(text):
    if len(text) <= PATH_MAX // 4:
        return False
    try:
        return len(text.encode("utf-8", "surrogateescape")) > PATH_MAX
    except UnicodeEncodeError:
        return len(text.encode("utf-8", "surrogatepass")) > PATH_MAX


def _valid(keyword, value):
    """Whether GNU tar takes `value` for `keyword`: a number, or a time, where one is wanted (one that is not leaves
    what was said before)."""
    if keyword in _TIMES:
        return pax_time(value.decode("ascii", "replace")) is not None
    if keyword in _NUMBERS:
        return decimal(value.decode("ascii", "replace")) is not None
    return True


def records(data, encoding, errors, counting=False):
    """What an extended header whose data are `data` says: (keyword -> value as text, for the keywords a member
    is made from; how many keywords it sets, or entries its sparse maps give if more, counted up to one past
    GLOBAL_KEYWORDS when `counting`, else 0; the
    records of a sparse map, (keyword, value as text) in the order GNU tar applies them), or the offset of the
    first record that is damaged. Of a keyword said more than once the value GNU tar is left with counts: it
    applies an extended header's records in order and a global header's last first (`counting`), and a number
    or a time that is none leaves the one before, but for the sizes a member is stepped by, which are then
    refused. Names are read in the charset it declares (hdrcharset), UTF-8 otherwise, the archive's encoding when
    that fails, and end at a NUL. NUL bytes may follow the last record."""
    raw = {}
    frozen = set()      # sizes said wrongly: refused, whatever else is said
    sparse_map = []
    keywords = set()
    # the entries of a global header's maps: every member after it is decoded from them
    map_entries = 0
    find = data.find
    pos, end = 0, len(data)
    while pos < end and data[pos] != 0:
        space = find(b" ", pos, pos + DIGITS + 1)
        digits = data[pos:space] if space > pos else b""
        if not digits.isdigit():
            return pos
        stop = pos + int(digits)
        if stop - pos < 5 or stop > end or space + 1 >= stop or data[stop - 1] != 0x0a:
            return pos
        equals = find(b"=", space + 1, stop)
        if equals <= space + 1:
            return pos
        if counting or data[space + 1] in _FIRST:
            keyword = data[space + 1:equals]
            if counting and len(keywords) <= GLOBAL_KEYWORDS:
                keywords.add(keyword)
            keyword = _ALIASES.get(keyword, keyword)
            if keyword in _MAP_RECORDS:
                if counting and keyword == MAP:
                    map_entries += (data.count(b",", equals + 1, stop - 1) + 1) // 2
                # (those of a global header are kept for every member after it: no more than its keywords)
                if not counting or len(sparse_map) <= GLOBAL_KEYWORDS:
                    sparse_map.append((keyword, data[equals + 1:stop - 1].decode("ascii", "replace")))
            elif keyword in _KEPT and keyword not in frozen:
                value = data[equals + 1:stop - 1]
                if not _valid(keyword, value):
                    if keyword in _STEPPED:
                        raw[keyword] = value
                        frozen.add(keyword)
                elif not counting or keyword not in raw:
                    raw[keyword] = value
        pos = stop
    charset = encoding if raw.get(b"hdrcharset") == b"BINARY" else "utf-8"
    said = {}
    for keyword, value in raw.items():
        if keyword in _NAMES:
            text = _decode(value, charset, encoding, errors)
            said[keyword.decode("ascii")] = text.split("\0", 1)[0] if keyword in _PATHS else text
        else:
            said[keyword.decode("ascii")] = value.decode("utf-8", errors)
    if counting:
        sparse_map.reverse()
    return said, max(len(keywords), len(sparse_map), map_entries), sparse_map


def sparse_entries(records, name):
    """(how many entries, those that do something, as kept() keeps them) of the sparse map that the map records
    `records` ((keyword, text), in the order applied) leave, as GNU tar's decoders leave them: "numblocks" makes
    room for as many entries, afresh; an "offset" sets the offset of the next entry and a "numbytes" its length,
    taking it; a "map" takes its pairs from the first entry on. What GNU tar reports as a malformed header (a
    number that is none, more entries than there is room for, an odd number of numbers) is a refusal of the
    member `name`."""
    room, taken = 0, 0
    # the offsets and lengths of the entries; those past `taken` are what earlier records left there
    offsets, lengths = [], []
    for keyword, text in records:
        if keyword == MAP:
            numbers = [decimal(value) for value in text.split(",")]
            if None in numbers or len(numbers) % 2:
                refuse(name, "has a damaged sparse map")
            taken = len(numbers) // 2
            if taken > room:
                refuse(name, "has a sparse map of more entries than it makes room for")
            offsets[:taken], lengths[:taken] = numbers[::2], numbers[1::2]
            continue
        number = decimal(text)
        if number is None:
            refuse(name, "has a damaged sparse map")
        if keyword == NUMBLOCKS:
            room, taken, offsets, lengths = number, 0, [], []
            continue
        if taken >= room:
            refuse(name, "has a sparse map of more entries than it makes room for")
        if taken == len(offsets):
            offsets.append(0)
            lengths.append(0)
        if keyword == OFFSET:
            offsets[taken] = number
        else:
            lengths[taken] = number
            taken += 1
    del offsets[taken:], lengths[taken:]
    return taken, kept(zip(offsets, lengths))


class _End(object):
    def __repr__(self):
        return "HeaderReader.END"


class HeaderReader(object):
    """Reads the headers of a tar archive by the rules of the module's text, from the bytes it is given: each
    time, `feed` it the next `wanted` bytes of the archive (fewer only where the archive ends), until it returns
    a member (a TarInfo of `info_class`) or END. After a member, `stored` is how many bytes of data follow its
    headers and `stepped` what they take (whole blocks: the next header stands after them), `map_in_data`
    whether the map of a sparse member starts them, `mtime_ns` its time in nanoseconds. A global header holds
    for the members after it that this reader reads.

        headers = HeaderReader()
        while True:
            found = headers.feed(stream.read(headers.wanted))
            if found is HeaderReader.END:
                break
            if found is not None:
                data = stream.read(headers.stepped)[:headers.stored]

    Whatever breaks the rules raises tarfile.TarError naming the member before (`after`, in the archive
    `archive`) or the member itself. `offset` is where the first bytes fed stand; `ignore_zeros` steps over
    blocks of zeros and damaged headers between members, as tarfile's option of that name does."""

    END = _End()

    def __init__(self, encoding="utf-8", errors="surrogateescape", info_class=tarfile.TarInfo, offset=0,
                 archive=None, after=None, ignore_zeros=False):
        self.encoding, self.errors, self.info_class = encoding, errors, info_class
        self.offset = offset
        self.archive, self.after = archive, after
        self.ignore_zeros = ignore_zeros
        self.wanted = BLOCK
        self.global_said, self.global_keywords, self.global_map = {}, 0, []
        self.stored = self.stepped = 0
        self.map_in_data, self.mtime_ns = False, 0
        self.ended_at_zeros = False
        # the headers of the member being read
        self.start = None       # where they begin
        self.left = HEADERS_MAX
        self.nested = 0
        self._long_name = self._long_link = self._said = None
        self._map = []
        # the header whose data come next: (kind, size, offset), or the old sparse member whose extension blocks do,
        # with its stored size
        self._pending = None
        self._sparse_stored = 0

    # Where reading stands, for refusals.

    def where(self):
        if self.after is not None:
            return "the member after {}".format(shown(self.after))
        return "the first member" + (" of {!r}".format(self.archive) if self.archive else "")

    def cannot_read(self, why):
        return "Cannot read {}: {}".format(self.where(), why)

    def fail(self, offset, why):
        raise Refused(self.cannot_read("the header at offset {} {}".format(offset, why)))

    def failed(self, ex):
        """The refusal for what reading the archive raised, `ex`."""
        return Refused(self.cannot_read(cut(repr(ex))))

    # Reading.

    def feed(self, data):
        """Takes the next bytes of the archive: None while the headers of a member go on, the member once they
        end, END at the end of the archive."""
        offset = self.offset
        self.offset += len(data)
        if self._pending is not None:
            return self._extension(data, offset)
        if len(data) < BLOCK:
            if data:
                self.fail(offset, "is cut short")
            return self._ended(offset, False)
        if data == ZERO_BLOCK:
            if self.ignore_zeros and not self.nested:
                self.start = None
                return None
            return self._ended(offset, True)
        if self.start is None:
            self.start, self.left = offset, HEADERS_MAX
        if self.left < BLOCK:
            self.fail(offset, "begins headers that take more than {} bytes".format(HEADERS_MAX))
        self.left -= BLOCK
        kind = data[156:157]
        size = None if kind == HARD_LINK else number(data[124:136])
        if not _checksum_matches(data) or (size is None and kind != HARD_LINK):
            if self.ignore_zeros and not self.nested:
                self.start = None
                return None
            self.fail(offset, "is damaged")
        if kind not in EXTENSIONS:
            return self._member(data, kind, size or 0, offset)
        self.nested += 1
        if self.nested > HEADERS_NESTED:
            self.fail(offset, "comes after {} extended headers".format(HEADERS_NESTED))
        if size < 0:
            self.fail(offset, "has a negative size")
        if blocks(size) > self.left:
            self.fail(offset, "begins headers that take more than {} bytes".format(HEADERS_MAX))
        self._pending = (kind, size, offset)
        self.wanted = blocks(size)
        return self._extension(b"", offset) if not size else None

    def _ended(self, offset, at_zeros):
        if self.nested:
            self.fail(offset, "ends the archive after extended headers, with no member")
        self.ended_at_zeros = at_zeros
        return self.END

    def _extension(self, data, offset):
        pending, self._pending = self._pending, None
        if not isinstance(pending, tuple):
            return self._sparse_extension(pending, data)
        kind, size, offset = pending
        if len(data) < self.wanted:
            self.fail(offset, "is cut short")
        self.wanted = BLOCK
        self.left -= len(data)
        data = data[:size]
        if kind == LONG_NAME:
            self._long_name = nts(data, self.encoding, self.errors)
        elif kind == LONG_LINK:
            self._long_link = nts(data, self.encoding, self.errors)
        else:
            said = records(data, self.encoding, self.errors, counting=kind == GLOBAL)
            if isinstance(said, int):
                self.fail(offset, "is an extended header with a damaged record at byte {}".format(said))
            if kind == GLOBAL:
                self.global_said, self.global_keywords, self.global_map = said
            else:
                self._said, _, self._map = said
        return None

    def _member(self, block, kind, size, offset):
        """The member whose own header is `block`, with what the headers before it say; None while the extension
        blocks of its sparse map are to come."""
        encoding, errors = self.encoding, self.errors
        said, global_said = self._said or {}, self.global_said
        numbers = [number(block[at:at + width]) for at, width in ((100, 8), (108, 8), (116, 8), (136, 12))]
        devices = [number(block[329:337]), number(block[337:345])] if kind in DEVICES else [0, 0]
        if None in numbers or None in devices:
            self.fail(offset, "is damaged")
        name = said.get("GNU.sparse.name", global_said.get("GNU.sparse.name"))
        if name is None:
            name = said.get("path", global_said.get("path"))
        if name is None:
            name = self._long_name
        if name is None:
            name = nts(block[0:100], encoding, errors)
            prefix = nts(block[345:500], encoding, errors)
            if prefix and block[257:263] == USTAR_MAGIC:
                name = prefix + "/" + name
        linkname = said.get("linkpath", global_said.get("linkpath"))
        if linkname is None:
            linkname = self._long_link if self._long_link is not None else nts(block[157:257], encoding, errors)
        self.after = name
        if _too_long(name):
            refuse(name, "has a name longer than {} bytes".format(PATH_MAX))
        if kind in LINKS and _too_long(linkname):
            refuse(name, "is a link with a target longer than {} bytes".format(PATH_MAX))
        if size < 0:
            # whatever an extended header says of its size, as GNU tar takes it
            refuse(name, "has a negative size")
        for said_size, which in ((said.get("size"), "an extended"), (global_said.get("size"), "a global")):
            if said_size is not None:
                size = decimal(said_size)
                if size is None:
                    refuse(name, "has {} header with an invalid size".format(which))
                break
        realsize = said.get("GNU.sparse.realsize", global_said.get("GNU.sparse.realsize"))
        if realsize is not None:
            which = "an extended" if "GNU.sparse.realsize" in said else "a global"
            realsize = decimal(realsize)
            if realsize is None:
                refuse(name, "has {} header with an invalid sparse size".format(which))
        if self.global_keywords > GLOBAL_KEYWORDS:
            refuse(name, "comes after global headers of more than {} keywords or sparse map entries".format(
                GLOBAL_KEYWORDS))
        # the map GNU tar's decoders leave, sparse or not (what they report as malformed is refused)
        count, entries = sparse_entries(self.global_map + self._map, name)
        major = decimal(said.get("GNU.sparse.major", global_said.get("GNU.sparse.major", "0")))
        member = self.info_class(name)
        member.mode, member.uid, member.gid, mtime = numbers
        member.devmajor, member.devminor = devices
        member.type, member.linkname, member.size = kind, linkname, size
        member.uname = nts(block[265:297], encoding, errors)
        member.gname = nts(block[297:329], encoding, errors)
        member.offset = self.start
        self.mtime_ns = mtime * _NS
        # the extended header's value, else the global header's, where it is one (GNU tar applies the global
        # header's first, then the extended header's that it can read)
        for keyword, read in (("uid", decimal), ("gid", decimal), ("uname", owner), ("gname", owner),
                              ("mtime", pax_time)):
            for source in (said, global_said):
                value = read(source[keyword]) if keyword in source else None
                if value is not None:
                    if keyword == "mtime":
                        self.mtime_ns = value
                    else:
                        setattr(member, keyword, value)
                    break
        mtime, ns = divmod(self.mtime_ns, _NS)
        member.mtime = mtime + ns / _NS if ns else mtime
        try:
            member._mtime_ns = self.mtime_ns
        except AttributeError:
            pass
        self.map_in_data = False
        if kind == OLD_SPARSE and block[257:265] == GNU_MAGIC:
            return self._old_sparse(member, block, size if realsize is None else realsize)
        if kind == OLD_SPARSE and block[257:263] == USTAR_MAGIC and _other_times(block):
            refuse(name, "is a sparse member of a format this module does not read")
        if self._said is not None and block[257:263] == USTAR_MAGIC and not _other_times(block) and (
                count or major):
            # a pax member with a sparse map is a sparse file, whatever its type says
            member.type = OLD_SPARSE
            member.size = size if realsize is None else realsize
            if major:
                self.map_in_data = True
            else:
                member.sparse = entries
            return self._done(member, size)
        if realsize is not None and kind not in DATALESS:
            # the size of a member that is not sparse, as GNU tar takes it: of its data and of what it steps over
            size = member.size = realsize
        return self._done(member, size)

    def _old_sparse(self, member, block, stored):
        """An old GNU sparse member: its map's first entries in its header, the others in extension blocks after
        it, each read only after one full of entries that says another follows."""
        entries = []
        full = self._sparse_entries(block, 386, 4, entries, member.name)
        realsize = number(block[483:495])
        if realsize is None or realsize < 0:
            refuse(member.name, "has a damaged sparse header")
        member.sparse, member.size = entries, realsize
        if full and block[482]:
            self._pending, self._sparse_stored = member, stored
            return None
        return self._old_sparse_done(member, stored)

    def _old_sparse_done(self, member, stored):
        for offset, length in member.sparse:
            if offset >= 0 and length >= 0 and offset + length > member.size:
                refuse(member.name, "has a sparse map past its size")
        member.sparse = kept(member.sparse)
        return self._done(member, stored)

    def _sparse_extension(self, member, block):
        # the stored size of an old sparse member counts the data after its extension blocks
        if len(block) < BLOCK:
            refuse(member.name, "has sparse headers cut short")
        if self.left < BLOCK:
            refuse(member.name, "has sparse headers that take more than {} bytes".format(HEADERS_MAX))
        self.left -= BLOCK
        if self._sparse_entries(block, 0, 21, member.sparse, member.name) and block[504]:
            self._pending = member
            return None
        return self._old_sparse_done(member, self._sparse_stored)

    @staticmethod
    def _sparse_entries(data, pos, count, entries, name):
        """Adds the `count` entries of a sparse map at `pos` in `data` to `entries`, up to the first unused one,
        which ends the map; whether all were used."""
        for index in range(count):
            field = data[pos + 24 * index:pos + 24 * index + 24]
            if field[12:13] == b"\0":
                return False
            offset, length = number(field[:12]), number(field[12:])
            if offset is None or length is None:
                refuse(name, "has a damaged sparse header")
            entries.append((offset, length))
        return True

    def _done(self, member, stored):
        """The member, its data starting where reading stands and taking `stored` bytes (none for a type with no
        data)."""
        member.offset_data = self.offset
        dataless = member.type in DATALESS
        name = member.name
        if names_directory(member.type, name):
            # a regular member named as a directory has no data either: what follows its header is the next one
            dataless = member.type != DUMPDIR
            member.type, member.name, member.size, member.sparse = DIRECTORY, name.rstrip("/"), stored, None
            self.map_in_data = False
        self.stored = 0 if dataless else stored
        self.stepped = blocks(self.stored)
        self.offset += self.stepped
        self.after = member.name
        # what was said of this member only is forgotten (`left` stays, for the map in its data)
        self.start, self.nested = None, 0
        self._long_name = self._long_link = self._said = None
        self._map = []
        return member
