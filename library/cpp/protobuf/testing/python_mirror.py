"""Python side of the native/Python cross-check of the generated protobuf modules.

Usage: python_mirror.py CASES MODULE...

Imports every MODULE (dotted names of generated _pb2 modules), then prints one
line per module, "descriptor <file name> <hex of DESCRIPTOR.serialized_pb>", and
one line per case of the file CASES, "case <hex of the deterministic wire form>"
("-" for no bytes).
A case line is "<full message name> <text format>"; blank lines are skipped.
"""

import binascii
import importlib
import sys

from google.protobuf import symbol_database
from google.protobuf import text_format


def main(argv):
    cases_path, modules = argv[1], argv[2:]
    for name in modules:
        module = importlib.import_module(name)
        print("descriptor", module.DESCRIPTOR.name, binascii.hexlify(module.DESCRIPTOR.serialized_pb).decode())
    database = symbol_database.Default()
    with open(cases_path, encoding="utf-8") as cases:
        for line in cases:
            line = line.rstrip("\n")
            if not line.strip():
                continue
            full_name, _, text = line.partition(" ")
            message = database.GetSymbol(full_name)()
            text_format.Parse(text, message)
            wire = message.SerializeToString(deterministic=True)
            print("case", binascii.hexlify(wire).decode() if wire else "-")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
