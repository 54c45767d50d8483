"""Run as a module by the launcher's tests: shows the module path."""
from library.python.runtime_py3.tests.entry_fixtures import show_path

show_path()
