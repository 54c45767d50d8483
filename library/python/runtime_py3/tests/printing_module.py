"""Run as a module by the launcher's tests."""
import sys
print('printing_module', __name__, sys.argv)
