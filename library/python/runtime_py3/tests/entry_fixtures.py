"""Entry points used by the launcher's tests."""

import os
import sys


def returns_value():
    print('returns_value')
    return 42


def exits_3():
    sys.exit(3)


def exits_text():
    sys.exit('goodbye')


def raises():
    raise ValueError('entry point failed')


def show_env():
    print(os.environ.get('K_PYTHON_ENTRY_POINT'))
    print(sys.argv)


def show_args():
    print(ascii(sys.argv[1:]))


def show_collector():
    # Whether the cyclic collector runs, whether the start froze what it made, and
    # whether a cycle made now is collected.
    import gc
    cycle = []
    cycle.append(cycle)
    del cycle
    print(gc.isenabled(), gc.get_freeze_count() > 1000, gc.collect() >= 1)


def unflushable():
    # Standard output is a full device: finalisation cannot flush it.
    sys.stdout.write('x' * 10)


def placeholder():
    print('placeholder entry point of the runtime tests')
