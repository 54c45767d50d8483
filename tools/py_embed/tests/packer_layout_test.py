"""The packer's layout: the values of the keys a manifest places first (H entries) lead
the blob, and those keys the block of keys, in the order of the H entries, while the table keeps every key in manifest
order with its own value; an H entry of a key with no entry fails the packing.

Usage: packer_layout_test.py K_RES_PACK (with the build's interpreter, /usr/bin/python3.11)
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

PACKER = None


def pack(work, lines):
    manifest = os.path.join(work, "g.manifest")
    with open(manifest, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return subprocess.run([PACKER, "--manifest", manifest, "--name", "g", "--out-dir", work],
                          capture_output=True, text=True)


def table(work):
    """(key, stored value, offset of the value, offset of the key) of every table entry,
    in table order."""
    with open(os.path.join(work, "g.cpp")) as f:
        entries = [tuple(map(int, m)) for m in re.findall(r"\{(\d+)u, (\d+)u, (\d+)u, (\d+)u, \d+u\}", f.read())]
    with open(os.path.join(work, "g.blob"), "rb") as f:
        blob = f.read()
    keys = blob[max(v + vs for _, _, v, vs in entries):]  # the keys follow the values
    return [(keys[k:k + ks].decode(), blob[v:v + vs], v, k) for k, ks, v, vs in entries]


class PackerLayoutTest(unittest.TestCase):
    def test_values_placed_first_lead_the_blob(self):
        with tempfile.TemporaryDirectory() as work:
            texts = ["first-%d" % i for i in range(4)]
            result = pack(work, ["s\tk%d\t%s" % (i, text) for i, text in enumerate(texts)] + ["H\tk3\t", "H\tk1\t"])
            self.assertEqual(result.returncode, 0, result.stderr)
            rows = table(work)
            self.assertEqual([key for key, _, _, _ in rows], ["k0", "k1", "k2", "k3"])
            # Raw frames: the text ends each stored value.
            self.assertEqual([value.endswith(t.encode()) for (_, value, _, _), t in zip(rows, texts)], [True] * 4)
            # Values and keys alike: those placed first lead, in the order of the H entries.
            for column in (2, 3):
                offsets = {row[0]: row[column] for row in rows}
                self.assertEqual(sorted(offsets, key=offsets.get), ["k3", "k1", "k0", "k2"])
                self.assertEqual(offsets["k3"], 0)

    def test_a_key_placed_first_needs_an_entry(self):
        with tempfile.TemporaryDirectory() as work:
            result = pack(work, ["s\tk0\tvalue", "H\tk9\t"])
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("k9", result.stderr)


if __name__ == "__main__":
    PACKER = sys.argv.pop(1)
    unittest.main()
