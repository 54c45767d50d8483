"""Errors of the host resolver."""

import collections
import textwrap

__all__ = ["HrSyntaxError", "HrHostCheckFailedError"]


class HrSyntaxError(Exception):
    pass


class HrHostCheckFailedError(Exception):
    def __init__(self, errors):
        Exception.__init__(self, "Check failed for some hosts")
        self.errors = errors

    def format(self, width=80):
        groups = collections.OrderedDict()
        for literal, failure in self.errors.items():
            groups.setdefault(failure, []).append(literal)
        blocks = []
        for failure, literals in groups.items():
            body = textwrap.fill(", ".join(literals), width - 4, initial_indent="    ",
                                 subsequent_indent="    ", break_on_hyphens=False)
            blocks.append("- {0}:\n{1}".format(failure, body))
        return "\n".join(blocks)
