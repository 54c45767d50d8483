"""Runs pyflakes over every Python file git tracks; exits 1 when it finds anything.

A finding is waived by a "# noqa" comment on its line, bare or naming its code as
flake8 numbers pyflakes' messages (F401 unused import, F403 star import, F811
redefinition of an unused name, F841 unused local, ...), the convention the tree's
comments already follow; a name imported with F401 waived (a pytest fixture) may be
rebound by the test parameters that receive it. One class is not reported at all: an
unused import in an __init__.py, which is how a package re-exports its modules' names.

Usage: pyflakes_check.py [ROOT]   (default: the checkout this script lies in)
"""

import ast
import os
import re
import subprocess
import sys

from pyflakes import checker, messages

# flake8's codes of pyflakes' messages; a message without one is waived only by a
# bare "# noqa".
CODES = {
    messages.UnusedImport: 'F401',
    messages.ImportShadowedByLoopVar: 'F402',
    messages.ImportStarUsed: 'F403',
    messages.LateFutureImport: 'F404',
    messages.ImportStarUsage: 'F405',
    messages.ImportStarNotPermitted: 'F406',
    messages.FutureFeatureNotDefined: 'F407',
    messages.MultiValueRepeatedKeyLiteral: 'F601',
    messages.MultiValueRepeatedKeyVariable: 'F602',
    messages.IsLiteral: 'F632',
    messages.RaiseNotImplemented: 'F901',
    messages.RedefinedWhileUnused: 'F811',
    messages.UndefinedName: 'F821',
    messages.UndefinedExport: 'F822',
    messages.UndefinedLocal: 'F823',
    messages.UnusedVariable: 'F841',
    messages.FStringMissingPlaceholders: 'F541',
}

NOQA = re.compile(r'#\s*noqa(?::\s*(?P<codes>[A-Z][0-9]+(?:\s*,\s*[A-Z][0-9]+)*))?', re.IGNORECASE)


def noqa_covers(line, code):
    match = NOQA.search(line)
    if not match:
        return False
    codes = match.group('codes')
    return not codes or code in {c.strip().upper() for c in codes.split(',')}


def waived(message, lines):
    def line(lineno):
        return lines[lineno - 1] if 0 < lineno <= len(lines) else ''

    if isinstance(message, messages.UnusedImport) and os.path.basename(message.filename) == '__init__.py':
        return True
    if noqa_covers(line(message.lineno), CODES.get(type(message))):
        return True
    # A pytest fixture imported into a test module is waived as unused where it is
    # imported; the parameters that receive it then rebind its name by design.
    if isinstance(message, messages.RedefinedWhileUnused):
        return noqa_covers(line(message.message_args[1]), 'F401')
    return False


def check(path, display):
    with open(path, 'rb') as f:
        source = f.read()
    try:
        tree = ast.parse(source, filename=display)
    except SyntaxError as e:
        return ['{}:{}: {}'.format(display, e.lineno, e.msg)]
    lines = source.decode('utf-8', 'replace').splitlines()
    found = []
    for message in sorted(checker.Checker(tree, filename=display).messages, key=lambda m: (m.lineno, m.col)):
        if not waived(message, lines):
            found.append('{}:{}:{}: {}'.format(display, message.lineno, message.col + 1,
                                               message.message % message.message_args))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    files = subprocess.run(['git', '-C', root, 'ls-files', '-z', '--', '*.py'], check=True,
                           stdout=subprocess.PIPE).stdout.decode().split('\0')
    found = []
    for name in filter(None, files):
        path = os.path.join(root, name)
        if os.path.isfile(path):
            found.extend(check(path, name))
    for line in found:
        print(line)
    print('pyflakes: {} finding(s) in {} files'.format(len(found), len(list(filter(None, files)))))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
