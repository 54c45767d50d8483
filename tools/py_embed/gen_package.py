"""Generates the resource manifest of one project Python package (k_py_package).

Usage: gen_package.py SPEC OUT_DIR GROUP

SPEC has one entry per line, "<kind>\t<value>":
  root   repository root on disk
  dir    the package directory, relative to the repository root
  ns     dotted prefix of the directory's modules ("." for top-level modules)
  tests  1 when the group holds the test modules ("__tests__." + module name)
  module / srconly / data / code   a file relative to the package directory: a module
         (source and compiled code), a module stored as source only, a data file, or a data file with its
         compiled code beside it (the bodies of built-in modules, which every start runs: the programs
         also carry that code as static objects, named by the file's repository path)
  raw    key<TAB>text: a resource of its own
  rawfile key<TAB>path: a resource of its own, read from a file
  extension  module<TAB>path<TAB>init function: the shared object of an extension
         module, loaded from the executable's bytes on first import
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pyembed  # noqa: E402


def main():
    spec_path, out_dir, group = sys.argv[1:4]
    pyembed.check_interpreter()
    spec = {"module": [], "srconly": [], "data": [], "code": [], "raw": [], "rawfile": [], "extension": []}
    with open(spec_path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            kind, _, value = line.partition("\t")
            if kind in spec:
                spec[kind].append(value)
            else:
                spec[kind] = value

    m = pyembed.Manifest(out_dir, group)
    root = spec.get("root", "")
    rel_dir = spec.get("dir", "")
    ns = spec.get("ns", ".")
    prefix = "" if ns == "." else ns + "."
    if spec.get("tests") == "1":
        prefix = "__tests__." + prefix

    for kind in ("module", "srconly"):
        for rel in spec[kind]:
            if not rel.endswith(".py"):
                raise SystemExit("gen_package: %s: not a Python module" % rel)
            modname = prefix + rel[:-3].replace("/", ".")
            src_path = rel_dir + "/" + rel if rel_dir else rel
            m.add_module(modname, src_path, file=os.path.join(root, src_path), compiled=(kind == "module"))
    for rel in spec["data"]:
        src_path = rel_dir + "/" + rel if rel_dir else rel
        m.add_file(src_path, src_path, file=os.path.join(root, src_path))
    for rel in spec["code"]:
        src_path = rel_dir + "/" + rel if rel_dir else rel
        file = os.path.join(root, src_path)
        m.add_file(src_path, src_path, file=file)
        out = os.path.join(out_dir, "pyc", src_path + ".vqpyc3")
        m.compile_jobs.append((file, src_path, out, None))
        m.add_raw("resfs/src/resfs/file/" + src_path + ".vqpyc3", text="/-B/" + src_path + ".vqpyc3")
        m.add_raw("resfs/file/" + src_path + ".vqpyc3", file=out, uncompressed=True)
        m.static_bodies.append((src_path, out))
    if (spec["module"] or spec["srconly"]) and spec.get("tests") != "1":
        m.add_namespace(rel_dir, prefix if prefix else ".")
    for raw in spec["raw"]:
        key, _, text = raw.partition("\t")
        m.add_raw(key, text=text)
    for raw in spec["rawfile"]:
        key, _, path = raw.partition("\t")
        m.add_raw(key, file=path)

    for ext in spec["extension"]:
        modname, path, init_name = ext.split("\t")
        m.add_extension(modname, path, init_name)

    m.compile_all(jobs=1)
    m.write()


if __name__ == "__main__":
    main()
