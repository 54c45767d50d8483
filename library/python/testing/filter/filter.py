"""Predicates that select test files and test names from --test-filter values.

A filter is a full test name "file.py::Class::test", or a shell pattern;
brackets of parameter ids are escaped so that they match literally.
"""

import fnmatch

TEST_SUBTEST_SEPARATOR = "::"


class FilterException(Exception):
    mute = True


def fix_filter(flt):
    if TEST_SUBTEST_SEPARATOR not in flt and "*" not in flt:
        flt = flt + TEST_SUBTEST_SEPARATOR + "*"
    return flt


def escape_for_fnmatch(s):
    return s.replace("[", "&#91;").replace("]", "&#93;")


def make_py_file_filter(filter_names):
    """Predicate over test file names (such as test_x.py)."""
    with_star = []
    wo_star = set()
    if filter_names:
        for flt in filter_names:
            flt = flt.split(":")[0]
            if "*" in flt:
                with_star.append(flt.split("*")[0] + "*")
            else:
                wo_star.add(flt)

    def predicate(filename):
        if not filter_names:
            return True
        return filename in wo_star or any(
            fnmatch.fnmatch(escape_for_fnmatch(filename), escape_for_fnmatch(flt)) for flt in with_star
        )

    return predicate


def make_name_filter(filter_names):
    """Predicate over full test names (file.py::Class::test)."""
    filter_names = list(map(fix_filter, filter_names))
    filter_full_names = set()
    for name in filter_names:
        if "*" not in name:
            filter_full_names.add(name)

    def predicate(testname):
        return testname in filter_full_names or any(
            fnmatch.fnmatch(escape_for_fnmatch(testname), escape_for_fnmatch(filter_name))
            for filter_name in filter_names
        )

    return predicate
