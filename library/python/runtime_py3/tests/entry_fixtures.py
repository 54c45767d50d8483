"""Entry points used by the launcher's tests."""

import os
import sys

# What a program leaves to the interpreter's exit, run in the current directory: a
# function (which holds the namespace it runs in), a file it wrote and never closed, an
# object with __del__ in a cycle and a plain global with __del__. The finalizers keep
# os.write: the namespace may be cleared by the time they run.
LEFTOVERS = """
import os

def function():
    pass

class Finalized:
    def __init__(self, name, write=os.write):
        self.name = name
        self.write = write

    def __del__(self):
        self.write(1, ('finalized %s\\n' % self.name).encode())

written = open('written.txt', 'w')
written.write('kept\\n')
cycle = Finalized('cycle')
cycle.me = cycle
plain = Finalized('plain')
"""


def returns_value():
    print('returns_value')
    return 42


def exits_3():
    sys.exit(3)


def exits_text():
    sys.exit('goodbye')


def raises():
    raise ValueError('entry point failed')


def interrupts():
    raise KeyboardInterrupt


def show_env():
    print(os.environ.get('K_PYTHON_ENTRY_POINT'))
    print(sys.argv)


def show_args():
    print(ascii(sys.argv[1:]))


def show_path():
    # The module path, and where a module found only on PYTHONPATH and a stored module
    # of a name that a file there has too come from.
    import json
    import only_on_pythonpath
    print(repr(sys.path))
    print(only_on_pythonpath.__file__, json.__file__)


def show_collector():
    # Whether the cyclic collector runs, whether the start froze what it made but
    # __main__'s namespace, and whether a cycle made now is collected.
    import gc
    cycle = []
    cycle.append(cycle)
    del cycle
    main = vars(sys.modules['__main__'])
    print(gc.isenabled(), gc.get_freeze_count() > 1000, any(o is main for o in gc.get_objects()),
          gc.collect() >= 1)


def unflushable():
    # Standard output is a full device: finalisation cannot flush it.
    sys.stdout.write('x' * 10)


def placeholder():
    print('placeholder entry point of the runtime tests')
