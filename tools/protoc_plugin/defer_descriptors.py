"""Rewrites protoc's C++ output so that the registration of each schema file goes
through NKProto::TDescriptorsRunner (library/cpp/protobuf/registration/descriptors.h),
which a program can defer, instead of protobuf's AddDescriptorsRunner.

Usage: defer_descriptors.py FILE.pb.cc...
"""

import re
import sys

INCLUDES = "// @@protoc_insertion_point(includes)\n"
RUNNER = re.compile(r"^(PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static )::_pbi::AddDescriptorsRunner( dynamic_init_dummy_\w+\(&descriptor_table_\w+\);)$",
                    re.M)


def main():
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text, runners = RUNNER.subn(r"\1::NKProto::TDescriptorsRunner\2", text)
        if runners != 1 or text.count(INCLUDES) != 1:
            raise SystemExit("defer_descriptors: %s: no single descriptor registration to rewrite" % path)
        text = text.replace(INCLUDES, "#include <library/cpp/protobuf/registration/descriptors.h>\n" + INCLUDES)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
