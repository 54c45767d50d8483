"""Where the core-dump filter takes a backtrace's source tree to begin."""

import os

import pytest

import vqtest.common as vc

from drovik.sdk2.helpers import coredump_filter as cf

# Top-level directories of the repository that this tree does not hold.
REPOSITORY_ONLY = {"contrib", "devtools", "junk", "build"}


@pytest.mark.parametrize("source, cropped", [
    ("/home/u/src/zr/zr/core/kson/parser.cpp", "$S/zr/zr/core/kson/parser.cpp"),
    ("/home/u/src/cmake/k.cmake", "$S/cmake/k.cmake"),
    # a directory above the tree named like a common word is no root
    ("/home/u/web/app/util/generic/string.h", "$S/util/generic/string.h"),
    ("/place/search/x/library/cpp/a.cpp", "$S/library/cpp/a.cpp"),
    ("/home/u/mail/main.cpp", "/home/u/mail/main.cpp"),
])
def test_tree_begins_at_the_first_known_top_level_directory(source, cropped):
    assert cf.SourceRoot().crop(source) == cropped


def test_known_top_level_directories_are_the_repositorys():
    unknown = [name for name in cf.TOP_LEVEL_DIRS
               if name not in REPOSITORY_ONLY and not os.path.isdir(vc.source_path(name))]
    assert unknown == []
