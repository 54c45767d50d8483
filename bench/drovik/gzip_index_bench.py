"""The random-access gzip index against the gzip tools on a 1 GiB archive.

    K_PYTHON_ENTRY_POINT=:main build/library/python/pytest/python_tests bench/drovik/gzip_index_bench.py [dir]

The archive (a tar of random and text files, gzip -6, about 1 GiB) is made
once in the given directory (default /tmp/gzip_index_bench) and reused.

Cases (best of three rounds, both sides in one run, alternating):
- build: the whole archive fed to Index.build in 1 MiB pieces, against
  `gzip -dc archive >/dev/null` (wall time; the index's own CPU time too);
- extract: the data of a member near the end of the archive through
  get_point and extract, against `zcat archive | tail -c N` for the same
  bytes; the index reads at most one span (1 MiB of output) before the
  member, the tools read the whole stream.
"""

import os
import random
import resource
import stat
import subprocess
import sys
import time

from drovik.common.mossbin.compression.gzip import Index

ROUNDS = 3
MiB = 1 << 20


def make_archive(directory):
    path = os.path.join(directory, "bench.tar.gz")
    if os.path.exists(path):
        return path
    tree = os.path.join(directory, "tree")
    os.makedirs(tree, exist_ok=True)
    rnd = random.Random(1)
    text = b"".join(b"%08d the quick brown fox jumps over the lazy dog %d\n" % (i, i * 7) for i in range(40000))
    for i in range(60):
        with open(os.path.join(tree, "rand%02d.bin" % i), "wb") as f:
            for _ in range(12):
                f.write(rnd.randbytes(MiB))
        with open(os.path.join(tree, "text%02d.txt" % i), "wb") as f:
            for _ in range(3):
                f.write(text)
    with open(os.path.join(tree, "zz_last.bin"), "wb") as f:
        f.write(rnd.randbytes(3 * MiB))
    subprocess.check_call("tar --format=gnu -cf - -C '{}' tree | gzip -6 > '{}.tmp' && mv '{}.tmp' '{}'".format(
        directory, path, path, path), shell=True)
    return path


def build(path):
    usage = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    index = Index()
    total = 0
    with open(path, "rb") as f:
        while True:
            data = f.read(MiB)
            if not data:
                break
            total += len(index.build(data))
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - usage.ru_utime) + (after.ru_stime - usage.ru_stime)
    return wall, cpu, index, total


def gzip_dc(path):
    start = time.perf_counter()
    subprocess.check_call("gzip -dc '{}' >/dev/null".format(path), shell=True)
    return time.perf_counter() - start


def last_member(path):
    """Data offset and size of the regular file that lies last in the archive."""
    listing = subprocess.check_output(["tar", "-tvR", "-zf", path]).decode().splitlines()
    best = None
    for line in listing:
        fields = line.split()
        if len(fields) > 5 and fields[2].startswith("-") and int(fields[4]) > 0:
            block = int(fields[1].rstrip(":"))
            best = max(best or (0, 0), ((block + 1) * 512, int(fields[4])))
    if best is None:
        raise SystemExit("no member found")
    return best


class CountingFile(object):
    def __init__(self, f):
        self.f = f
        self.read_bytes = 0

    def read(self, n):
        data = self.f.read(n)
        self.read_bytes += len(data)
        return data


def extract(path, index, offset, size):
    start = time.perf_counter()
    point = index.get_point(offset)
    with open(path, "rb") as f:
        f.seek(point.comp_offset)
        counting = CountingFile(f)
        data = b"".join(index.extract(counting, point, offset, size))
    return time.perf_counter() - start, data, counting.read_bytes, offset - point.offset


def zcat_tail(path, tail):
    start = time.perf_counter()
    data = subprocess.check_output("zcat '{}' | tail -c {}".format(path, tail), shell=True)
    return time.perf_counter() - start, data


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else "/tmp/gzip_index_bench"
    os.makedirs(directory, mode=0o700, exist_ok=True)
    # the default lies in /tmp, where another user could make it first and put
    # links at the names written in it
    status = os.lstat(directory)
    if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.geteuid() or status.st_mode & 0o022:
        sys.exit("{} is not a directory of this user closed to others: name another one".format(directory))
    path = make_archive(directory)
    size = os.path.getsize(path)
    print("archive: {} ({:.2f} GiB compressed)".format(path, size / float(1 << 30)))

    builds, cpus, tools = [], [], []
    index = total = None
    for _ in range(ROUNDS):
        tools.append(gzip_dc(path))
        wall, cpu, index, total = build(path)
        builds.append(wall)
        cpus.append(cpu)
    print("uncompressed: {:.2f} GiB, access points: {}, stored index for all points: {:.1f} MiB".format(
        total / float(1 << 30), len(index), len(index.dump()) / float(MiB)))
    print("build:   index {:.2f} s (cpu {:.2f} s)   gzip -dc {:.2f} s   ours/peer {:.2f}".format(
        min(builds), min(cpus), min(tools), min(builds) / min(tools)))

    offset, length = last_member(path)
    extracts, zcats = [], []
    for _ in range(ROUNDS):
        seconds, data, read_bytes, skipped = extract(path, index, offset, length)
        extracts.append(seconds)
        zs, tail_data = zcat_tail(path, total - offset)
        zcats.append(zs)
    assert data == tail_data[:length], "extracted data differs from zcat | tail -c"
    print("extract: {} bytes at offset {}: index {:.3f} s (read {:.1f} MiB compressed, skipped {:.1f} MiB of output)"
          "   zcat | tail -c {:.2f} s   ours/peer {:.3f}".format(
              length, offset, min(extracts), read_bytes / float(MiB), skipped / float(MiB), min(zcats),
              min(extracts) / min(zcats)))


if __name__ == "__main__":
    main()
