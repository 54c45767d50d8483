"""Finds core files of crashed programs, takes their backtraces with the GNU
debugger, cuts out the crashing thread, colours backtraces and symbolizes addresses."""

import glob
import logging
import os
import platform
import re
import socket
import stat
import subprocess

import six

from library.python.reservoir_sampling import reservoir_sampling

logger = logging.getLogger(__name__)

_CORE_PATTERN_FILE = '/proc/sys/kernel/core_pattern'
_CORE_USES_PID_FILE = '/proc/sys/kernel/core_uses_pid'


def _read_file(filename):
    with open(filename) as afile:
        return afile.read().strip('\n')


def recover_core_dump_file(binary_path, cwd, pid, core_pattern=None):
    class CoreFilePattern(object):
        def __init__(self, path, mask):
            self.path = path
            self.mask = mask

    system = platform.system().lower()
    if system.startswith('linux'):
        cwd = cwd or os.getcwd()
        import resource

        logger.debug('hostname = \'%s\'', socket.gethostname())
        logger.debug('rlimit_core = \'%s\'', str(resource.getrlimit(resource.RLIMIT_CORE)))
        if core_pattern is None:
            core_pattern = _read_file(_CORE_PATTERN_FILE)
        logger.debug('core_pattern = \'%s\'', core_pattern)
        if core_pattern.startswith('/'):
            default_pattern = CoreFilePattern(os.path.dirname(core_pattern), '*')
        else:
            default_pattern = CoreFilePattern(cwd, '*')

        def resolve_core_mask(core_mask):
            def resolve(text):
                if text == '%p':
                    return str(pid)
                elif text == '%e':
                    # the kernel names the program by its command name, at most 15 characters
                    return os.path.basename(binary_path)[:15]
                elif text == '%E':
                    return binary_path.replace('/', '!')
                elif text == '%%':
                    return '%'
                elif text.startswith('%'):
                    return '*'
                return text

            parts = filter(None, re.split(r'(%.)', core_mask))
            return ''.join([resolve(p) for p in parts])

        # don't interpret a program for piping core dumps as a pattern
        if core_pattern and not core_pattern.startswith('|'):
            default_pattern.mask = os.path.basename(core_pattern)
        else:
            core_uses_pid = int(_read_file(_CORE_USES_PID_FILE))
            logger.debug('core_uses_pid = \'%d\'', core_uses_pid)
            if core_uses_pid == 0:
                default_pattern.mask = 'core'
            else:
                default_pattern.mask = 'core.%p'

        # the default location, then two widely used core directories
        cores_patterns = [
            default_pattern,
            CoreFilePattern('/coredumps', '%e.%p.%s'),
            CoreFilePattern('/var/tmp/cores', 'core.%..%e.%s.%p.*'),
        ]

        for pattern in cores_patterns:
            pattern.mask = resolve_core_mask(pattern.mask)

            if not os.path.exists(pattern.path):
                logger.warning('Core dump dir doesn\'t exist: %s', pattern.path)
                continue

            logger.debug(
                'Core dump dir (%s) permission mask: %s (expected: %s (%s-dir, %s-sticky bit))',
                pattern.path,
                oct(os.stat(pattern.path)[stat.ST_MODE]),
                oct(stat.S_IFDIR | stat.S_ISVTX | 0o777),
                oct(stat.S_IFDIR),
                oct(stat.S_ISVTX),
            )
            logger.debug('Search for core dump files match pattern \'%s\' in \'%s\'', pattern.mask, pattern.path)
            escaped_pattern_path = pattern.path.replace('[', '[[]')
            cores = glob.glob(os.path.join(escaped_pattern_path, pattern.mask))
            files = os.listdir(pattern.path)
            logger.debug(
                'Matched core dump files (%d/%d): [%s] (mismatched samples: %s)',
                len(cores),
                len(files),
                ', '.join(cores),
                ', '.join(reservoir_sampling(files, 5)),
            )

            if len(cores) == 1:
                return cores[0]
            elif len(cores) > 1:
                core_stats = []
                for filename in cores:
                    try:
                        mtime = os.stat(filename).st_mtime
                    except OSError:
                        continue
                    core_stats.append((filename, mtime))
                entry = sorted(core_stats, key=lambda x: x[1])[-1]
                logger.debug('Latest core dump file: \'%s\' with %d mtime', entry[0], entry[1])
                return entry[0]
    else:
        logger.debug('Core dump file recovering is not supported on \'%s\'', system)
    return None


def get_gdb_full_backtrace(binary, core, gdb_path):
    cmd = [
        gdb_path,
        binary,
        core,
        '--eval-command',
        'set print thread-events off',
        '--eval-command',
        'thread apply all backtrace full',
        '--batch',
        '--quiet',
    ]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output, errors = proc.communicate()
    output = six.ensure_str(output)
    if errors:
        output += '\nstderr >>\n' + six.ensure_str(errors)
    return output


def get_problem_stack(backtrace):
    stack = []
    found_thread1 = False
    regex = re.compile(r'[Tt]hread (\d+)')

    for line in backtrace.split('\n'):
        match = regex.search(line)
        if match:
            if found_thread1:
                break
            if int(match.group(1)) == 1:
                found_thread1 = True
        if found_thread1:
            stack.append(line)

    if not stack:
        return backtrace
    return '\n'.join(stack)


# Colour markup of the test tool's output
def colorize_backtrace(text):
    filters = [
        # Function names and the class they belong to
        (re.compile(r'^(#[0-9]+ .*?)([a-zA-Z0-9_:\.@]+)(\s?\()', flags=re.MULTILINE), r'\1[[c:cyan]]\2[[rst]]\3'),
        # Function argument names
        (re.compile(r'([a-zA-Z0-9_#]*)(\s?=\s?)'), r'[[c:green]]\1[[rst]]\2'),
        # Stack frame number
        (re.compile(r'^(#[0-9]+)', flags=re.MULTILINE), r'[[c:red]]\1[[rst]]'),
        # Thread id colorization
        (re.compile(r'^([ \*]) ([0-9]+)', flags=re.MULTILINE), r'[[c:light-cyan]]\1 [[c:red]]\2[[rst]]'),
        # File path and line number
        (
            re.compile(r'(\.*[/A-Za-z0-9\+_\.\-]*):(([0-9]+)(:[0-9]+)?)$', flags=re.MULTILINE),
            r'[[c:light-grey]]\1[[rst]]:[[c:magenta]]\2[[rst]]',
        ),
        # Addresses
        (re.compile(r'\b(0x[a-f0-9]{6,})\b'), r'[[c:light-grey]]\1[[rst]]'),
    ]

    for regex, substitution in filters:
        text = regex.sub(substitution, text)
    return text


def resolve_addresses(addresses, symbolizer, binary):
    addresses = list(set(addresses))
    cmd = [
        symbolizer,
        '-demangle',
        '-obj',
        binary,
    ]
    proc = subprocess.Popen(
        cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True
    )
    out, err = proc.communicate(input='\n'.join(addresses))
    if proc.returncode:
        raise Exception('Symbolizer failed with rc:{}\nstderr: {}'.format(proc.returncode, err))

    resolved = list(filter(None, out.split('\n\n')))
    if len(addresses) != len(resolved):
        raise Exception(
            'llvm-symbolizer can not extract lines from addresses (count mismatch: {}-{})'.format(
                len(addresses), len(resolved)
            )
        )

    return {k: v.strip(' \n') for k, v in zip(addresses, resolved)}
