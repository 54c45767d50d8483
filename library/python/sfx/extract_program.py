"""Extracts the sources embedded in another program built like this one: the
program is started with the interactive console as its entry point and fed the
extraction code on standard input, so the extraction runs inside it."""

import inspect
import json
import os
import subprocess
import sys

from library.python.sfx import extract

_PLACEHOLDER = '<<EXTRACT-MODULE-SOURCE>>'

# The console runs the first two lines one by one; the second reads the rest of
# standard input at once and executes it as one piece.
template = '\nimport sys\nexec(sys.stdin.read())\n' + _PLACEHOLDER + '\nmain()\n'


def extract_program_sources(program, out_dir, sym_source_root=None, keep_src_path=False):
    cmd = [
        program,
        out_dir,
        os.path.expanduser(sym_source_root) if sym_source_root else '',
        '1' if keep_src_path else '',
    ]
    env = dict(os.environ, K_PYTHON_ENTRY_POINT='code:interact')
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    bootstrap = template.replace(_PLACEHOLDER, inspect.getsource(extract))
    output, _ = proc.communicate(bootstrap.encode('utf-8'))
    sys.stderr.write(output.decode('utf-8', 'replace'))
    if proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, cmd)
    with open(os.path.join(out_dir, 'source_map.json')) as f:
        return json.load(f)
