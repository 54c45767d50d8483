import re

import library.python.svn_version as sv
import library.python.svn_version.__svn_version as native


def test_reexports():
    for name in ('svn_version', 'svn_revision', 'svn_last_revision', 'commit_id', 'hash', 'svn_branch', 'svn_tag',
                 'patch_number', 'vcs'):
        assert getattr(sv, name) is getattr(native, name)
    assert native.fu.__name__ == 'future.utils'


def test_values():
    assert sv.vcs() == 'orv'
    assert sv.svn_revision() == -1
    assert sv.commit_id() == sv.hash()
    assert re.match('^([0-9a-f]{40})?$', sv.hash())
    assert isinstance(sv.svn_tag(), str)
    assert isinstance(sv.svn_branch(), str)
    assert isinstance(sv.svn_last_revision(), int) and sv.svn_last_revision() >= 0
    assert sv.patch_number() == 0


def test_info_block_layout():
    lines = sv.svn_version().split('\n')
    assert len(lines) == 15
    assert lines[0] == 'Orv info:'
    assert [line.split(': ')[0] for line in lines[1:5]] == ['    Branch', '    Commit', '    Author', '    Summary']
    assert lines[1] == '    Branch: ' + sv.svn_branch()
    assert lines[2] == '    Commit: ' + sv.hash()
    assert lines[5] == '' and lines[6] == 'Other info:'
    assert [line.split(': ')[0] for line in lines[7:11]] == [
        '    Build by', '    Top src dir', '    Top build dir', '    Hostname']
    assert lines[11] == '    Host information: '
    assert lines[12].startswith('        ') and len(lines[12].split()) >= 5
    assert lines[13] == '' and lines[14] == '    '
