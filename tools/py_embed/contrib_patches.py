"""Changes to third-party distributions for the standalone executable.

certifi.where() returns a callable that yields the built-in certificate
bundle; the HTTP clients pass it on to SSLContext.load_verify_locations and
must accept a callable location, testing only text locations on disk.

Paths are relative to Debian's dist-packages; each piece must match exactly
once (see stdlib_patches.py).
"""

import stdlib_patches

PATCHES = {
    "requests/utils.py": [(
        """    if os.path.exists(path):
        # this is already a valid path, no need to do anything further
        return path
""",
        """    if callable(path) or os.path.exists(path):
        # this is already a valid path, no need to do anything further
        return path
""")],
    "requests/adapters.py": [(
        """            if not cert_loc or not os.path.exists(cert_loc):""",
        """            if not cert_loc or (not callable(cert_loc) and not os.path.exists(cert_loc)):"""), (
        """            if not os.path.isdir(cert_loc):
                conn.ca_certs = cert_loc""",
        """            if callable(cert_loc) or not os.path.isdir(cert_loc):
                conn.ca_certs = cert_loc""")],
    "urllib3/connection.py": [(
        """        self.ca_certs = ca_certs and os.path.expanduser(ca_certs)""",
        """        self.ca_certs = ca_certs and (ca_certs if callable(ca_certs) else os.path.expanduser(ca_certs))""")],
    # Debian keeps docutils' templates and stylesheets in /usr/share/docutils and
    # finds them by the writer's path below the package's; inside the executable
    # __file__ is relative, so compare absolute paths on both sides.
    "docutils/__init__.py": [(
        """        dirname = os.path.dirname(path)
        prefix = os.path.join(os.path.dirname(__file__), '') # _datadir""",
        """        path = os.path.abspath(path)
        dirname = os.path.dirname(path)
        prefix = os.path.join(os.path.dirname(os.path.abspath(__file__)), '') # _datadir""")],
}


def apply(rel_path, text):
    return stdlib_patches.apply_patches(PATCHES.get(rel_path), rel_path, text)
