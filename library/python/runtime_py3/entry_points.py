"""Entry points of the executable that need no module of their own
(K_PYTHON_ENTRY_POINT=":repl", ":resource_files") and the constructors that
the launcher runs before the entry point."""

import sys

import __res


def repl():
    user_ns = {}
    py_main = __res.find('PY_MAIN')

    if py_main:
        mod = None
        mod_name, _, func_name = py_main.partition(b':')
        try:
            import importlib
            mod = importlib.import_module(mod_name.decode('UTF-8'))
            user_ns = mod.__dict__
        except BaseException:
            import traceback
            traceback.print_exc()

        if func_name and '__main__' not in user_ns:
            def run(args):
                if isinstance(args, str):
                    import shlex
                    args = shlex.split(args)

                sys.argv = [sys.argv[0]] + args
                if mod is None:
                    raise RuntimeError('the module of the entry point could not be imported: '
                                       + mod_name.decode('UTF-8'))
                getattr(mod, func_name.decode('UTF-8'))()

            user_ns['__main__'] = run

    try:
        import IPython
    except ModuleNotFoundError:
        pass
    else:
        return IPython.start_ipython(user_ns=user_ns)

    import code
    code.interact(local=user_ns)


def resource_files():
    sys.stdout.buffer.write(b'\n'.join(sorted(__res.resfs_files()) + [b'']))


def run_constructors():
    for key, module_name in __res.iter_keys(b'py/constructors/'):
        import importlib
        module = importlib.import_module(module_name.decode())
        init_func = getattr(module, __res.find(key).decode())
        init_func()
