"""The test library: `vqtest.common` finds trees and binaries, reads test
parameters, makes canonical results, runs processes and takes network ports."""

from . import common  # noqa: F401
