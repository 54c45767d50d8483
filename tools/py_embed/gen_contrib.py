"""Generates the resource manifest of the embedded third-party distributions.

Usage: gen_contrib.py OUT_DIR --packages contrib_packages.txt [--jobs N]
                      [--bind-to-program LIBRARY --imports-rsp RSP]

Every listed Debian package is expanded with dpkg -L. Its modules are stored
under contrib/python/<Distribution>/..., its extension modules as built-in
modules loaded from the executable's bytes, and its metadata (Debian ships
.egg-info or .dist-info) as contrib/python/<Distribution>/.dist-info/ with
METADATA, top_level.txt and entry_points.txt, so importlib.metadata finds it.

--bind-to-program: the program holds the shared LIBRARY's code itself (linked
from its static library), and a process must not load the library beside it. An
extension module that needs LIBRARY is stored as a copy without that need
(patchelf), which binds to the program's symbols instead; RSP gets the link
options that make the program define every symbol such a copy takes from it
(so_imports.py).
"""

import argparse
import fnmatch
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import contrib_patches  # noqa: E402
import pyembed  # noqa: E402
import so_imports  # noqa: E402

DIST_PACKAGES = "/usr/lib/python3/dist-packages/"
EXT_SUFFIX = ".cpython-311-x86_64-linux-gnu.so"
# Extension modules built against the stable ABI (cryptography, PyNaCl, bcrypt).
ABI3_SUFFIX = ".abi3.so"
SKIP_SUFFIXES = (".pyi", ".pyx", ".pxd", ".pxi", ".c", ".h", ".pyc")

# Modules the import test skips, by Debian package (one "py/no_check_imports/"
# record each).
NO_CHECK_IMPORTS = {
    # Windows or macOS only.
    "python3-paramiko": ["paramiko._winapi", "paramiko.win_pageant"],
    "python3-urllib3": ["urllib3.contrib.securetransport", "urllib3.contrib._securetransport*",
                        # Optional dependencies not carried: pyOpenSSL, PySocks, python-ntlm.
                        "urllib3.contrib.pyopenssl", "urllib3.contrib.socks", "urllib3.contrib.ntlmpool"],
    # Optional dependencies not carried: gunicorn, tornado, railroad-diagrams; the vendored
    # platformdirs' __main__ imports the unvendored name.
    "python3-aiohttp": ["aiohttp.worker"],
    "python3-tenacity": ["tenacity.tornadoweb"],
    "python3-pkg-resources": ["pkg_resources._vendor.pyparsing.diagram",
                             "pkg_resources._vendor.platformdirs.__main__"],
    # Python 2 era code that no longer imports on 3.11 (tkinter, winreg, _dummy_thread,
    # time.clock, base64.encodestring...), and a test message whose unittest_pb2 Debian
    # does not ship.
    "python3-future": ["future.moves.tkinter*", "future.moves.winreg", "future.moves._dummy_thread",
                       "future.moves.dbm.gnu", "future.moves.test.support", "future.backports.email.policy",
                       "future.backports.http.cookies", "future.backports.test.pystone",
                       "future.backports.xmlrpc.*", "libfuturize.fixes.fix_remove_old__future__imports"],
    "python3-py": ["py._code._assertionnew", "py._code._assertionold"],
    "python3-protobuf": ["google.protobuf.util.json_format_proto3_pb2"],
    # The cffi event loops (Debian builds the Cython libev loop only) and the Python 2 ssl
    # module.
    "python3-gevent": ["gevent.libev.corecffi", "gevent.libev.watcher", "gevent.libuv.*",
                       "gevent._sslgte279"],
    # Optional back ends not carried: curio, trio, aioquic.
    "python3-dnspython": ["dns._curio_backend", "dns._trio_backend", "dns.quic.*"],
    # Syntax highlighting of OpenDocument output needs Pygments, which is not carried.
    "python3-docutils": ["docutils.writers.odf_odt.pygmentsformatter"],
    # Optional dependencies not carried: the AWS CRT signer (awscrt) and pyOpenSSL; Windows
    # time zones.
    "python3-botocore": ["botocore.crt.*"],
    "python3-pymongo": ["pymongo.pyopenssl_context"],
    "python3-s3transfer": ["s3transfer.crt"],
    "python3-dateutil": ["dateutil.tz.win", "dateutil.tzwin"],
    # The catalogue of sample objects (loaded by dill.load_types only) builds objects of
    # every kind at import and trips over the import test's own modules; the object
    # differ is a debugging aid that walks the module table while it changes.
    "python3-dill": ["dill._objects", "dill.__diff"],
}


def read_list(path):
    packages = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                packages.append((line[0], line[1:]))
    return packages


def package_files(package):
    out = subprocess.run(["dpkg", "-L", package], check=True, capture_output=True, text=True).stdout
    return [p for p in out.splitlines() if p.startswith(DIST_PACKAGES) and os.path.isfile(p)]


def metadata_files(meta_path):
    """Reads Debian's metadata (.egg-info file or directory, or .dist-info)."""
    if os.path.isfile(meta_path):
        with open(meta_path, encoding="utf-8") as f:
            return {"PKG-INFO": f.read()}
    files = {}
    for name in ("METADATA", "PKG-INFO", "top_level.txt", "entry_points.txt", "requires.txt"):
        p = os.path.join(meta_path, name)
        if os.path.isfile(p):
            with open(p, encoding="utf-8") as f:
                files[name] = f.read()
    return files


def requires_dist(requires_txt):
    """Turns an egg-info requires.txt into Requires-Dist headers."""
    headers = []
    section = None
    for line in requires_txt.splitlines():
        line = line.strip()
        if not line:
            continue
        m = re.match(r"^\[(.*)\]$", line)
        if m:
            section = m.group(1)
            continue
        marker = ""
        if section:
            extra, _, cond = section.partition(":")
            parts = []
            if cond:
                parts.append("(%s)" % cond if extra else cond)
            if extra:
                parts.append('extra == "%s"' % extra)
            marker = "; " + " and ".join(parts)
        headers.append("Requires-Dist: %s%s" % (line, marker))
    return headers


def convert_metadata(files, top_level):
    meta = files.get("METADATA") or files.get("PKG-INFO")
    if meta is None:
        raise SystemExit("gen_contrib: no METADATA or PKG-INFO")
    if "requires.txt" in files and "Requires-Dist:" not in meta:
        head, sep, body = meta.partition("\n\n")
        head = head.rstrip("\n") + "\n" + "\n".join(requires_dist(files["requires.txt"]))
        meta = head + (sep + body if sep else "\n")
    out = {"METADATA": meta}
    out["top_level.txt"] = files.get("top_level.txt") or "".join(t + "\n" for t in sorted(top_level))
    if files.get("entry_points.txt"):
        out["entry_points.txt"] = files["entry_points.txt"]
    return out


def needed_libraries(path):
    out = subprocess.run(["patchelf", "--print-needed", path], check=True, capture_output=True, text=True).stdout
    return out.split()


def bound_copy(path, out_dir, soname):
    """A copy of the extension module at path that does not load soname, in out_dir
    (rewritten only when its bytes change)."""
    copy = os.path.join(out_dir, "bound", os.path.basename(path))
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    tmp = copy + ".tmp"
    with open(path, "rb") as src, open(tmp, "wb") as dst:
        dst.write(src.read())
    subprocess.run(["patchelf", "--remove-needed", soname, tmp], check=True)
    if soname in needed_libraries(tmp):
        raise SystemExit("gen_contrib: %s still needs %s" % (tmp, soname))
    try:
        with open(copy, "rb") as old, open(tmp, "rb") as new:
            same = old.read() == new.read()
    except OSError:
        same = False
    if same:
        os.remove(tmp)
    else:
        os.replace(tmp, copy)
    return copy


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--packages", required=True)
    ap.add_argument("--group", default="py_contrib")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--bind-to-program")
    ap.add_argument("--imports-rsp")
    args = ap.parse_args()
    if bool(args.bind_to_program) != bool(args.imports_rsp):
        ap.error("--bind-to-program and --imports-rsp go together")
    pyembed.check_interpreter()
    soname = None
    if args.bind_to_program:
        soname = subprocess.run(["patchelf", "--print-soname", args.bind_to_program],
                                check=True, capture_output=True, text=True).stdout.strip()
    program_symbols = set()

    def add_extension(modname, path):
        if soname and soname in needed_libraries(path):
            path = bound_copy(path, args.out_dir, soname)
            program_symbols.update(so_imports.program_symbols(path))
        m.add_extension(modname, path)

    m = pyembed.Manifest(args.out_dir, args.group)
    for package, excludes in read_list(args.packages):
        first_module = len(m.modules)
        files = package_files(package)
        metas = sorted({re.match(r"^([^/]+\.(egg|dist)-info)", p[len(DIST_PACKAGES):]).group(1)
                        for p in files if re.match(r"^[^/]+\.(egg|dist)-info(/|$)", p[len(DIST_PACKAGES):])})
        if len(metas) > 1:
            # Some packages ship both forms (python3-cryptography): the wheel's wins.
            metas = [m_ for m_ in metas if m_.endswith(".dist-info")] or metas
        if len(metas) > 1:
            raise SystemExit("gen_contrib: %s: expected one metadata directory, found %r" % (package, metas))
        if metas:
            meta = metadata_files(DIST_PACKAGES + metas[0])
            name = re.search(r"^Name: (.*)$", meta.get("METADATA") or meta.get("PKG-INFO"), re.M).group(1).strip()
        else:
            # A bare extension module without distribution metadata (python3-cffi-backend).
            meta = None
            name = package
        root = pyembed.CONTRIB_ROOT + "/" + name
        top_level = set()
        for path in sorted(files):
            rel = path[len(DIST_PACKAGES):]
            parts = rel.split("/")
            if (parts[0].endswith((".egg-info", ".dist-info")) or "__pycache__" in parts
                    or any(p.endswith((".dist-info", ".egg-info")) for p in parts[:-1])
                    or any(fnmatch.fnmatch(rel, e) for e in excludes)):
                continue
            top_level.add(parts[0][:-3] if len(parts) == 1 and rel.endswith(".py") else parts[0].split(".")[0])
            src_path = root + "/" + rel
            if rel.endswith(EXT_SUFFIX):
                add_extension(rel[:-len(EXT_SUFFIX)].replace("/", "."), path)
            elif rel.endswith(ABI3_SUFFIX):
                add_extension(rel[:-len(ABI3_SUFFIX)].replace("/", "."), path)
            elif rel.endswith(".py"):
                with open(path, "rb") as f:
                    patched = contrib_patches.apply(rel, f.read().decode("utf-8"))
                if patched is not None:
                    m.add_module(rel[:-3].replace("/", "."), src_path, text=patched)
                else:
                    m.add_module(rel[:-3].replace("/", "."), src_path, file=path)
            elif not rel.endswith(SKIP_SUFFIXES):
                m.add_file(src_path, src_path, file=path)
        if meta is not None:
            for fname, text in convert_metadata(meta, top_level).items():
                res = root + "/.dist-info/" + fname
                m.add_file(res, res, data=text)
        m.add_namespace(root, ".")
        if package in NO_CHECK_IMPORTS:
            m.add_no_check_imports(root, NO_CHECK_IMPORTS[package], modules=m.modules[first_module:])

    m.compile_all(args.jobs)
    m.write()
    if args.imports_rsp:
        so_imports.write_link_options(args.imports_rsp, program_symbols)


if __name__ == "__main__":
    main()
