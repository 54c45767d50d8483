import logging
import os
import platform
import stat
import textwrap

import pytest

import library.python.cores as cores


@pytest.fixture
def linux(monkeypatch):
    monkeypatch.setattr(platform, 'system', lambda: 'Linux')


def _touch(path, mtime=None):
    with open(path, 'w'):
        pass
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def test_not_linux_touches_nothing(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger='library.python.cores')
    monkeypatch.setattr(platform, 'system', lambda: 'Darwin')

    def forbidden(*args, **kwargs):
        raise AssertionError('file system touched')

    for name in ('listdir', 'stat', 'getcwd'):
        monkeypatch.setattr(os, name, forbidden)
    assert cores.recover_core_dump_file('/bin/prog', None, 42) is None
    assert "Core dump file recovering is not supported on 'darwin'" in caplog.text


@pytest.mark.parametrize(
    'pattern, binary, existing, expected',
    [
        # the program name is cut to the kernel's 15 characters
        ('{d}/%e.%p', '/bin/some_long_program_name', ['some_long_progr.42', 'some_long_progr.43'], 'some_long_progr.42'),
        ('{d}/%h-%t', '/bin/prog', ['host-123', 'other'], 'host-123'),
        ('{d}/100%%', '/bin/prog', ['100%', '100x'], '100%'),
        ('{d}/%E.core', '/usr/bin/prog', ['!usr!bin!prog.core'], '!usr!bin!prog.core'),
        ('{d}/%e.%p', '/bin/prog', ['prog.7'], None),
    ],
)
def test_pattern_directory(linux, tmp_path, monkeypatch, pattern, binary, existing, expected):
    monkeypatch.setattr(cores, '_CORE_USES_PID_FILE', str(tmp_path / 'missing'))
    for name in existing:
        _touch(str(tmp_path / name))
    found = cores.recover_core_dump_file(binary, str(tmp_path / 'cwd'), 42, core_pattern=pattern.format(d=tmp_path))
    assert found == (str(tmp_path / expected) if expected else None)


@pytest.mark.parametrize('uses_pid, name', [('1', 'core.42'), ('0', 'core')])
def test_pipe_pattern_uses_cwd(linux, tmp_path, monkeypatch, caplog, uses_pid, name):
    caplog.set_level(logging.DEBUG, logger='library.python.cores')
    uses_pid_file = tmp_path / 'core_uses_pid'
    uses_pid_file.write_text(uses_pid + '\n')
    monkeypatch.setattr(cores, '_CORE_USES_PID_FILE', str(uses_pid_file))
    cwd = tmp_path / 'cwd'
    cwd.mkdir()
    _touch(str(cwd / name))
    assert cores.recover_core_dump_file('/bin/prog', str(cwd), 42, core_pattern='|/usr/lib/handler %p') == str(cwd / name)
    assert "core_uses_pid = '{}'".format(uses_pid) in caplog.text


def test_latest_core_wins(linux, tmp_path):
    _touch(str(tmp_path / 'core.1'), 1000)
    _touch(str(tmp_path / 'core.2'), 3000)
    _touch(str(tmp_path / 'core.3'), 2000)
    assert cores.recover_core_dump_file('/bin/prog', None, 1, core_pattern=str(tmp_path / 'core.%t')) == str(
        tmp_path / 'core.2'
    )


def test_pattern_read_from_kernel_file(linux, tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger='library.python.cores')
    pattern_file = tmp_path / 'core_pattern'
    pattern_file.write_text('\n{}/c.%p\n'.format(tmp_path))
    monkeypatch.setattr(cores, '_CORE_PATTERN_FILE', str(pattern_file))
    _touch(str(tmp_path / 'c.5'))
    assert cores.recover_core_dump_file('/bin/prog', None, 5) == str(tmp_path / 'c.5')
    assert "core_pattern = '{}/c.%p'".format(tmp_path) in caplog.text
    assert 'Matched core dump files (1/2)' in caplog.text


def test_missing_core_dir_is_a_warning(linux, tmp_path, caplog):
    pattern = str(tmp_path / 'absent' / 'core')
    assert cores.recover_core_dump_file('/bin/prog', None, 1, core_pattern=pattern) is None
    assert "Core dump dir doesn't exist: {}".format(tmp_path / 'absent') in caplog.text


BACKTRACE = textwrap.dedent(
    '''\
    preamble
    Thread 3 (LWP 12):
    #0  0x00007f0000000001 in wait ()
    Thread 1 (LWP 10):
    #0  0x00007f0000000002 in crash ()
    #1  0x00007f0000000003 in main ()
    Thread 2 (LWP 11):
    #0  0x00007f0000000004 in other ()'''
)


def test_get_problem_stack():
    assert cores.get_problem_stack(BACKTRACE) == (
        'Thread 1 (LWP 10):\n#0  0x00007f0000000002 in crash ()\n#1  0x00007f0000000003 in main ()'
    )
    no_first = BACKTRACE.replace('Thread 1', 'Thread 4')
    assert cores.get_problem_stack(no_first) == no_first


def test_colorize_backtrace():
    line = '#0 0x0000deadbeef in main () at main.cpp:10'
    assert cores.colorize_backtrace(line) == (
        '[[c:red]]#0[[rst]] [[c:light-grey]]0x0000deadbeef[[rst]] in [[c:cyan]]main[[rst]] () at '
        '[[c:light-grey]]main.cpp[[rst]]:[[c:magenta]]10[[rst]]'
    )
    assert cores.colorize_backtrace('        x = 5') == '        [[c:green]]x[[rst]] = 5'
    assert cores.colorize_backtrace('* 1    Thread 0x7f') == '[[c:light-cyan]]* [[c:red]]1[[rst]]    Thread 0x7f'


def _script(path, body):
    path.write_text('#!/bin/sh\n' + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_gdb_full_backtrace(tmp_path):
    gdb = _script(tmp_path / 'gdb', 'echo "$@"\necho warning >&2\nexit 3\n')
    out = cores.get_gdb_full_backtrace('/bin/prog', '/tmp/core', gdb)
    assert out == (
        '/bin/prog /tmp/core --eval-command set print thread-events off '
        '--eval-command thread apply all backtrace full --batch --quiet\n\nstderr >>\nwarning\n'
    )
    quiet = _script(tmp_path / 'quiet', 'echo bt\n')
    assert cores.get_gdb_full_backtrace('b', 'c', quiet) == 'bt\n'
    with pytest.raises(OSError):
        cores.get_gdb_full_backtrace('b', 'c', str(tmp_path / 'missing'))


def test_resolve_addresses(tmp_path):
    log = tmp_path / 'input'
    symbolizer = _script(
        tmp_path / 'symbolizer',
        'cat > {log}\nfor a in $(cat {log}); do printf "fn_$a\\nfile.c:1\\n\\n"; done\n'.format(log=log),
    )
    resolved = cores.resolve_addresses(['0x10', '0x20', '0x10'], symbolizer, '/bin/prog')
    assert resolved == {'0x10': 'fn_0x10\nfile.c:1', '0x20': 'fn_0x20\nfile.c:1'}
    assert sorted(log.read_text().split('\n')) == ['0x10', '0x20']

    failing = _script(tmp_path / 'failing', 'cat >/dev/null; echo oops >&2; exit 2\n')
    with pytest.raises(Exception) as e:
        cores.resolve_addresses(['0x1'], failing, 'b')
    assert str(e.value) == 'Symbolizer failed with rc:2\nstderr: oops\n'

    short = _script(tmp_path / 'short', 'cat >/dev/null; printf "one\\n\\n"\n')
    with pytest.raises(Exception) as e:
        cores.resolve_addresses(['0x1', '0x2'], short, 'b')
    assert str(e.value) == 'llvm-symbolizer can not extract lines from addresses (count mismatch: 2-1)'
