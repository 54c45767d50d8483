"""certifi.where() for the standalone executable: a callable that yields the
built-in bundle, which SSLContext.load_verify_locations learns to accept."""

import ssl


def builtin_ca():
    return None, None, ssl.builtin_cadata()


# Patch ssl module to accept a callable cafile.
load_verify_locations = ssl.SSLContext.load_verify_locations


def load_verify_locations__callable(self, cafile=None, capath=None, cadata=None):
    if callable(cafile):
        cafile, capath, cadata = cafile()

    return load_verify_locations(self, cafile, capath, cadata)


ssl.SSLContext.load_verify_locations = load_verify_locations__callable


def where():
    return builtin_ca
