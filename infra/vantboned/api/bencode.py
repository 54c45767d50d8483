"""Bencoding (integers, strings, lists, dictionaries) as bytes."""

__all__ = ["bencode", "Bencached", "encode_func"]


class Bencached(object):
    """A value encoded beforehand; written as it is."""
    __slots__ = ("bencoded",)

    def __init__(self, s):
        self.bencoded = s


def encode_int(x, out):
    out.extend((b"i", str(int(x)).encode("ascii"), b"e"))


def encode_bool(x, out):
    encode_int(1 if x else 0, out)


def encode_bytes(x, out):
    out.extend((str(len(x)).encode("ascii"), b":", x))


def encode_str(x, out):
    encode_bytes(x.encode("ascii"), out)


def encode_list(x, out):
    out.append(b"l")
    for item in x:
        encode_func[type(item)](item, out)
    out.append(b"e")


def encode_dict(x, out):
    out.append(b"d")
    keys = sorted(((k.encode("ascii") if isinstance(k, str) else k, v) for k, v in x.items()), key=lambda kv: kv[0])
    for key, value in keys:
        encode_bytes(key, out)
        encode_func[type(value)](value, out)
    out.append(b"e")


def encode_bencached(x, out):
    out.append(x.bencoded)


encode_func = {
    int: encode_int, bool: encode_bool, bytes: encode_bytes, str: encode_str, list: encode_list,
    tuple: encode_list, dict: encode_dict, Bencached: encode_bencached,
}


def bencode(x):
    out = []
    try:
        encoder = encode_func[type(x)]
    except KeyError:
        raise TypeError("cannot bencode %s" % type(x).__name__)
    encoder(x, out)
    return b"".join(out)
