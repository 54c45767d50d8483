"""Run as a module by the launcher's tests: leaves in __main__ what a program may leave
to the interpreter's exit."""
from library.python.runtime_py3.tests.entry_fixtures import LEFTOVERS

exec(LEFTOVERS)
