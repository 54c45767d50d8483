"""Process-level checks of a self-contained executable: entry points, exit
statuses, and a run on a machine where no Python file exists on disk.

The checks run inside the runtime's test program and start fresh processes of
it (sys.executable), whose PY_MAIN is the test runner; those of the IDE
virtual-environment mode need the IDE build of it: --test-param ide_program=PATH.
"""

import itertools
import os
import random
import re
import select
import signal
import subprocess
import sys
import time
import unittest

import pytest

import vqtest.common as vc
from vqtest.common import privileges

from library.python.runtime_py3.tests.entry_fixtures import LEFTOVERS

EXE = sys.executable
FIXTURES = 'library.python.runtime_py3.tests.entry_fixtures'
STOCK_PYTHON = '/usr/bin/python3.11'


def run(entry, *args, env=None, stdin=None, **kw):
    environ = dict(os.environ)
    environ.pop('K_PYTHON_ENTRY_POINT', None)
    if entry is not None:
        environ['K_PYTHON_ENTRY_POINT'] = entry
    environ.update(env or {})
    return subprocess.run([EXE] + list(args), env=environ, input=stdin, capture_output=True, text=True,
                          timeout=300, **kw)


class _ScratchDir(unittest.TestCase):
    @pytest.fixture(autouse=True)
    def _scratch(self, scratch_dir):
        self.tmp = str(scratch_dir)

    def released_at_exit(self, name, command, env=None, program=LEFTOVERS):
        """What the exit of `command`, run in a directory of its own beside leftovers.py
        (`program`), released of what the program left there: the bytes of the file it
        left open, and the finalizers' lines, sorted (the order is no promise: the test
        runner's exit, for one, clears the module's namespace before it collects the
        cycle)."""
        cwd = os.path.join(self.tmp, name)
        os.mkdir(cwd)
        with open(os.path.join(cwd, 'leftovers.py'), 'w') as script:
            script.write(program)
        environ = dict(os.environ)
        environ.pop('K_PYTHON_ENTRY_POINT', None)
        environ.update(env or {})
        r = subprocess.run(command, cwd=cwd, env=environ, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, (name, r.stdout, r.stderr))
        with open(os.path.join(cwd, 'written.txt'), 'rb') as written:
            data = written.read()
        return data, sorted(line for line in r.stdout.splitlines() if line.startswith('finalized '))

    def stock_release_at_exit(self):
        released = self.released_at_exit('stock', [STOCK_PYTHON, 'leftovers.py'])
        self.assertEqual(released, (b'kept\n', ['finalized cycle', 'finalized hung on a class', 'finalized plain']))
        return released


class EntryPoints(_ScratchDir):
    def check(self, entry, args, status, out=None, err=None, **kw):
        r = run(entry, *args, **kw)
        self.assertEqual(r.returncode, status, (entry, args, r.stdout, r.stderr))
        if out is not None:
            self.assertIn(out, r.stdout)
        if err is not None:
            self.assertIn(err, r.stderr)
        return r

    def test_statuses(self):
        cases = [
            # entry point, arguments, status, expected stdout, expected stderr
            (':main', ['-c', 'print(6 * 7)'], 0, '42', None),
            (':main', ['-c', 'import sys; sys.exit(7)'], 7, None, None),
            (':main', ['-c', 'raise KeyError(1)'], 1, None, 'KeyError'),
            (FIXTURES + ':returns_value', [], 0, 'returns_value', None),
            (FIXTURES + ':exits_3', [], 3, None, None),
            (FIXTURES + ':exits_text', [], 1, None, 'goodbye'),
            (FIXTURES + ':raises', [], 1, None, "raise ValueError('entry point failed')"),
            (FIXTURES + ':no_such_function', [], 1, None, 'AttributeError'),
            (FIXTURES + ':raises:extra', [], 1, None, 'AttributeError'),
            (FIXTURES + ':', [], 1, None, None),
            ('no_such_module:main', [], 1, None, 'ModuleNotFoundError'),
            ('library.python.runtime_py3.tests.printing_module', ['a'], 0, "printing_module __main__", None),
            ('library.python.runtime_py3.tests.raising_module', [], 255, None, "raise RuntimeError('module failed')"),
            ('no_such_module', [], 1, None, 'No module named no_such_module'),
            ('', [], 0, None, None),
        ]
        for entry, args, status, out, err in cases:
            with self.subTest(entry=entry, args=args):
                self.check(entry, args, status, out, err)

    def test_debug_allocators_on_every_road(self):
        # The allocator a variable chooses is the one the launcher allocates with from
        # the start: nothing aborts at exit, and each road's status and output are those
        # of its run without the variable (the runner's duration aside).
        def outcome(r):
            return r.returncode, re.sub(r' in [0-9.]+s ', ' in Ts ', r.stdout)

        roads = [
            ('module', 'json.tool', [], '{"a": 1}'),
            ('function', FIXTURES + ':returns_value', [], None),
            ('repl', ':repl', [], 'print(20 + 22)\n'),
            ('runner', None, ['--output-dir', self.tmp, '--test-filter', 'no_such_test'], None),
        ]
        allocators = [{'PYTHONDEVMODE': '1'}, {'PYTHONMALLOC': 'debug'}, {'PYTHONMALLOC': 'malloc_debug'},
                      {'PYTHONMALLOC': 'pymalloc_debug'}]
        for name, entry, args, stdin in roads:
            plain = outcome(run(entry, *args, stdin=stdin))
            for env in allocators:
                with self.subTest(road=name, env=env):
                    r = run(entry, *args, env=env, stdin=stdin)
                    self.assertEqual(outcome(r), plain, r.stderr)
                    self.assertNotIn('Fatal Python error', r.stderr)
                    self.assertNotIn('Debug memory block', r.stderr)

    def test_entry_points_that_name_nothing_to_run(self):
        # A line names the variable and says what is wrong; the interpreter's report
        # of the error and the status stay.
        cases = [
            # entry point, status, the line, the interpreter's report
            ('no_such_module', 1, 'No module named no_such_module', 'No module named no_such_module'),
            ('library.python.runtime_py3', 1, "No module named library.python.runtime_py3.__main__; "
             "'library.python.runtime_py3' is a package and cannot be directly executed", 'cannot be directly executed'),
            ('no_such_package.module:main', 1, "No module named 'no_such_package'", 'ModuleNotFoundError'),
            (FIXTURES + ':no_such_function', 1, "module '%s' has no function 'no_such_function'" % FIXTURES,
             'AttributeError'),
            (FIXTURES + ':raises:extra', 1, "module '%s' has no function 'raises:extra'" % FIXTURES, 'AttributeError'),
            (FIXTURES + ':', 1, 'no function name after the colon', 'AttributeError'),
            (':', 1, 'no function name after the colon', 'AttributeError'),
            (FIXTURES + ':LEFTOVERS', 1, "'LEFTOVERS' of module '%s' is not callable" % FIXTURES, 'TypeError'),
        ]
        for entry, status, line, report in cases:
            with self.subTest(entry=entry):
                r = self.check(entry, [], status)
                first, _, rest = r.stderr.partition('\n')
                self.assertEqual(first, 'K_PYTHON_ENTRY_POINT="%s" cannot be run: %s' % (entry, line))
                self.assertIn(report, rest)
        # Errors of the program the entry point names are its own: no such line.
        for entry in (FIXTURES + ':raises', 'library.python.runtime_py3.tests.raising_module', FIXTURES + ':exits_text'):
            with self.subTest(entry=entry):
                self.assertNotIn('K_PYTHON_ENTRY_POINT', run(entry).stderr)

    def test_empty_entry_point_runs_the_helper_module_quietly(self):
        r = self.check('', [], 0)
        self.assertEqual((r.stdout, r.stderr), ('', ''))

    def test_interrupted_entry_points_end_as_the_interpreter_does(self):
        # The status a calling process sees after an unhandled KeyboardInterrupt (the
        # process ends by SIGINT), with the traceback printed before.
        stock = subprocess.run([STOCK_PYTHON, '-c', 'raise KeyboardInterrupt'], capture_output=True, timeout=300)
        self.assertEqual(stock.returncode, -signal.SIGINT)
        for entry in (FIXTURES + ':interrupts', 'library.python.runtime_py3.tests.interrupting_module'):
            with self.subTest(entry=entry):
                r = self.check(entry, [], stock.returncode)
                self.assertTrue(r.stderr.endswith('\n    raise KeyboardInterrupt\nKeyboardInterrupt\n'), r.stderr)

    def test_main_runs_the_interpreter_command_line(self):
        r = self.check(':main', ['-c', 'import os, sys; print(os.environ.get("K_PYTHON_ENTRY_POINT"), sys.argv, sys.path[0] == sys.executable, "" in sys.path)'], 0)
        self.assertEqual(r.stdout.strip(), "None ['-c'] True False")

    def test_metadata_search_is_patched_on_first_import(self):
        # Start-up leaves importlib.metadata (and what it drags in) unimported;
        # the first import of it or of importlib.abc still gets the patches.
        code = ('import sys; print(sorted(m for m in ("importlib.metadata", "importlib.abc", "email", "zipfile")'
                ' if m in sys.modules)); import importlib.abc as abc, __res;'
                ' print(issubclass(__res._ResfsResourceReader, abc.ResourceReader));'
                ' import importlib.metadata as md, sitecustomize;'
                ' print(md.MetadataPathFinder is sitecustomize.TorvaneMetadataFinder, md.version("certifi") != "",'
                ' md.__loader__ is md.__spec__.loader, type(md.__loader__).__name__ != "_HookedLoader")')
        r = self.check(':main', ['-c', code], 0)
        self.assertEqual(r.stdout.split('\n')[:3], ['[]', 'True', 'True True True True'])

    def test_empty_start_runs_the_static_code_of_its_modules(self):
        # The modules an empty start imports, in their order (and the one it marks
        # absent); those of the resource importer ran the code built into the program
        # (their functions' code is among its constants).
        code = ('import sys\n'
                'started = list(sys.modules)\n'
                'print(" ".join(started))\n'
                'import types, __res\n'
                'def static(name, module):\n'
                '    return __res._static_code(name + (".__init__" if module.__file__.endswith("__init__.py") else ""))\n'
                'print(" ".join(n for n in started if n != "os.path" and sys.modules[n] is not None\n'
                '               and sys.modules[n].__loader__ is __res.importer\n'
                '               and any(f.__code__ in static(n, sys.modules[n]).co_consts\n'
                '                       for f in vars(sys.modules[n]).values()\n'
                '                       if isinstance(f, types.FunctionType) and f.__module__ == n)))')
        r = self.check(':main', ['-c', code], 0)
        self.assertEqual(r.stdout.splitlines(), [
            'sys builtins _frozen_importlib _imp _thread _warnings _weakref _codecs marshal _io posix'
            ' _frozen_importlib_external run_import_hook __pypy__ __res time zipimport codecs encodings.aliases'
            ' encodings encodings.utf_8 _signal _abc abc io __main__ _stat stat _collections_abc genericpath posixpath'
            ' os.path os _sitebuiltins sitecustomize site',
            'codecs encodings encodings.utf_8 abc io genericpath posixpath os site',
        ])

    def test_collector_runs_after_the_start(self):
        # The start keeps the cyclic collector off and sets what it made aside but
        # __main__'s namespace: on every road the program's own code finds it on again.
        roads = [(FIXTURES + ':show_collector', []),
                 (':main', ['-c', 'import %s as f; f.show_collector()' % FIXTURES])]
        for entry, args in roads:
            with self.subTest(entry=entry):
                r = self.check(entry, args, 0)
                self.assertEqual(r.stdout.split(), ['True'] * 5)

    def test_exit_releases_what_the_program_left(self):
        # On every road that runs a program's code, as the stock interpreter does: the
        # file is flushed and closed, and both finalizers run.
        expected = self.stock_release_at_exit()
        roads = [
            ('script', ':main', ['leftovers.py'], {}),
            ('command', ':main', ['-c', LEFTOVERS], {}),
            ('module', 'library.python.runtime_py3.tests.leftovers_module', [], {}),
            ('runner', None, ['--output-dir', 'out', '--test-filter',
                              'library.python.runtime_py3.tests.launcher_test.py::test_leave_to_the_exit'],
             {'K_LEAVE_TO_THE_EXIT': '1'}),
        ]
        for name, entry, args, env in roads:
            with self.subTest(road=name):
                if entry is not None:
                    env = dict(env, K_PYTHON_ENTRY_POINT=entry)
                self.assertEqual(self.released_at_exit(name, [EXE] + args, env), expected)

    def test_exit_releases_as_the_stock_interpreter_does(self):
        # Every combination of a function in the namespace (or none), of where the open
        # file is held, and of the finalizers left, as a script; the namespace of a module
        # the start imported holds them too (those that only sys.modules holds among them).
        holders = {
            'module namespace': ("import io, site\nsite.held = open('written.txt', 'w')\n"
                                 "site.held.write('kept\\n')\nwritten = io.StringIO()\n"),
            'global': "written = open('written.txt', 'w')\n",
            'cycle': "box = {'file': open('written.txt', 'w')}\nbox['self'] = box\nwritten = box['file']\n",
            'finalized cycle': ("holder = Finalized('holder')\nholder.file = open('written.txt', 'w')\n"
                                "holder.me = holder\nwritten = holder.file\n"),
        }
        finalized = {'none': '', 'plain': "plain = Finalized('plain')\n",
                     'cycle': "cycle = Finalized('cycle')\ncycle.me = cycle\n",
                     'module namespace': ("import posixpath\nposixpath.left = Finalized('module')\n"
                                          "posixpath.cycle = Finalized('module cycle')\n"
                                          "posixpath.cycle.me = posixpath.cycle\n")}
        for function, holder, left in itertools.product((False, True), holders, finalized):
            with self.subTest(function=function, holder=holder, left=left):
                program = ('import os\n' + ('def function():\n    pass\n' if function else '') +
                           'class Finalized:\n'
                           '    def __init__(self, name, write=os.write):\n'
                           '        self.name, self.write = name, write\n'
                           '    def __del__(self):\n'
                           "        self.write(1, ('finalized %s\\n' % self.name).encode())\n" +
                           holders[holder] + "written.write('kept\\n')\n" + finalized[left])
                name = '%s-%s-%s' % (function, holder.replace(' ', '-'), left)
                expected = self.released_at_exit('stock-' + name, [STOCK_PYTHON, 'leftovers.py'], program=program)
                self.assertEqual(expected[0], b'kept\n')
                self.assertEqual(self.released_at_exit(name, [EXE, 'leftovers.py'], {'K_PYTHON_ENTRY_POINT': ':main'},
                                                       program), expected)

    def test_default_entry_point_is_py_main(self):
        # PY_MAIN is the test runner: it runs the embedded suite, here none of it.
        r = self.check(None, ['--output-dir', self.tmp, '--test-filter', 'no_such_test'], 0)
        self.assertIn('deselected', r.stdout)

    def test_function_entry_keeps_the_variable_and_arguments(self):
        r = self.check(FIXTURES + ':show_env', ['x', 'y z'], 0)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], FIXTURES + ':show_env')
        self.assertTrue(lines[1].endswith(", 'x', 'y z']"), lines[1])

    def test_arguments_are_decoded_under_the_user_locale(self):
        # UTF-8 text arrives as text and bytes that are not UTF-8 as surrogate
        # escapes, on the launcher's road and on the interpreter's own.
        args = [b'caf\xc3\xa9', b'\xff', b'']
        roads = [(FIXTURES + ':show_args', args),
                 (':main', [b'-c', b'import sys; print(ascii(sys.argv[1:]))'] + args)]
        for entry, argv in roads:
            with self.subTest(entry=entry):
                r = run(entry, *argv, env={'LC_ALL': 'C.UTF-8'})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.strip(), "['caf\\xe9', '\\udcff', '']")

    def test_arguments_are_decoded_as_the_interpreter_decodes_them(self):
        # Under every locale and UTF-8 mode, on the launcher's roads as on the
        # interpreter's own: as the stock interpreter decodes its command line.
        args = [b'h\xc3\xa9\xe2\x82\xac', b'\xff', b'-x']
        show = b'import sys; print(ascii(sys.argv[1:]))'
        settings = [{'LC_ALL': 'C'}, {'LC_ALL': 'C.UTF-8'}, {'LC_ALL': 'C', 'PYTHONUTF8': '0'},
                    {'LC_ALL': None, 'LANG': 'C'}, {'LC_ALL': None, 'LANG': 'C', 'PYTHONCOERCECLOCALE': '0'}]
        for env in settings:
            stock = subprocess.run([STOCK_PYTHON, '-c', show] + args, env=_row_environment(env), capture_output=True,
                                   text=True, timeout=300)
            self.assertEqual(stock.returncode, 0, stock.stderr)
            for entry, argv in ((FIXTURES + ':show_args', args), (':main', [b'-c', show] + args)):
                with self.subTest(entry=entry, env=env):
                    r = subprocess.run([EXE] + argv, env=dict(_row_environment(env), K_PYTHON_ENTRY_POINT=entry),
                                       capture_output=True, text=True, timeout=300)
                    self.assertEqual((r.returncode, r.stdout), (0, stock.stdout), r.stderr)

    def test_resource_files(self):
        r = self.check(':resource_files', [], 0)
        lines = r.stdout.splitlines()
        self.assertEqual(lines, sorted(lines))
        self.assertIn('py/library/python/resource/__init__.py', lines)
        self.assertIn('py/library/python/resource/__init__.py.vqpyc3', lines)

    def test_repl(self):
        r = self.check(':repl', [], 0, stdin='print(20 + 22)\n')
        self.assertIn('42', r.stdout + r.stderr)

    def test_bytes_warning(self):
        code = 'b"" == ""'
        self.check(':main', ['-c', code], 1, env={'K_PYTHON_BYTES_WARNING': '2'}, err='BytesWarning')
        for value in ('abc', '', '0'):
            self.check(':main', ['-c', code], 0, env={'K_PYTHON_BYTES_WARNING': value})

    def test_failed_finalisation(self):
        # Standard output cannot be flushed when the interpreter finalises.
        with open('/dev/full', 'w') as full:
            env = {k: v for k, v in os.environ.items() if k != 'PYTHONUNBUFFERED'}
            env['K_PYTHON_ENTRY_POINT'] = FIXTURES + ':unflushable'
            r = subprocess.run([EXE], env=env, stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(r.returncode, 120, r.stderr)

    def test_module_of_another_interpreter_is_never_searched_for(self):
        # A pytest session puts the test's directory first on sys.path. The event
        # library and the traceback library, imported by the test, first try a module
        # of another interpreter: a file of that name planted beside the test runs if
        # the name is searched for.
        marker = os.path.join(self.tmp, 'marker')
        with open(os.path.join(self.tmp, '__pypy__.py'), 'w') as planted:
            planted.write('open(%r, "w").close()\ntproxy = None\n' % marker)
        with open(os.path.join(self.tmp, 'test_planted.py'), 'w') as test:
            test.write(
                'import importlib.util\n'
                'import sys\n'
                'import gevent._tblib\n'
                'import pytest\n'
                'import tblib\n'
                '\n'
                '\n'
                'def test_the_name_is_absent():\n'
                '    assert sys.path[0] == %r\n'
                '    assert importlib.util.find_spec("__pypy__") is None\n'
                '    with pytest.raises(ImportError):\n'
                '        import __pypy__  # noqa: F401\n' % self.tmp)
        r = self.check(':main', ['-c', 'import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))', 'test_planted.py',
                                 '-p', 'no:cacheprovider', '--rootdir', self.tmp], 0, cwd=self.tmp)
        self.assertIn('1 passed', r.stdout)
        self.assertFalse(os.path.exists(marker))

    def test_pythonpath_on_every_road(self):
        # PYTHONPATH's entries, made absolute, follow the executable on the module path in
        # their order, and the executable keeps its place among them when they name it; a
        # module found only there comes from there, a stored one from the executable still.
        pp = os.path.join(self.tmp, 'pp')
        os.mkdir(pp)
        for name in ('only_on_pythonpath.py', 'json.py'):
            with open(os.path.join(pp, name), 'w') as f:
                f.write('raise ImportError("%s from PYTHONPATH")\n' % name if name == 'json.py' else '')
        shown = os.path.join(self.tmp, 'shown.txt')
        roads = [
            ('command', ':main', ['-c', 'import %s as f; f.show_path()' % FIXTURES]),
            ('function', FIXTURES + ':show_path', []),
            ('module', 'library.python.runtime_py3.tests.path_module', []),
            ('runner', None, ['--output-dir', 'out', '--test-filter',
                              'library.python.runtime_py3.tests.launcher_test.py::test_show_path']),
        ]
        settings = [
            (pp + ':rel', [EXE, pp, os.path.join(self.tmp, 'rel')]),
            (pp + '::' + EXE, [pp, self.tmp, EXE]),
        ]
        for (road, entry, args), (pythonpath, path) in itertools.product(roads, settings):
            with self.subTest(road=road, pythonpath=pythonpath):
                env = dict(os.environ, PYTHONPATH=pythonpath, K_SHOW_PATH=shown)
                env.pop('K_PYTHON_ENTRY_POINT', None)
                if entry is not None:
                    env['K_PYTHON_ENTRY_POINT'] = entry
                r = subprocess.run([EXE] + args, cwd=self.tmp, env=env, capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                if entry is None:
                    with open(shown) as f:
                        lines = f.read().splitlines()
                else:
                    lines = r.stdout.splitlines()
                # The test runner adds its trees behind.
                self.assertEqual(eval(lines[0])[:len(path)] if entry is None else eval(lines[0]), path)
                self.assertEqual(lines[1], '%s contrib/tools/python3/src/Lib/json/__init__.py'
                                 % os.path.join(pp, 'only_on_pythonpath.py'))

    def test_relative_invocation_and_path(self):
        link = os.path.join(self.tmp, 'prog')
        os.symlink(EXE, link)
        env = dict(os.environ, K_PYTHON_ENTRY_POINT=':main')
        env.pop('PYTHONPATH', None)
        r = subprocess.run(['./prog', '-c', 'import sys; print(sys.executable); print(sys.path)'], cwd=self.tmp,
                           env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        exe, path = r.stdout.splitlines()
        self.assertEqual(exe, link)
        self.assertEqual(eval(path), [link])


# A program that shows what the interpreter made of its command line and environment: the
# arguments (and the command line after the program's path), the options of -X, the flags
# (but safe_path: the executable never puts a relative directory on the module path), the
# encodings it chose and the locale variable it coerced.
PROBE = ('import os, sys; print(ascii(sys.argv), ascii(sys.orig_argv[1:]), sys._xoptions,'
         ' [f for n, f in zip(type(sys.flags).__match_args__, sys.flags) if n != "safe_path"],'
         ' sys.getfilesystemencoding(), sys.stdout.encoding, sys.stderr.errors, os.environ.get("LC_CTYPE"))')

# The module path less what only one of the two interpreters puts there: the current
# directory's "" and the script's directory (the stock one's), the executable (ours), the
# stock standard library and site-packages.
PATH_PROBE = ('import os, sys; here = os.path.dirname(os.path.abspath(__file__)) if "__file__" in dir() else None;'
              ' print(ascii([p for p in sys.path if p not in ("", here, sys.executable) and'
              ' not p.startswith(("/usr/lib/python3", "/usr/lib/python311.zip")) and not p.endswith("site-packages")]))')

# Variables that the interpreter reads at start-up and that change what a program sees as it
# runs, and what it shows of them.
RUN_TIME_VARIABLES = [
    ('PYTHONWARNINGS', 'error::DeprecationWarning,ignore::UserWarning'), ('PYTHONHASHSEED', '0'),
    ('PYTHONHASHSEED', '123'), ('PYTHONNOUSERSITE', '1'), ('PYTHONUSERBASE', '/user-base'),
    ('PYTHONSAFEPATH', '1'), ('PYTHONDONTWRITEBYTECODE', '1'), ('PYTHONPYCACHEPREFIX', '/cache-prefix'),
    ('PYTHONINTMAXSTRDIGITS', '5000'), ('PYTHONFAULTHANDLER', '1'), ('PYTHONTRACEMALLOC', '3'),
    ('PYTHONASYNCIODEBUG', '1'), ('PYTHONOPTIMIZE', '1'), ('PYTHONOPTIMIZE', '2'), ('PYTHONINSPECT', '1'),
    ('PYTHONUNBUFFERED', '1'), ('PYTHONNODEBUGRANGES', '1'), ('PYTHONWARNDEFAULTENCODING', '1'),
    ('PYTHONBREAKPOINT', '0'), ('PYTHONVERBOSE', ''), ('PYTHONCASEOK', '1'),
]
VARIABLE_PROBE = ('import asyncio, faulthandler, os, site, sys, tracemalloc, warnings\n'
                  'print([f for n, f in zip(type(sys.flags).__match_args__, sys.flags) if n != "safe_path"])\n'
                  'print(sys.warnoptions, [(f[0], f[2].__name__) for f in warnings.filters[:2]])\n'
                  'seeded = "PYTHONHASHSEED" in os.environ\n'
                  'print(hash("abc") if seeded else "-", list({"a", "b", "c", "d"}) if seeded else "-")\n'
                  'print(sys.dont_write_bytecode, sys.pycache_prefix, sys.get_int_max_str_digits())\n'
                  'print(faulthandler.is_enabled(), tracemalloc.is_tracing(), tracemalloc.get_traceback_limit())\n'
                  'print(site.check_enableusersite(), site.getuserbase(), sys.stdout.line_buffering,'
                  ' sys.stdout.write_through)\n'
                  'print(asyncio.new_event_loop().get_debug(), __debug__)\n'
                  'def doc():\n    "text"\n'
                  'print(doc.__doc__)\n'
                  'if os.environ.get("PYTHONBREAKPOINT") == "0":\n    breakpoint()\n'
                  'open("/dev/null").close()\n'
                  'warnings.warn("shown", UserWarning)\n'
                  'assert False, "asserted"\n')

# sys.excepthook called as the interpreter calls it, with every shape of arguments: a value
# that is an exception or not, a traceback or not, a type that is a class or not.
EXCEPTIONS = ('def raised(error):\n'
              '    try:\n'
              '        raise error\n'
              '    except BaseException as caught:\n'
              '        return caught\n'
              'bare = KeyError("bare")\n'
              'caught = raised(ValueError("caught"))\n'
              'other_tb = raised(OSError("other")).__traceback__\n'
              'chained = raised(ValueError("outer"))\n'
              'chained.__context__ = raised(KeyError("inner"))')
EXCEPTHOOK_ARGUMENTS = [
    "(1, '1', 1)", '(None, None, None)', '(ValueError, None, None)', '(int, 3, None)', '(ValueError, ValueError, None)',
    '(KeyError, bare, None)', '(KeyError, bare, 5)', '(1, bare, None)', '(KeyError, bare, other_tb)',
    '(ValueError, caught, None)', '(ValueError, caught, other_tb)', '(None, caught, caught.__traceback__)',
    "(TypeError, caught, 'x')", '(ValueError, chained, chained.__traceback__)',
    '(KeyError, bare, other_tb); print(bare.__traceback__ is other_tb)',
    '(KeyError, bare, None); sys.stderr = None; sys.excepthook(KeyError, bare, None); sys.stderr = sys.__stderr__',
    "(1, '1', 1); sys.stderr = None; sys.excepthook(1, '1', 1); sys.stderr = sys.__stderr__",
]

# Frames f3 -> f2 -> f1, f1 raising: what a traceback limit keeps of them.
NESTED = ('import sys\n'
          'def f1():\n'
          '    raise KeyError("innermost")\n'
          'def f2():\n'
          '    f1()\n'
          'def f3():\n'
          '    f2()\n'
          '%s\n'
          'f3()\n')

# Programs ending in a NameError or an AttributeError, for which the interpreter's printer
# suggests a name in place of the one named, wherever the exception is shown.
SUGGESTIONS = [
    ('a local name', 'def f():\n    total = 1\n    return totl\nf()'),
    ('a global name', 'counter = 1\nprint(countr)'),
    ('a builtin name', 'lenn([])'),
    ("a module's attribute", 'import os\nos.pathh'),
    ("an instance's attribute", 'class C:\n    def __init__(self):\n        self.value = 1\nC().valeu'),
    ('no name close to it', 'import os\nos.zzzzzzzz'),
    ('the cause', 'try:\n    lenn\nexcept NameError as e:\n    raise ValueError("v") from e'),
    ('the context', 'import os\ntry:\n    os.pathh\nexcept AttributeError:\n    lenn'),
    ('a group', ('import os\ndef f():\n    try:\n        os.pathh\n    except AttributeError as e:\n        return e\n'
                 'raise ExceptionGroup("g", [f(), KeyError(1)])')),
    ('sys.tracebacklimit = 0', 'import sys\nsys.tracebacklimit = 0\nlenn'),
    ('the hook called by the program', ('import sys\ntry:\n    lenn\nexcept NameError:\n'
                                        '    sys.excepthook(*sys.exc_info())\nprint("after")')),
    ('traceback.print_exc', 'import traceback\ntry:\n    lenn\nexcept NameError:\n    traceback.print_exc()'),
    ('a name that is not text', 'e = NameError("x")\ne.name = 5\nraise e'),
    ('a note', 'try:\n    lenn\nexcept NameError as e:\n    e.add_note("note")\n    raise'),
    ('an exception of empty text', 'e = NameError()\ne.name = "pritn"\nraise e'),
    # The program's code that a suggestion runs (an object's __dir__), run as often as
    # the stock printer runs it: for the exceptions it shows, not those past a group's
    # width or depth.
    ('a group wider than shown', ('class O:\n    def __dir__(self):\n        print("dir")\n        return ["alpha"]\n'
                                  'raise ExceptionGroup("g", [AttributeError("x", name="alpah", obj=O())'
                                  ' for _ in range(20)])')),
    ('a group deeper than shown', ('class O:\n    def __dir__(self):\n        print("dir")\n        return ["alpha"]\n'
                                   'e = AttributeError("x", name="alpah", obj=O())\nfor i in range(12):\n'
                                   '    e = ExceptionGroup("g%d" % i, [e])\nraise e')),
    ('an object whose __dir__ fails', ('class O:\n    def __dir__(self):\n        raise KeyError("d")\n'
                                       'raise AttributeError("x", name="alpah", obj=O())')),
    # The stock printer notes each exception as it comes to print it: the context of a
    # group's context is shown there, though the group holds it too.
    ('a context that a group holds', ('try:\n    lenn\nexcept NameError as e:\n    try:\n        raise KeyError(1)\n'
                                      '    except KeyError as k:\n        raise ExceptionGroup("g", [k, e])')),
    ('a cause noted before', ('a, b, c = KeyError("a"), ValueError("b"), NameError("c")\n'
                              'b.__context__ = a\nc.__cause__ = b\nb.__cause__ = c\nraise b')),
    ("a group in a member's chain", ('inner = ExceptionGroup("inner", [ValueError(2)])\nmember = NameError(5)\n'
                                     'member.__context__ = inner\nraise ExceptionGroup("outer", [member])')),
]

# Programs ending in a SyntaxError, as the parser raises it or with a place of the program's
# own (file name, line, offset, text, end line, end offset): where the interpreter's printer
# puts the carets, when it shows none and when it reads no place at all.
SYNTAX_ERRORS = [
    ('a block not indented', 'exec("if 1:\\nprint(1)")'),
    ('an indented line, by a tab', 'exec("\\tif 1:\\n  print(2)")'),
    ('tabs and spaces mixed', 'exec("if 1:\\n\\tx\\n        y")'),
    ('two places of a line', 'exec("x = = 1")'),
    ('non-ASCII text', 'exec("s = \\"\xe9\xe9\\" = = 1")'),
    ('a note', 'try:\n    exec("x = = 1")\nexcept SyntaxError as e:\n    e.add_note("note")\n    raise'),
    ('the cause', 'try:\n    exec("if 1:\\nprint(1)")\nexcept SyntaxError as e:\n    raise KeyError(1) from e'),
    ('no place', 'raise SyntaxError("m")'),
    ('a line that is no number', 'raise SyntaxError("m", ("f.py", "x", 99, "abc"))'),
    ('no message', 'e = SyntaxError("m", ("f.py", 3, 2, "abc\\n"))\ne.msg = None\nraise e'),
    ('an offset past the end', 'raise SyntaxError("m", ("f.py", 1, 50, "abc\\n", 1, 60))'),
    ('an end before the start', 'raise SyntaxError("m", ("f.py", 1, 3, "abcdef\\n", 1, 2))'),
    ('an end on a later line', 'raise SyntaxError("m", ("f.py", 1, 2, "abcdef\\n", 3, 2))'),
    ('text of many lines', 'raise SyntaxError("m", ("f.py", 1, 7, "ab\\ncdefg\\nhij\\n", 2, 9))'),
    ('text of thousands of lines, the offset on the last',
     'raise SyntaxError("m", ("f.py", 1, 6000, "a\\n" * 3000 + "  bcd\\n", 1, 6004))'),
    ('text holding a NUL', 'raise SyntaxError("m", ("f.py", 1, 2, "ab\\0cd\\n", 1, 3))'),
    ('text of blanks', 'raise SyntaxError("m", ("f.py", 1, 2, "   \\n", 1, 3))'),
    ('a subclass with an end', 'class E(SyntaxError):\n    pass\nraise E("m", ("f.py", 1, 1, "abcdef\\n", 1, 5))'),
    # Attributes of the program's classes, read once as the stock printer reads them,
    # without their methods (an int's comparisons, a text's encode).
    ('numbers of a subclass of int', ('class I(int):\n    def __le__(self, other):\n        print("le")\n'
                                      '        return int(self) <= other\n'
                                      'raise SyntaxError("m", ("f.py", I(4), I(2), "abc\\n", I(4), I(3)))')),
    ('numbers past a C ssize_t', 'raise SyntaxError("m", ("f.py", 2 ** 63, 2, "abc\\n"))'),
    ('text of a subclass of str', ('class T(str):\n    def encode(self, *args):\n        print("encode")\n'
                                   '        return b"x"\nraise SyntaxError("m", ("f.py", 1, 2, T("abc\\n")))')),
    ('a line that cannot be read', ('class E(SyntaxError):\n    @property\n    def lineno(self):\n'
                                    '        raise KeyError("lineno")\nraise E("m", ("f.py", 1, 2, "abc\\n"))')),
    ('an end that cannot be read', ('class E(SyntaxError):\n    @property\n    def end_lineno(self):\n'
                                    '        raise KeyError("end")\nraise E("m", ("f.py", 1, 2, "abc\\n"))')),
]

# The exit callbacks that a program registers, unregisters, clears and runs, as it counts them.
EXIT_CALLBACKS = ('import atexit\n'
                  'def f():\n    print("f ran")\n'
                  'class Everything:\n    def __eq__(self, other):\n        return True\n'
                  'print(atexit._ncallbacks())\n'
                  'atexit.register(f); atexit.register(f); print(atexit._ncallbacks())\n'
                  'atexit.unregister(f); print(atexit._ncallbacks())\n'
                  'atexit.register(f); atexit.unregister(Everything()); print(atexit._ncallbacks())\n'
                  'atexit.register(f); atexit._clear(); print(atexit._ncallbacks())\n'
                  'atexit.register(f); atexit._run_exitfuncs(); print(atexit._ncallbacks())\n'
                  'atexit.register(f)\n')

# Rows of the plain interpreter (name, arguments, environment, standard input, files of the
# working directory by bytes name): the executable with K_PYTHON_ENTRY_POINT=:main and the
# stock interpreter give the same status, standard output and standard error. An environment
# value None removes the variable; "interrupt" in the input sends SIGINT once the program
# has written "ready" and sleeps.
STOCK_ROWS = [
    ('arguments', ['-c', PROBE, 'a', '-b', '--', ''], {}, None, {}),
    ('PYTHONDEVMODE=1', ['-c', PROBE], {'PYTHONDEVMODE': '1'}, None, {}),
    ('PYTHONMALLOC=debug', ['-c', PROBE], {'PYTHONMALLOC': 'debug'}, None, {}),
    ('PYTHONMALLOC=malloc_debug', ['-c', PROBE], {'PYTHONMALLOC': 'malloc_debug'}, None, {}),
    ('PYTHONMALLOC=pymalloc_debug', ['-c', PROBE], {'PYTHONMALLOC': 'pymalloc_debug'}, None, {}),
    ('PYTHONMALLOC=debug -I', ['-I', '-c', PROBE], {'PYTHONMALLOC': 'debug'}, None, {}),
    ('PYTHONDEVMODE=1 -E', ['-E', '-c', PROBE], {'PYTHONDEVMODE': '1'}, None, {}),
    ('PYTHONDEVMODE=1 from stdin', [], {'PYTHONDEVMODE': '1'}, PROBE, {}),
    ('PYTHONMALLOC=debug -m json.tool', ['-m', 'json.tool'], {'PYTHONMALLOC': 'debug'}, '{"a": [1]}', {}),
    ('-X dev', ['-X', 'dev', '-c', PROBE], {}, None, {}),
    ('-X dev shows an unclosed file', ['-X', 'dev', '-c', 'f = open("/dev/null")\ndel f'], {}, None, {}),
    ('-X dev: a file left in __main__ at exit', ['-X', 'dev', '-c', 'f = open("/dev/null")'], {}, None, {}),
    ('-X dev: a file left beside a function', ['-X', 'dev', '-c', 'def g():\n    pass\nf = open("/dev/null")'], {},
     None, {}),
    ('-X dev: a file left in a module the start imported', ['-X', 'dev', '-c', 'import site; site.f = open("/dev/null")'],
     {}, None, {}),
    ('-X utf8', ['-X', 'utf8', '-c', PROBE, 'h\xe9'], {}, None, {}),
    ('LC_ALL=C -X utf8=0', ['-X', 'utf8=0', '-c', PROBE, 'h\xe9\u20ac'], {'LC_ALL': 'C'}, None, {}),
    ('PYTHONUTF8=1 -I', ['-I', '-c', PROBE], {'PYTHONUTF8': '1', 'LC_ALL': 'C'}, None, {}),
    ('LC_ALL=C, non-ASCII arguments', ['-c', PROBE, 'h\xe9\u20ac', b'\xff'], {'LC_ALL': 'C'}, None, {}),
    ('LANG=C coerced', ['-c', PROBE, 'h\xe9'], {'LANG': 'C', 'LC_ALL': None}, None, {}),
    ('LANG=C coerced with a warning', ['-c', PROBE], {'LANG': 'C', 'LC_ALL': None, 'PYTHONCOERCECLOCALE': 'warn'},
     None, {}),
    ('LANG=C not coerced', ['-c', PROBE, 'h\xe9'], {'LANG': 'C', 'LC_ALL': None, 'PYTHONCOERCECLOCALE': '0'},
     None, {}),
    ('PYTHONUTF8=0 LC_ALL=C, non-ASCII arguments', ['-c', PROBE, 'h\xe9', b'\xff'],
     {'PYTHONUTF8': '0', 'LC_ALL': 'C'}, None, {}),
    ('arguments after - from stdin', ['-', 'x', 'h\xe9'], {}, PROBE, {}),
    ('line cache of a surrogate file name', ['-c', 'import linecache; print(repr(linecache.getline("gone\\udc80.py", 1)))'],
     {}, None, {}),
    ('traceback through a surrogate file name',
     ['-c', 'exec(compile("def f():\\n    raise KeyError(1)\\nf()", "gone\\udc80.py", "exec"))'], {}, None, {}),
    ('warning of a surrogate file name',
     ['-c', 'import warnings; warnings.warn_explicit("text", UserWarning, "gone\\udc80.py", 1)'], {}, None, {}),
    ('script of a surrogate file name', [b'gone\xff.py', 'x'], {'LC_ALL': 'C'}, None,
     {b'gone\xff.py': PROBE + '\ndef f():\n    raise KeyError(1)\nf()\n'}),
    ('raise KeyboardInterrupt', ['-c', 'raise KeyboardInterrupt'], {}, None, {}),
    ('raise KeyboardInterrupt from stdin', [], {}, 'raise KeyboardInterrupt\n', {}),
    ('raise KeyboardInterrupt in a script', ['interrupted.py'], {}, None,
     {b'interrupted.py': 'def f():\n    raise KeyboardInterrupt\nf()\n'}),
    ('raise KeyboardInterrupt after importing traceback', ['-c', 'import traceback\nraise KeyboardInterrupt'], {},
     None, {}),
    ('raise KeyboardInterrupt, caught', ['-c', 'try:\n    raise KeyboardInterrupt\nexcept KeyboardInterrupt:\n'
                                         '    print("caught")'], {}, None, {}),
    ('raise a subclass of KeyboardInterrupt', ['-c', 'class Stop(KeyboardInterrupt):\n    pass\nraise Stop'], {},
     None, {}),
    ('SIGINT while sleeping', ['sleeper.py'], {}, 'interrupt',
     {b'sleeper.py': 'import time\nprint("ready", flush=True)\ntime.sleep(300)\n'}),
    ('the exit callbacks a program sees', ['-c', EXIT_CALLBACKS], {}, None, {}),
] + [
    ('PYTHONPATH: a module found there', ['-c', PATH_PROBE + '; import ppmod'], {'PYTHONPATH': 'pp1:pp2'}, None,
     {b'pp2/ppmod.py': 'print("ppmod", __name__)\n'}),
    ('PYTHONPATH: entries made absolute and normalised', ['-c', PATH_PROBE],
     {'PYTHONPATH': ':pp1/./:pp2/../pp3://pp4:///pp5/x/..:a//b/:h\xe9:~'}, None, {}),
    # Without site, which in stock removes duplicates and normalises again what starts
    # with "..": the executable's site leaves the module path as it finds it.
    ('PYTHONPATH: duplicates and parents kept without site', ['-S', '-c', PATH_PROBE],
     {'PYTHONPATH': 'pp1::pp1:.:pp1/:/pp4:/pp4:..:../up:pp1/../../up'}, None, {}),
    ('PYTHONPATH -E', ['-E', '-c', PATH_PROBE], {'PYTHONPATH': 'pp1:/pp4'}, None, {}),
    ('PYTHONPATH -I', ['-I', '-c', PATH_PROBE], {'PYTHONPATH': 'pp1:/pp4'}, None, {}),
    ('PYTHONPATH -s', ['-s', '-c', PATH_PROBE], {'PYTHONPATH': 'pp1:/pp4'}, None, {}),
    ('PYTHONPATH PYTHONSAFEPATH=1', ['-c', PATH_PROBE], {'PYTHONPATH': 'pp1:/pp4', 'PYTHONSAFEPATH': '1'}, None, {}),
    ('PYTHONPATH empty', ['-c', PATH_PROBE], {'PYTHONPATH': ''}, None, {}),
    ('PYTHONPATH of a script', ['bin/show.py'], {'PYTHONPATH': 'pp1:bin'}, None, {b'bin/show.py': PATH_PROBE + '\n'}),
    ('PYTHONPATH from stdin', [], {'PYTHONPATH': 'pp1'}, PATH_PROBE + '\n', {}),
    ('PYTHONPATH -m', ['-m', 'ppmod', 'x'], {'PYTHONPATH': 'pp1'}, None,
     {b'pp1/ppmod.py': 'import sys\nprint("ppmod", __name__, sys.argv[1:])\n'}),
    ('PYTHONPATH of 5000 entries', ['-c', PATH_PROBE],
     {'PYTHONPATH': ':'.join('pp%d' % i for i in range(5000))}, None, {}),
    ('PYTHONPATH non-ASCII under LC_ALL=C', ['-c', PATH_PROBE], {'PYTHONPATH': 'h\xe9:\udcff', 'LC_ALL': 'C'}, None, {}),
    ('PYTHONBREAKPOINT from PYTHONPATH', ['-c', 'breakpoint(1, k=2)'], {'PYTHONPATH': 'pp1', 'PYTHONBREAKPOINT': 'hook.h'},
     None, {b'pp1/hook.py': 'def h(*a, **k):\n    print("hook", a, k)\n'}),
    ('PYTHONSTARTUP, interactive', ['-i'], {'PYTHONSTARTUP': 'startup.py'}, 'print(2)\n',
     {b'startup.py': 'print("startup ran")\n'}),
    ('PYTHONSTARTUP, not interactive', ['-c', 'print(1)'], {'PYTHONSTARTUP': 'startup.py'}, None,
     {b'startup.py': 'print("startup ran")\n'}),
] + [
    ('%s=%s' % (name, value), ['-c', VARIABLE_PROBE], {name: value}, '', {})
    for name, value in RUN_TIME_VARIABLES
] + [
    ('excepthook%s' % arguments, ['-c', 'import sys\n%s\nsys.excepthook%s\nprint("after")' % (EXCEPTIONS, arguments)],
     {}, None, {})
    for arguments in EXCEPTHOOK_ARGUMENTS
] + [
    ('suggestion for %s' % name, ['suggested.py'], {}, None, {b'suggested.py': program + '\n'})
    for name, program in SUGGESTIONS
] + [
    ('syntax error: %s' % name, ['syntax.py'], {}, None, {b'syntax.py': program + '\n'})
    for name, program in SYNTAX_ERRORS
] + [
    ('syntax error: a script of a block not indented', ['syntax.py'], {}, None, {b'syntax.py': 'if 1:\nprint(1)\n'}),
] + [
    ('sys.tracebacklimit = %r' % limit, ['nested.py'], {}, None, {b'nested.py': NESTED % ('sys.tracebacklimit = %r' % limit)})
    for limit in (2, 1, 0, -1, 10 ** 30, True, 'x', None)
] + [
    ('sys.tracebacklimit of a subclass of int', ['nested.py'], {}, None,
     {b'nested.py': NESTED % ('class I(int):\n    def __le__(self, other):\n        print("le")\n'
                              '        return int(self) <= other\n    __gt__ = __lt__ = __neg__ = None\n'
                              'sys.tracebacklimit = I(1)')}),
] + [
    ('sys.tracebacklimit = 2, chained', ['chained.py'], {}, None,
     {b'chained.py': NESTED % 'sys.tracebacklimit = 2\ntry:\n    f3()\nexcept KeyError:\n    f2()'}),
]


# What a program leaves to the exit on objects the start made (the interpreter's and the
# executable's starts make them alike), for the exit to release as the stock interpreter
# releases them. The helpers make what is left: objects with a finalizer (one in a cycle
# with itself), a file written and never closed, an object of the program's own class in a
# cycle (it keeps the class, and so the namespace of __main__ and `namespace` in it,
# alive), a started generator (its finally clause runs when it is closed); and a stream
# that holds what it is given. The finalizers keep os.write, and `written` open: the
# modules' namespaces may be cleared, and builtins reset, by the time they run.
EXIT_PRELUDE = """import codecs, collections.abc, genericpath, os, site, sys

class Finalized:
    def __init__(self, name, write=os.write):
        self.name, self.write = name, write

    def __del__(self):
        self.write(1, ('finalized %s\\n' % self.name).encode())

def cycle(name):
    left = Finalized(name)
    left.me = left
    return left

def written(text, open=open):
    left = open('written.txt', 'a')
    left.write(text)
    return left

class Program:
    def __init__(self):
        self.me = self

def running(name, write=os.write):
    def generator():
        try:
            yield
        finally:
            write(1, ('finalized %s\\n' % name).encode())
    left = generator()
    next(left)
    return left

class Stream:
    # Standard output through an object of the program.
    def __init__(self, left):
        self.left = left

    def write(self, text):
        return sys.__stdout__.write(text)

    def flush(self):
        sys.__stdout__.flush()

namespace = Finalized('namespace')
"""

# What is left: an expression, made once.
EXIT_LEFT = {
    'finalizer': "Finalized('left')",
    'finalizer in a cycle': "cycle('left cycle')",
    'unclosed written file': "written('kept\\n')",
    "object of the program's class": 'Program()',
    'started generator': "running('generator')",
}

# A time zone, and a name for one, that hold what they are given.
ZONE = """import datetime
class Zone(datetime.tzinfo):
    def __init__(self, left):
        self.left = left

class Name(str):
    def __new__(cls, left):
        name = super().__new__(cls, 'zone')
        name.left = left
        return name
"""

# An object that, when it is finalized, makes what it is given to make and hangs it on a class
# the start made.
LATE = """class Late:
    def __init__(self, make, holder=os._Environ):
        self.make, self.holder = make, holder

    def __del__(self):
        self.holder.late = self.make()
"""

# Where it is left: a statement that hangs {left} on an object the start made.
EXIT_HOLDERS = {
    'a class': 'os._Environ.left = {left}',
    'an abstract class': 'collections.abc.Sized.left = {left}',
    'a function': 'os.path.join.left = {left}',
    "a function's defaults": 'genericpath.commonprefix.__defaults__ = ({left},)',
    'an instance': 'os.environ.left = {left}',
    'standard output': 'sys.stdout.left = {left}',
    'a codec entry': "codecs.lookup('utf-8').left = {left}",
    'the first finder': 'sys.meta_path[0].left = {left}',
    'a module': 'site.left = {left}',
    "a module's list": 'site.PREFIXES.append({left})',
    'the codec search': 'codecs.register(lambda name, left={left}: None)',
    'sys': 'sys.left = {left}',
    'standard output, replaced': 'sys.stdout = Stream({left})',
    'the interactive hook': 'sys.__interactivehook__ = lambda left={left}: None',
    'the last exception': "def failing(left):\n    raise KeyError('left')\nfailing({left})",
    'builtins': 'import builtins\nbuiltins.left = {left}',
    '__main__ itself, on a class': "os._Environ.main = sys.modules['__main__']\nleft = {left}",
    'an exit callback': 'import atexit\natexit.register(lambda left={left}: None)',
    'a class, after gc.freeze()': 'import gc\nos._Environ.left = {left}\ngc.freeze()',
    'a class, after gc.freeze() and gc.unfreeze()': 'import gc\ngc.freeze()\nos._Environ.left = {left}\ngc.unfreeze()',
    'a class, the exit callbacks run early': ('import atexit\natexit._run_exitfuncs()\n'
                                              'os._Environ.left = {left}'),
    'a class, the exit callbacks cleared': 'import atexit\natexit._clear()\nos._Environ.left = {left}',
    'a class, every exit callback unregistered': ('import atexit\nclass Everything:\n'
                                                  '    def __eq__(self, other):\n        return True\n'
                                                  'atexit.unregister(Everything())\nos._Environ.left = {left}'),
    # Objects that hold references out of the collector's sight.
    'a class, through a datetime': ZONE + 'os._Environ.left = datetime.datetime(2000, 1, 1, tzinfo=Zone({left}))',
    'a class, through a tuple of a time': ZONE + 'os._Environ.left = (datetime.time(tzinfo=Zone({left})),)',
    'a class, through a time zone': ZONE + 'os._Environ.left = datetime.timezone(datetime.timedelta(0), Name({left}))',
    'a class, through a newline decoder': ('import io\nclass Decoder:\n    def __init__(self, left):\n'
                                           '        self.left = left\n'
                                           'os._Environ.left = io.IncrementalNewlineDecoder(Decoder({left}), True)'),
    # Code of the program that runs at the exit, after its exit callbacks, and makes {left}
    # and hangs it on a class the start made then.
    'a class, late, by a finalizer': LATE + 'late = Late(lambda: {left})',
    'a class, late, by a finalizer in a cycle': LATE + 'late = Late(lambda: {left})\nlate.me = late\ndel late',
    "a class, late, by a generator's finally clause": ('def hang(make, holder=os._Environ):\n    try:\n'
                                                       '        yield\n    finally:\n'
                                                       '        holder.late = make()\n'
                                                       'late = hang(lambda: {left})\nnext(late)'),
    # (The referent goes when the exit drops what sys.ps2 holds.)
    "a class, late, by a weak reference's callback": ('import weakref\nclass Referent:\n    pass\n'
                                                      'sys.ps2 = Referent()\n'
                                                      'late = weakref.ref(sys.ps2, lambda ref, make=lambda: {left},'
                                                      ' holder=os._Environ: setattr(holder, "late", make()))'),
}

# How much else the program makes: nothing more, or many objects of its own.
EXIT_SIZES = {'': '', ', many objects beside': 'many = [[i] for i in range(5000)]\n'}


def exit_program(holder, left, size):
    return EXIT_PRELUDE + EXIT_SIZES[size] + EXIT_HOLDERS[holder].format(left=left) + '\n'


# EXIT_PRELUDE's helpers for what is left that runs no code at its death: written, Program.
EXIT_QUIET_PRELUDE = 'import os, site\n\n' + EXIT_PRELUDE[EXIT_PRELUDE.index('def written('):EXIT_PRELUDE.index('def running(')]

# What keeps nothing of the program alive, hung on a class the start made before what is
# left there: tuples of tuples sharing their items, a thousand to the fourth power ways down
# to an item, which the collector sees or (collected as they were made) no longer sees, and
# newline decoders of newline decoders, long or shared. The
# programs run no code at their exit (EXIT_PRELUDE's finalizers would): the exit must tell
# from the objects alone what it may release, as soon as the stock one exits.
EXIT_SHARED = {
    'tuples sharing their items': ('shared = (1,)\nfor _ in range(4):\n    shared = (shared,) * 1000\n'
                                   'os._Environ.shared = shared\nos._Environ.left = {left}'),
    'tuples sharing their items, out of the collector\'s sight': (
        'import gc\nshared = tuple([1])\nfor _ in range(4):\n    gc.collect()\n    shared = (shared,) * 1000\n'
        'gc.collect()\nos._Environ.shared = shared\nos._Environ.left = {left}'),
    # Objects out of the collector's sight that hold one another, the stock exit releasing
    # them one by one.
    'a chain of newline decoders': ('import io\nshared = None\nfor _ in range(300000):\n'
                                    '    shared = io.IncrementalNewlineDecoder(shared, True)\n'
                                    'os._Environ.shared = shared\nos._Environ.left = {left}'),
    'newline decoders sharing their decoders': ('import io\nshared = io.IncrementalNewlineDecoder(None, True)\n'
                                                'for _ in range(40):\n'
                                                '    shared = io.IncrementalNewlineDecoder(shared, True, errors=shared)\n'
                                                'os._Environ.shared = shared\nos._Environ.left = {left}'),
    # What sys.modules holds is dropped with it, whatever it holds: the walk, which many
    # objects of the program make the exit take, lets the program's objects there pass
    # and still looks into what it shares once.
    'tuples sharing their items, out of the collector\'s sight, in sys.modules': (
        'import gc, sys\nshared = tuple([1])\nfor _ in range(4):\n    gc.collect()\n    shared = (shared,) * 1000\n'
        'gc.collect()\nsys.modules["shared"] = shared\nsys.modules["left"] = {left}\nmany = [[i] for i in range(5000)]'),
    'tuples sharing a newline decoder of an object of the program, in sys.modules': (
        'import gc, io, sys\nshared = (io.IncrementalNewlineDecoder(Program(), True),)\nfor _ in range(4):\n'
        '    gc.collect()\n    shared = (shared,) * 1000\n'
        'gc.collect()\nsys.modules["shared"] = shared\nsys.modules["left"] = {left}\nmany = [[i] for i in range(5000)]'),
}

# Rows of programs left to the exit (name, arguments; a script is written to exit.py): the
# same status, standard error, finalizers' lines (sorted: the order is no promise) and
# bytes of written.txt.
EXIT_ROWS = [
    ('%s on %s%s' % (left, holder, size), ['exit.py'], exit_program(holder, EXIT_LEFT[left], size))
    for holder in EXIT_HOLDERS for left, size in [('finalizer in a cycle', ''), ('unclosed written file', ''),
                                                  ("object of the program's class", ', many objects beside')]
] + [
    ('everything on %s' % holder, ['exit.py'],
     exit_program(holder, '(%s)' % ', '.join(EXIT_LEFT.values()), ''))
    for holder in EXIT_HOLDERS
] + [
    ('%s beside %s' % (left, shared), ['exit.py'],
     EXIT_QUIET_PRELUDE + EXIT_SHARED[shared].format(left=EXIT_LEFT[left]) + '\n')
    for shared in EXIT_SHARED for left in ('unclosed written file', "object of the program's class")
] + [
    # Commands that define nothing: a few objects of the program.
    ('a file in __main__, command', ['-c', "w = open('written.txt', 'w')\nw.write('kept\\n')"], None),
    ('a file on a class, command',
     ['-c', "import os\nos._Environ.w = open('written.txt', 'w')\nos._Environ.w.write('kept\\n')"], None),
    ('a file in a module, command', ['-c', "import site\nsite.w = open('written.txt', 'w')\nsite.w.write('kept\\n')"],
     None),
    ('a file in a module, the exit callbacks cleared, command',
     ['-c', "import atexit, site\natexit._clear()\nsite.w = open('written.txt', 'w')\nsite.w.write('kept\\n')"], None),
]

def _stock_venv(tmp):
    """An empty virtual environment of the stock interpreter: none of this machine's
    dist-packages (and their .pth files) in it."""
    venv = os.path.join(tmp, 'stock-venv')
    subprocess.run([STOCK_PYTHON, '-m', 'venv', '--without-pip', venv], check=True, timeout=300)
    return os.path.join(venv, 'bin', 'python')


def _row_environment(env):
    environ = {k: v for k, v in os.environ.items()
               if not k.startswith(('PYTHON', 'LC_')) and k not in ('LANG', 'K_PYTHON_ENTRY_POINT')}
    environ['LANG'] = 'C.UTF-8'
    for key, value in env.items():
        if value is None:
            environ.pop(key, None)
        else:
            environ[key] = value
    return environ


def _wait_until_asleep(pid, seconds=300):
    """Waits until the process's main thread sleeps (state S): after it has written its first
    line, a program that only blocks then sleeps in its blocking call, so a signal sent now
    lands there, wherever the machine's load has it be when the line is read. Bounded."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open('/proc/%d/stat' % pid, 'rb') as stat:
            if stat.read().rpartition(b')')[2].split()[0] in (b'S', b'Z'):
                return
        time.sleep(0.001)


def _run_row(command, cwd, env, stdin):
    """(status, standard output, standard error) of a command; with stdin "interrupt", SIGINT
    once the program has written its first line and sleeps."""
    if stdin != 'interrupt':
        r = subprocess.run(command, cwd=cwd, env=env, input=None if stdin is None else stdin.encode(),
                           capture_output=True, timeout=300)
        return r.returncode, r.stdout, r.stderr
    with subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
        if not select.select([proc.stdout], [], [], 300)[0]:
            proc.kill()
        first = proc.stdout.readline()
        _wait_until_asleep(proc.pid)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=300)
        return proc.returncode, first + out, err


class AgainstStock(_ScratchDir):
    """The executable as a plain interpreter beside the stock one, run from an empty
    virtual environment: for the same arguments and environment, the same status and
    output."""

    def outcomes(self, args, env, stdin, files):
        if not hasattr(self, 'stock'):
            self.stock = _stock_venv(self.tmp)
            self.rows_run = 0
        cwd = os.path.join(self.tmp, 'row%d' % self.rows_run)
        self.rows_run += 1
        os.mkdir(cwd)
        for name, text in files.items():
            path = os.path.join(os.fsencode(cwd), name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        environ = _row_environment(env)
        stock = _run_row([self.stock] + args, cwd, environ, stdin)
        ours = _run_row([EXE] + args, cwd, dict(environ, K_PYTHON_ENTRY_POINT=':main'), stdin)
        return ours, stock

    def check_rows(self, rows):
        for name, args, env, stdin, files in rows:
            with self.subTest(row=name):
                ours, stock = self.outcomes(args, env, stdin, files)
                self.assertEqual(ours, stock, (name, args, env))

    def test_rows(self):
        self.check_rows(STOCK_ROWS)

    def test_generated_rows(self):
        # Options and variables that the interpreter reads before it runs any code, in
        # combinations drawn with a fixed seed.
        options = [['-E'], ['-I'], ['-X', 'dev'], ['-X', 'utf8'], ['-X', 'utf8=0'], ['-b'], ['-B'], ['-O'],
                   ['-s'], ['-u'], ['-W', 'error']]
        variables = [('PYTHONDEVMODE', '1'), ('PYTHONMALLOC', 'debug'), ('PYTHONMALLOC', 'malloc_debug'),
                     ('PYTHONMALLOC', 'malloc'), ('PYTHONUTF8', '0'), ('PYTHONUTF8', '1'), ('LC_ALL', 'C'),
                     ('LC_ALL', 'C.UTF-8'), ('LANG', 'C'), ('PYTHONCOERCECLOCALE', '0'),
                     ('PYTHONCOERCECLOCALE', 'warn'), ('PYTHONIOENCODING', 'latin-1:replace')]
        arguments = ['a', 'h\xe9\u20ac', b'\xff\xfe', '-x', '']
        rng = random.Random(87)
        rows = []
        for i in range(40):
            opts = [word for option in rng.sample(options, rng.randint(0, 3)) for word in option]
            env = dict(rng.sample(variables, rng.randint(0, 3)))
            if 'LANG' in env:
                env['LC_ALL'] = None
            args = rng.sample(arguments, rng.randint(0, 3))
            rows.append(('generated %d' % i, opts + ['-c', PROBE] + args, env, None, {}))
        self.check_rows(rows)

    def test_generated_path_rows(self):
        # PYTHONPATH of entries drawn with a fixed seed, duplicates among them (kept: -S
        # leaves out the stock site's removal of duplicates), beside the options and
        # variables that decide whether the environment is read.
        pieces = ['', '.', '..', './', 'pp1', 'pp1/', './pp1', 'pp1/../pp2', 'pp1/./pp3/', 'a//b', '../up', '/abs',
                  '//abs', '///abs/./x/..', '/abs/../..', 'h\xe9', '\udcff', '~', 'pp1:', ' ']
        options = [['-E'], ['-I'], ['-s'], ['-P'], ['-B']]
        variables = [('PYTHONSAFEPATH', '1'), ('PYTHONNOUSERSITE', '1'), ('LC_ALL', 'C'), ('PYTHONUTF8', '1')]
        rng = random.Random(8701)
        rows = []
        for i in range(30):
            path = ':'.join(rng.choice(pieces) for _ in range(rng.randint(1, 8)))
            opts = [word for option in rng.sample(options, rng.randint(0, 2)) for word in option]
            env = dict(rng.sample(variables, rng.randint(0, 2)), PYTHONPATH=path)
            rows.append(('generated path %d' % i, ['-S'] + opts + ['-c', PATH_PROBE], env, None, {}))
        self.check_rows(rows)

    def test_generated_chain_rows(self):
        # Exceptions linked at random as causes, contexts (suppressed or not) and group
        # members, shared and in cycles, drawn with a fixed seed, shown by the hook called as
        # the interpreter calls it, in one program: the same lines as the stock printer's,
        # which shows a chain to no exception it noted before.
        rng = random.Random(8723)
        lines = ['import sys', 'def show(i, e):', '    sys.stderr.write("%d\\n" % i)',
                 '    sys.excepthook(type(e), e, None)']
        for i in range(150):
            count = rng.randint(2, 7)
            lines.append('e = [%s]' % ', '.join(rng.choice(['KeyError(%d)', 'ValueError(%d)', 'NameError(%d)'])
                                                % j for j in range(count)))
            for j in range(count):
                if rng.random() < 0.4:
                    members = rng.sample(range(count), rng.randint(1, min(3, count)))
                    lines.append('e[%d] = ExceptionGroup("g%d", [%s])' % (j, j, ', '.join('e[%d]' % m for m in members)))
            for j in range(count):
                shape = rng.choice(['__cause__', '__context__', 'suppressed', None])
                if shape:
                    lines.append('e[%d].%s = e[%d]' % (j, '__context__' if shape == 'suppressed' else shape,
                                                       rng.randrange(count)))
                    if shape == 'suppressed':
                        lines.append('e[%d].__suppress_context__ = True' % j)
            lines.append('show(%d, e[0])' % i)
        self.check_rows([('generated chains', ['shown.py'], {}, None, {b'shown.py': '\n'.join(lines) + '\n'})])

    def test_generated_syntax_error_rows(self):
        # SyntaxErrors (and their subclasses) of places drawn with a fixed seed, shown by
        # the hook called as the interpreter calls it, in one program: the same lines as
        # the stock printer's.
        rng = random.Random(8711)
        texts = [None, '', 'abc', 'abc\n', '  x = 1\n', '\tif 1:\n', '\xe9\xe9 = 2\n', 'a\nbcd\nef\n', 'ab\0c\n',
                 '   \n', '\f x\n']
        numbers = [None, -1, 0, 1, 2, 3, 5, 8, 13, 'x', True]
        lines = ['import sys', 'def show(i, e):', '    sys.stderr.write("%d\\n" % i)',
                 '    sys.excepthook(type(e), e, None)']
        for i in range(300):
            cls = rng.choice(['SyntaxError', 'IndentationError', 'TabError'])
            place = (rng.choice(['f.py', None, 7]), rng.choice(numbers), rng.choice(numbers), rng.choice(texts),
                     rng.choice(numbers), rng.choice(numbers))
            lines.append('show(%d, %s(%r, %r))' % (i, cls, rng.choice(['m', '', None]), place))
        self.check_rows([('generated syntax errors', ['shown.py'], {}, None, {b'shown.py': '\n'.join(lines) + '\n'})])

    def test_generated_suggestion_rows(self):
        # Names a letter away from those of a namespace (a local, a global, a builtin, a
        # class's and a module's attribute), drawn with a fixed seed, in one program whose
        # NameErrors and AttributeErrors the hook shows as the interpreter calls it: the same
        # lines as the stock printer's.
        rng = random.Random(8713)
        names = ['total', 'counter', 'value', 'print', 'len', 'isinstance', 'path', 'environ', 'getcwd', 'beta_value']
        shapes = ['{}', 'def f():\n    total = 1\n    return {}\nf()', 'C().{}', 'os.{}', 'os.path.{}']
        lines = ['import os, sys', 'class C:', '    value = beta_value = 1', 'def show(i, code):',
                 '    sys.stderr.write("%d\\n" % i)', '    try:',
                 '        exec(code, {"os": os, "C": C, "counter": 1})', '    except Exception as e:',
                 '        sys.excepthook(type(e), e, e.__traceback__)']
        for i in range(200):
            name = rng.choice(names)
            at = rng.randrange(len(name))
            name = rng.choice([name[:at] + name[at + 1:], name[:at] + rng.choice('aex_') + name[at:],
                               name[:at] + name[at + 1:at + 2] + name[at:at + 1] + name[at + 2:], name + 'zz' * 20])
            lines.append('show(%d, %r)' % (i, rng.choice(shapes).format(name or 'x')))
        self.check_rows([('generated suggestions', ['shown.py'], {}, None, {b'shown.py': '\n'.join(lines) + '\n'})])

    def exit_outcome(self, command, env, program):
        cwd = os.path.join(self.tmp, 'exit%d' % self.rows_run)
        self.rows_run += 1
        os.mkdir(cwd)
        if program is not None:
            with open(os.path.join(cwd, 'exit.py'), 'w') as f:
                f.write(program)
        status, out, err = _run_row(command, cwd, env, None)
        # A traceback names the script by its absolute path.
        err = err.replace(os.fsencode(cwd), b'.')
        written = os.path.join(cwd, 'written.txt')
        data = None
        if os.path.exists(written):
            with open(written, 'rb') as f:
                data = f.read()
        return status, sorted(out.splitlines()), err, data

    def check_exit_rows(self, rows):
        if not hasattr(self, 'stock'):
            self.stock = _stock_venv(self.tmp)
            self.rows_run = 0
        environ = _row_environment({})
        for name, args, program in rows:
            with self.subTest(row=name):
                stock = self.exit_outcome([self.stock] + args, environ, program)
                ours = self.exit_outcome([EXE] + args, dict(environ, K_PYTHON_ENTRY_POINT=':main'), program)
                self.assertEqual(ours, stock, (name, args, program))

    def test_exit_rows(self):
        self.check_exit_rows(EXIT_ROWS)

    def test_generated_shared_exit_rows(self):
        # Tuples of tuples sharing their items, of depths, widths and items drawn with a
        # fixed seed (a file or an object of the program's class among them, or beside
        # them, or neither), hung on what the start made, seen by the collector or no
        # longer: the exit releases what stock's releases, as soon.
        rng = random.Random(8719)
        items = ['1', "'text'", 'None', '(1, 2.5)', 'b"x"', "written('kept\\n')", 'Program()']
        rows = []
        for i in range(24):
            program = EXIT_QUIET_PRELUDE + 'import gc\nshared = (%s,)\n' % ', '.join(rng.sample(items, rng.randint(1, 3)))
            width, depth = rng.choice([2, 10, 1000]), rng.randint(1, 5)
            program += 'for _ in range(%d):\n    shared = (shared,) * %d\n' % (depth, width)
            if rng.random() < 0.5:
                program += 'gc.collect()\n'
            holder = rng.choice(['os._Environ.{name} = {value}', 'site.PREFIXES.append({value})',
                                 'os.path.join.{name} = {value}'])
            program += holder.format(name='shared', value='shared') + '\n'
            left = rng.choice([None, "written('beside\\n')", 'Program()'])
            if left:
                program += holder.format(name='left', value=left) + '\n'
            rows.append(('generated shared %d' % i, ['exit.py'], program))
        self.check_exit_rows(rows)

    def test_generated_exit_rows(self):
        # Leftovers, two or three of them on one or two holders, drawn with a fixed seed.
        rng = random.Random(8707)
        rows = []
        for i in range(30):
            holders = rng.sample(sorted(EXIT_HOLDERS), rng.randint(1, 2))
            size = rng.choice(sorted(EXIT_SIZES))
            program = EXIT_PRELUDE + EXIT_SIZES[size]
            for holder in holders:
                left = '(%s,)' % ', '.join(EXIT_LEFT[k] for k in rng.sample(sorted(EXIT_LEFT), rng.randint(2, 3)))
                program += EXIT_HOLDERS[holder].format(left=left) + '\n'
            rows.append(('generated %d' % i, ['exit.py'], program))
        self.check_exit_rows(rows)


def test_leave_to_the_exit():
    # Run by EntryPoints.test_exit_releases_what_the_program_left in a test runner of its
    # own: leaves LEFTOVERS in this module's namespace for that runner's exit.
    if os.environ.get('K_LEAVE_TO_THE_EXIT') != '1':
        pytest.skip('runs in a process of its own, started by test_exit_releases_what_the_program_left')
    exec(LEFTOVERS, globals())


def test_show_path():
    # Run by EntryPoints.test_pythonpath_on_every_road in a test runner of its own: shows
    # that runner's module path.
    shown = os.environ.get('K_SHOW_PATH')
    if not shown:
        pytest.skip('runs in a process of its own, started by test_pythonpath_on_every_road')
    import contextlib
    from library.python.runtime_py3.tests.entry_fixtures import show_path
    with open(shown, 'w') as f, contextlib.redirect_stdout(f):
        show_path()


SELF_CONTAINED_CHECK = r'''
import asyncio, ctypes, decimal, json, multiprocessing, sqlite3, ssl, sys
import grpc, pytest, yaml
import google.protobuf
from google.protobuf import descriptor_pb2
import importlib.metadata

assert sqlite3.connect(':memory:').execute('select 1').fetchone() == (1,)
ctx = ssl.create_default_context()
assert len(ctx.get_ca_certs()) > 100
assert str(decimal.Decimal('0.1') * 3) == '0.3'
assert asyncio.run(asyncio.sleep(0, 'done')) == 'done'
assert json.loads('[1]') == [1]
assert yaml.safe_load('a: 1') == {'a': 1} and yaml.__with_libyaml__
assert descriptor_pb2.FileDescriptorProto(name='x').SerializeToString() == b'\n\x01x'
channel = grpc.insecure_channel('localhost:1')
channel.close()
import ctypes.util
libc = ctypes.CDLL(ctypes.util.find_library('c'))
names = {d.metadata['Name'] for d in importlib.metadata.distributions()}
assert {'pytest', 'PyYAML', 'protobuf', 'grpcio', 'certifi'} <= names, names

def square(x):
    return x * x

if __name__ == '__main__':
    with multiprocessing.get_context('spawn').Pool(2) as pool:
        assert pool.map(square, [1, 2, 3]) == [1, 4, 9]
    print('self-contained: ok')
'''


class SelfContained(_ScratchDir):
    """Runs the executable in a private mount namespace in which every
    directory of Python files is an empty tmpfs."""

    def run_hidden(self, entry, *args):
        env = dict(os.environ)
        env.pop('K_PYTHON_ENTRY_POINT', None)
        if entry is not None:
            env['K_PYTHON_ENTRY_POINT'] = entry
        return subprocess.run(privileges.without_python_trees([EXE] + list(args)), env=env,
                              capture_output=True, text=True, timeout=600)

    def setUp(self):
        privileges.require_private_mounts(self.tmp)

    def test_imports_without_python_on_disk(self):
        script = os.path.join(self.tmp, 'check.py')
        with open(script, 'w') as f:
            f.write(SELF_CONTAINED_CHECK)
        r = self.run_hidden(':main', script)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('self-contained: ok', r.stdout)

    def test_embedded_suite_without_python_on_disk(self):
        # The runtime's own test modules (this one's checks left out), through PY_MAIN.
        r = self.run_hidden(None, '--output-dir', os.path.join(self.tmp, 'out'),
                            '--test-filter', 'library.python.runtime_py3.tests.test_*',
                            '--source-root', vc.source_path(), '--build-root', vc.build_path())
        self.assertEqual(r.returncode, 0, r.stdout[-5000:] + r.stderr[-5000:])
        self.assertIn(' passed', r.stdout)


class IdeVenv(_ScratchDir):
    """The program built in IDE virtual-environment mode: a plain interpreter
    whose importer stands behind the interpreter's own finders."""

    def setUp(self):
        self.ide_exe = vc.get_param('ide_program')
        if not self.ide_exe:
            self.skipTest('needs --test-param ide_program=<the IDE build of the program>')

    def run_ide(self, exe, code, env=None):
        environ = dict(os.environ, K_PYTHON_ENTRY_POINT=FIXTURES + ':exits_3')
        environ.pop('K_PYTHON_SOURCE_ROOT', None)
        environ.update(env or {})
        return subprocess.run([exe, '-c', code], env=environ, capture_output=True, text=True, timeout=300)

    def make_venv(self, tmp):
        """A virtual environment holding a link to the program, its pyvenv.cfg
        naming a source root that holds one module stored nowhere else."""
        root = os.path.join(tmp, 'src')
        package = os.path.join(root, 'library', 'python', 'runtime_py3', 'tests')
        os.makedirs(os.path.join(tmp, 'venv', 'bin'))
        os.makedirs(package)
        with open(os.path.join(package, 'ide_only_module.py'), 'w') as f:
            f.write('VALUE = 7\n')
        with open(os.path.join(tmp, 'venv', 'pyvenv.cfg'), 'w') as f:
            f.write('home = /nowhere\ntorvane-source-root = %s\n' % root)
        exe = os.path.join(tmp, 'venv', 'bin', 'python')
        os.symlink(self.ide_exe, exe)
        return exe, root, os.path.join(package, 'ide_only_module.py')

    def test_plain_interpreter_with_the_importer_behind(self):
        code = ('import sys, __res; from importlib.machinery import PathFinder;'
                ' print(__res.VQ_IDE_VENV, sys.meta_path.index(__res.importer) > sys.meta_path.index(PathFinder),'
                ' sys.path[-1] == sys.executable, sys.argv, sys.path[0].endswith("/venv/lib/python3.11/site-packages"));'
                ' import library.python.runtime_py3.tests.entry_fixtures; sys.exit(5)')
        exe, _, _ = self.make_venv(self.tmp)
        r = self.run_ide(exe, code)
        self.assertEqual(r.returncode, 5, r.stdout + r.stderr)
        self.assertEqual(r.stdout.strip(), "b'1' True True ['-c'] True")
        # Without a pyvenv.cfg the source root cannot be found.
        r = self.run_ide(self.ide_exe, 'print(1)')
        self.assertEqual(r.returncode, 1)
        self.assertIn('RuntimeError: pyvenv.cfg not found', r.stderr)

    def test_pythonpath_between_the_venv_and_the_executable(self):
        # As the command line's own path configuration puts them, unless -E: behind the
        # environment's site-packages, in front of the executable.
        exe, _, _ = self.make_venv(self.tmp)
        site_packages = os.path.join(self.tmp, 'venv', 'lib', 'python3.11', 'site-packages')
        code = 'import sys; print(sys.path)'
        for options, path in (([], [site_packages, '/pp', os.path.join(self.tmp, 'rel'), exe]),
                              (['-E'], [site_packages, exe])):
            with self.subTest(options=options):
                environ = dict(os.environ, PYTHONPATH='/pp:rel')
                environ.pop('K_PYTHON_SOURCE_ROOT', None)
                r = subprocess.run([exe] + options + ['-c', code], cwd=self.tmp, env=environ, capture_output=True,
                                   text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(eval(r.stdout), path)

    def test_exit_releases_what_the_program_left(self):
        expected = self.stock_release_at_exit()
        exe, _, _ = self.make_venv(self.tmp)
        for name, args in (('script', ['leftovers.py']), ('command', ['-c', LEFTOVERS])):
            with self.subTest(road=name):
                self.assertEqual(self.released_at_exit(name, [exe] + args), expected)

    def test_exits_as_the_stock_interpreter(self):
        # Under debug allocators, and after a KeyboardInterrupt that ends the program.
        exe, _, _ = self.make_venv(self.tmp)
        stock = _stock_venv(self.tmp)
        cases = [('pass', {'PYTHONDEVMODE': '1'}), ('pass', {'PYTHONMALLOC': 'debug'}),
                 ('pass', {'PYTHONMALLOC': 'malloc_debug'}), ('raise KeyboardInterrupt', {}),
                 ('import traceback\nraise KeyboardInterrupt', {})]
        for code, env in cases:
            with self.subTest(code=code, env=env):
                expected = subprocess.run([stock, '-c', code], env=_row_environment(env), capture_output=True,
                                          text=True, timeout=300)
                r = self.run_ide(exe, code, env)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (expected.returncode, expected.stdout, expected.stderr))

    def test_source_root_from_pyvenv_cfg(self):
        exe, root, module = self.make_venv(self.tmp)
        code = ('import __res, library.python.runtime_py3.tests.ide_only_module as m;'
                ' print(__res.K_PYTHON_SOURCE_ROOT.decode(), m.VALUE, m.__file__)')
        r = self.run_ide(exe, code)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.split(), [root, '7', module])
