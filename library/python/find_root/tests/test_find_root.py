import os

import library.python.find_root as find_root


def test_detect_root(tmp_path):
    root = tmp_path / 'repo'
    deep = root / 'a' / 'b'
    deep.mkdir(parents=True)
    (root / '.torvane.root').write_text('')
    assert find_root.detect_root(str(deep)) == str(root)
    assert find_root.detect_root(str(root)) == str(root)
    assert find_root.is_root(str(root)) and not find_root.is_root(str(deep))

    other = tmp_path / 'other'
    (other / 'devtools' / 'vq').mkdir(parents=True)
    (other / 'devtools' / 'vq' / 'vq.conf.json').write_text('{}')
    (other / 'x').mkdir()
    assert find_root.detect_root(str(other / 'x')) == str(other)

    lonely = tmp_path / 'lonely'
    lonely.mkdir()
    assert find_root.detect_root(str(lonely)) is None


def test_detect_root_follows_links_and_custom_detector(tmp_path):
    root = tmp_path / 'repo'
    (root / 'src').mkdir(parents=True)
    (root / '.torvane.root').write_text('')
    link = tmp_path / 'outside' / 'link'
    link.parent.mkdir()
    os.symlink(str(root / 'src'), str(link))
    assert find_root.detect_root(str(link)) == str(root)

    (tmp_path / 'environment-repo').mkdir()
    detector = lambda p: os.path.isdir(os.path.join(p, 'environment-repo'))  # noqa: E731
    assert find_root.detect_root(str(root / 'src'), detector=detector) == str(tmp_path)
