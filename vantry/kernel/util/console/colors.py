"""ANSI colour sequences of the suite's text output (empty off POSIX)."""

import os

_ESC = "\x1b" if os.name == "posix" else None


def _seq(code):
    return _ESC + code if _ESC else ""


gray = _seq("[01;30m")
brown = _seq("[01;31m")
green = _seq("[01;32m")
yellow = _seq("[01;33m")
blue = _seq("[01;34m")
magenta = _seq("[01;35m")
cyan = _seq("[01;36m")
white = _seq("[01;37m")
red = _seq("[01;38m")
bold = _seq("[01;39m")
default = _seq("[m")
