import io
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import time

import pytest

import vqtest.common as vc
from library.python.testing.trees import faults_inside, snapshot
from vqtest.common import environment, misc, network, path, process, runtime
from vqtest_lib.vq import Vq


@pytest.fixture
def own_runtime(tmp_path):
    """The test library over trees of its own, given back afterwards."""
    previous = runtime._get_vq_config()
    build = tmp_path / "build"
    out = tmp_path / "out"
    build.mkdir()
    out.mkdir()
    runtime._set_vq_config(vq=Vq("run", str(tmp_path / "src"), str(build), None, str(out)))
    try:
        yield tmp_path
    finally:
        runtime._set_vq_config(config=previous)


def test_paths_refuse_windows_separators():
    with pytest.raises(AssertionError) as info:
        vc.source_path("a\\b")
    assert str(info.value) == "path a\\b contains Windows seprators \\ - replace them with '/'"


def test_paths_join_their_trees(own_runtime):
    assert vc.build_path("x/../y") == str(own_runtime / "build" / "y")
    assert vc.output_path() == str(own_runtime / "out")
    assert vc.source_path("a/b") == str(own_runtime / "src" / "a" / "b")


def test_unique_file_path(tmp_path):
    (tmp_path / "x").write_text("")
    (tmp_path / "x.0").write_text("")
    created = path.get_unique_file_path(str(tmp_path), "x")
    assert created == str(tmp_path / "x.1")
    assert os.path.isfile(created)
    directory = path.get_unique_file_path(str(tmp_path / "new"), "d", create_file=False)
    assert os.path.isdir(directory)


def test_copytree_into_existing_dir(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub" / "f").write_text("data")
    dst = tmp_path / "dst"
    (dst / "sub").mkdir(parents=True)
    seen = []
    path.copytree(str(src), str(dst), postprocessing=lambda p, is_file: seen.append((os.path.basename(p), is_file)))
    assert (dst / "sub" / "f").read_text() == "data"
    assert seen == [("dst", False), ("sub", False), ("f", True)]


def test_misc_and_environment():
    assert misc.first([0, "", "a", "b"]) == "a"
    assert misc.first([0]) is None
    calls = []

    @misc.lazy
    def compute(x):
        calls.append(x)
        return x * 2

    assert (compute(1), compute(5)) == (2, 2)
    assert calls == [1]
    assert environment.extend_env_var({"P": "a"}, "P", "b") == "a:b"
    assert environment.extend_env_var({}, "P", "b", sep=";") == "b"


def test_restart_exception_marks_the_run(monkeypatch, capfd):
    monkeypatch.delenv("FORCE_EXIT_TESTSFAILED", raising=False)
    vc.RestartTestException("again")
    assert os.environ["FORCE_EXIT_TESTSFAILED"] == "1"
    assert "##restart-test##\n" in capfd.readouterr().err
    monkeypatch.delenv("FORCE_EXIT_TESTSFAILED")
    vc.InfrastructureException("broken")
    assert os.environ["FORCE_EXIT_TESTSFAILED"] == "1"
    assert "##infrastructure-error##\n" in capfd.readouterr().err


def test_context_flags():
    flags = vc.context.flags
    assert isinstance(flags, dict)
    assert vc.context.test_name.endswith("test_context_flags")


def test_execute_exit_codes():
    with pytest.raises(process.ExecutionError) as info:
        process.execute(["/bin/sh", "-c", "echo out; echo err >&2; exit 3"])
    text = str(info.value)
    assert text.startswith("Command '/bin/sh -c echo out; echo err >&2; exit 3' has failed with code 3.\nErrors:\nerr\n")
    res = process.execute(["/bin/sh", "-c", "echo out; exit 3"], check_exit_code=False)
    assert (res.returncode, res.exit_code, res.std_out) == (3, 3, b"out\n")
    assert "wtime" in res.metrics and "maxrss" in res.metrics


def test_execute_long_error_output_is_cut():
    with pytest.raises(process.ExecutionError) as info:
        process.execute([sys.executable, "-c", "import sys; sys.stderr.write('a' * 1000 + 'b' * 1000); sys.exit(1)"],
                        env=dict(os.environ, K_PYTHON_ENTRY_POINT=":main"))
    err = str(info.value).split("Errors:\n", 1)[1]
    assert err.startswith("..." + "a" * 497 + "b" * 1000)


def test_execute_timeout_kills_the_tree(tmp_path, monkeypatch):
    pid_file = tmp_path / "child.pid"
    calls = []
    wait_for = process.wait_for

    def started_first(*args, **kwargs):
        # The timeout runs from when the grandchild runs, however slowly the shell starts.
        wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), 60, "the grandchild", sleep_time=0.01)
        return wait_for(*args, **kwargs)

    monkeypatch.setattr(process, "wait_for", started_first)
    # Only the timeout ends the command: the grandchild would outlast the test.
    with pytest.raises(process.ExecutionTimeoutError) as info:
        process.execute(
            ["/bin/sh", "-c", "sleep 3600 & echo $! > {}; wait".format(pid_file)],
            timeout=1,
            on_timeout=lambda execution, timeout: calls.append(timeout),
        )
    monkeypatch.setattr(process, "wait_for", wait_for)
    assert calls == [1]
    assert "1 second(s) wait timeout has expired: Command '" in str(info.value)
    assert "stopped by 1 seconds timeout" in str(info.value)
    child = int(pid_file.read_text())

    def gone():     # or a zombie of nobody's
        try:
            os.kill(child, 0)
        except OSError:
            return True
        state = subprocess.run(["ps", "-o", "stat=", "-p", str(child)], stdout=subprocess.PIPE, text=True).stdout
        return state.strip().startswith("Z") or not state.strip()
    process.wait_for(gone, 60, "grandchild {} to end".format(child), sleep_time=0.1)


def test_execute_argument_checks(tmp_path):
    marker = tmp_path / "marker"
    with pytest.raises(ValueError, match="Incompatible arguments 'timeout' and wait=False"):
        process.execute(["/bin/sh", "-c", "touch {}".format(marker)], wait=False, timeout=1)
    time.sleep(0.2)
    assert not marker.exists()
    with pytest.raises(process.InvalidCommandError, match="Target program is invalid"):
        process.execute([""])
    with pytest.raises(process.InvalidCommandError, match="Target program is not a file"):
        process.execute([str(tmp_path)])
    script = tmp_path / "script"
    script.write_text("#!/bin/sh\n")
    with pytest.raises(process.InvalidCommandError, match="Target program is not executable"):
        process.execute([str(script)])


def test_kill_and_pipes():
    res = process.execute(["/bin/sh", "-c", "echo started; sleep 60"], wait=False, stdout=subprocess.PIPE)
    process.wait_for(lambda: res.running, timeout=60, sleep_time=0.05)
    res.kill()
    assert not res.running
    with pytest.raises(process.InvalidExecutionStateError, match="Cannot kill a stopped process"):
        res.kill()
    piped = process.execute(["/bin/sh", "-c", "echo piped"], stdout=subprocess.PIPE)
    assert piped.std_out == "piped\n"


def test_wait_for():
    with pytest.raises(ValueError, match="Incorrect sleep time value 0"):
        process.wait_for(lambda: True, 1, sleep_time=0)
    with pytest.raises(ValueError, match="Incorrect timeout value -1"):
        process.wait_for(lambda: True, -1)
    assert process.wait_for(lambda: 5, 1) == 5
    with pytest.raises(process.TimeoutError, match="0.2 second\\(s\\) wait timeout has expired: never"):
        process.wait_for(lambda: False, 0.2, "never", sleep_time=0.05)


@pytest.mark.parametrize(
    "value, size, expected",
    [(None, 3, None), ("abc", 3, "abc"), ("abcdef", 5, "...ef"), (b"abcdef", 5, b"...ef")],
)
def test_truncate(value, size, expected):
    assert process.truncate(value, size) == expected


def test_ports_come_from_the_valid_range(monkeypatch, tmp_path):
    monkeypatch.setenv("VALID_PORT_RANGE", "20000:20010")
    monkeypatch.delenv("NO_RANDOM_PORTS", raising=False)
    with network.PortManager(sync_dir=str(tmp_path)) as pm:
        ports = {pm.get_port() for _ in range(10)}
        assert ports == set(range(20000, 20010))
        with pytest.raises(network.PortManagerException, match=r"All valid ports are taken \("):
            pm.get_port()
        pm.release_port(20003)
        assert pm.get_tcp_port() == 20003


def test_tcp_and_udp_port_is_free_for_both(monkeypatch, tmp_path):
    monkeypatch.setenv("VALID_PORT_RANGE", "20100:20104")
    taken = []
    try:
        for port in (20100, 20101, 20102):
            sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            sock.bind(("::", port))
            taken.append(sock)
        with network.PortManager() as pm:
            assert pm.get_tcp_and_udp_port() == 20103
    finally:
        for sock in taken:
            sock.close()


def test_port_range(monkeypatch):
    monkeypatch.setenv("VALID_PORT_RANGE", "20200:20300")
    with network.PortManager() as pm:
        start = pm.get_port_range(0, 5)
        assert 20200 <= start and start + 5 <= 20300
        for port in range(start, start + 5):
            assert pm.get_port(port) != port or os.environ.get("NO_RANDOM_PORTS")
    monkeypatch.setenv("NO_RANDOM_PORTS", "1")
    with network.PortManager() as pm:
        assert pm.get_port(1234) == 1234


def test_canonical_file_and_execute(own_runtime):
    source = own_runtime / "result.txt"
    source.write_text("canonical")
    data = vc.canonical_file(str(source), local=True)
    copy = data["uri"][len("file://"):]
    assert copy.startswith(str(own_runtime / "build" / "canon_tmp"))
    assert open(copy).read() == "canonical"
    assert data["local"] is True
    with pytest.raises(Exception, match="Invalid custom diff-tool: not cmd"):
        vc.canonical_file(str(source), diff_tool=[1])
    with pytest.raises(Exception, match="Canonical path .* does not exist"):
        vc.canonical_file(str(own_runtime / "missing"))
    executed = vc.canonical_execute("/bin/echo", "hello world")
    assert open(executed["uri"][len("file://"):]).read() == "hello world\n"
    assert os.path.isfile(str(own_runtime / "out" / "echo.out.txt"))


def _tarball(path, members):
    """A tar at `path` of (name, kind, text) members: kind "file" (text its data), "dir", "symlink" or
    "hardlink" (text the target)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tarfile.open(path, "w") as tar:
        for name, kind, text in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                data = text.encode()
                info.size, info.mode = len(data), 0o755
                tar.addfile(info, io.BytesIO(data))
                continue
            info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE}[kind]
            info.mode = 0o755
            if kind != "dir":
                info.linkname = text
            tar.addfile(info)


# Which function unpacks, where its tarball lies and where it unpacks it (below the build tree).
_JDK_UNPACKERS = {
    "java_home": (runtime.java_home, "jdk/jdk8.tar", "jdk4test"),
    "java_path": (runtime.java_path, "contrib/tools/jdk/jdk.tar", "contrib/tools/jdk"),
}
_JAVA = ("bin/java", "file", "#!/bin/sh\n")


@pytest.fixture
def jdk_tree(own_runtime, monkeypatch):
    """The build tree with a directory `outside` beside it holding a file; unpacks through the function named."""
    monkeypatch.setattr(runtime, "_java_home", [])
    outside = own_runtime / "outside"
    outside.mkdir()
    (outside / "secret").write_text("kept")

    def unpack(which, members):
        function, tar, into = _JDK_UNPACKERS[which]
        build = str(own_runtime / "build")
        _tarball(os.path.join(build, tar), members)
        destination = os.path.join(build, into)
        if which == "java_home":
            shutil.rmtree(destination, ignore_errors=True)
            os.mkdir(destination)
        before = snapshot(str(own_runtime), destination)
        try:
            return function, destination, function()
        except (tarfile.TarError, AssertionError) as ex:
            return function, destination, ex
        finally:
            assert snapshot(str(own_runtime), destination) == before
            # the links that lead outside are the archive's own, made as their text says
            texts = {text for _, kind, text in members if kind == "symlink"}
            assert [fault for fault in faults_inside(destination) if fault[0] in ("leads outside", "loops")
                    and os.readlink(fault[1]) not in texts] == []
    return own_runtime, str(outside), unpack


@pytest.mark.parametrize("which", sorted(_JDK_UNPACKERS))
@pytest.mark.parametrize("hostile", [
    [("OUTSIDE/planted", "file", "x"), _JAVA],
    [("../planted", "file", "x"), _JAVA],
    [("lib/../../../planted", "file", "x"), _JAVA],
    [("bin", "symlink", "OUTSIDE"), _JAVA],
    [("bin", "symlink", "../../outside"), ("bin/planted", "file", "x")],
    [_JAVA, ("secret", "hardlink", "OUTSIDE/secret")],
    [_JAVA, ("secret", "hardlink", "../../outside/secret")],
    # a member written through a link the archive made before it, the link outward or not
    [("lib", "symlink", "OUTSIDE"), _JAVA, ("lib/planted", "file", "x")],
    [("lib", "symlink", "bin"), _JAVA, ("lib/planted", "file", "x")],
], ids=["absolute", "dotdot", "dotdot-inside", "link-then-file", "relative-link-then-file", "hardlink-absolute",
        "hardlink-dotdot", "outward-link-then-file", "inner-link-then-file"])
def test_jdk_tarball_reaching_outside_is_refused(jdk_tree, which, hostile):
    root, outside, unpack = jdk_tree
    members = [(name.replace("OUTSIDE", outside), kind, text.replace("OUTSIDE", outside)) for name, kind, text in hostile]
    function, destination, result = unpack(which, members)
    assert isinstance(result, tarfile.TarError)
    assert not os.path.lexists(os.path.join(outside, "planted")) and runtime._java_home == []
    assert not os.path.lexists(str(root / "build" / "planted"))


@pytest.mark.parametrize("which", sorted(_JDK_UNPACKERS))
def test_jdk_tarball_unpacked(jdk_tree, which):
    root, outside, unpack = jdk_tree
    members = [("bin", "dir", ""), _JAVA, ("lib/rt.jar", "file", "jar"), ("jre/bin", "symlink", "../bin"),
               ("jre/rt.jar", "hardlink", "lib/rt.jar")]
    function, destination, result = unpack(which, members)
    java = os.path.join(destination, "bin", "java")
    assert result == (destination if which == "java_home" else java)
    assert open(java).read() == "#!/bin/sh\n" and os.access(java, os.X_OK)
    assert os.path.realpath(os.path.join(destination, "jre", "bin", "java")) == os.path.realpath(java)
    assert open(os.path.join(destination, "jre", "rt.jar")).read() == "jar"
    if which == "java_home":
        assert function() == destination        # once per process


@pytest.mark.parametrize("which", sorted(_JDK_UNPACKERS))
@pytest.mark.parametrize("link, text", [
    ("lib", "../../../outside"),
    ("lib", "OUTSIDE/secret"),
    ("conf", "OUTSIDE"),
    ("lib/security/cacerts", "OUTSIDE/secret"),
], ids=["outward-dir-link", "outward-file-link", "absolute-dir-link", "deep-absolute-file-link"])
def test_jdk_tarball_links_lead_where_their_text_says(jdk_tree, which, link, text):
    # a JDK's links that lead outside are made as their text says, as a tool tarball's are: nothing outside
    # changes (the fixture compares it), nothing is written through them
    root, outside, unpack = jdk_tree
    text = text.replace("OUTSIDE", outside)
    function, destination, result = unpack(which, [_JAVA, (link, "symlink", text)])
    assert result == (destination if which == "java_home" else os.path.join(destination, "bin", "java"))
    assert os.readlink(os.path.join(destination, link)) == text
    assert open(os.path.join(outside, "secret")).read() == "kept"


# a JDK laid out as Debian lays out its packages' (/usr/lib/jvm/java-17-openjdk-amd64): its settings, the CA
# store and the documentation are links out of it
_DEBIAN_JDK_LINKS = [
    ("conf/logging.properties", "/etc/java-17-openjdk/logging.properties"),
    ("conf/net.properties", "/etc/java-17-openjdk/net.properties"),
    ("conf/security/java.policy", "/etc/java-17-openjdk/security/java.policy"),
    ("conf/security/java.security", "/etc/java-17-openjdk/security/java.security"),
    ("conf/security/policy/limited", "/etc/java-17-openjdk/security/policy/limited"),
    ("lib/jvm.cfg", "/etc/java-17-openjdk/jvm.cfg"),
    ("lib/security/blocked.certs", "/etc/java-17-openjdk/security/blocked.certs"),
    ("lib/security/cacerts", "/etc/ssl/certs/java/cacerts"),
    ("lib/security/default.policy", "/etc/java-17-openjdk/security/default.policy"),
    ("docs", "../../../share/doc/openjdk-17-jre-headless"),
    ("man/man1/java.1.gz", "../../../../share/man/man1/java.1.gz"),
    ("legal", "../../../share/doc/openjdk-17-jre-headless"),
]


@pytest.mark.parametrize("which", sorted(_JDK_UNPACKERS))
def test_a_jdk_laid_out_as_debians_unpacks_as_gnu_tar_unpacks_it(own_runtime, monkeypatch, which):
    monkeypatch.setattr(runtime, "_java_home", [])
    function, tar, into = _JDK_UNPACKERS[which]
    tree = own_runtime / "jvm"
    (tree / "bin").mkdir(parents=True)
    (tree / "bin" / "java").write_text("#!/bin/sh\n")
    (tree / "bin" / "java").chmod(0o755)
    (tree / "lib" / "server").mkdir(parents=True)
    (tree / "lib" / "server" / "libjvm.so").write_text("jvm")
    for link, text in _DEBIAN_JDK_LINKS:
        os.makedirs(os.path.dirname(str(tree / link)), exist_ok=True)
        os.symlink(text, str(tree / link))
    tarball = own_runtime / "build" / tar
    tarball.parent.mkdir(parents=True)
    subprocess.check_call(["tar", "-cf", str(tarball), "-C", str(tree), "."])
    by_gnu_tar = own_runtime / "gnu"
    by_gnu_tar.mkdir()
    subprocess.check_call(["tar", "-xf", str(tarball), "-C", str(by_gnu_tar)])
    destination = str(own_runtime / "build" / into)
    result = function()
    assert result == (destination if which == "java_home" else os.path.join(destination, "bin", "java"))
    fields = ("kind", "mode", "content")
    unpacked = snapshot(destination, fields=fields, itself=False)
    if which == "java_path":
        unpacked.pop(os.path.basename(tar))
    assert unpacked == snapshot(str(by_gnu_tar), fields=fields, itself=False)
    assert sorted(fault[1] for fault in faults_inside(destination) if fault[0] == "leads outside") == sorted(
        os.path.join(destination, link) for link, _ in _DEBIAN_JDK_LINKS)


def test_jdk_tarball_member_names_generated(jdk_tree):
    root, outside, unpack = jdk_tree
    components = ["bin", "java", "lib", "jre", "..", ".", "", "outside", "secret"]
    targets = ["..", "../..", "../../outside", "bin", "java", outside, os.path.join(outside, "secret"), "lib/../.."]
    rng = random.Random(20261229)
    unpacked = refused = 0
    for _ in range(40):
        members = []
        for _ in range(rng.randint(1, 4)):
            name = rng.choice(["", "", "/", "./", outside + "/"]) + "/".join(
                rng.choice(components) for _ in range(rng.randint(1, 3)))
            kind = rng.choice(["file", "file", "dir", "symlink", "hardlink"])
            members.append((name, kind, "x" if kind == "file" else rng.choice(targets)))
        members.append(_JAVA)
        function, destination, result = unpack("java_home", members)
        if isinstance(result, Exception):
            refused += 1
        else:
            unpacked += 1
        runtime._java_home[:] = []
    assert unpacked and refused


def _gnu_tar_jdk(tmp_path, tar):
    """A JDK tree packed by GNU tar as JDKs ship: names from "./", links between its directories, a hard link,
    a directory and a file without write permission, a name longer than a header holds."""
    tree = tmp_path / "jdk-tree"
    for directory in ("bin", "lib", "jre", "legal/java.base", "lib/" + "x" * 120):
        (tree / directory).mkdir(parents=True)
    (tree / "bin" / "java").write_text("#!/bin/sh\n")
    (tree / "bin" / "java").chmod(0o755)
    (tree / "lib" / "rt.jar").write_text("jar")
    (tree / "lib" / ("x" * 120) / "deep").write_text("deep")
    os.link(str(tree / "lib" / "rt.jar"), str(tree / "jre" / "rt.jar"))
    os.symlink("../bin", str(tree / "jre" / "bin"))
    (tree / "legal" / "java.base" / "LICENSE").write_text("license")
    (tree / "legal" / "java.base" / "LICENSE").chmod(0o444)
    os.symlink("java.base/LICENSE", str(tree / "legal" / "LICENSE"))
    (tree / "legal" / "java.base").chmod(0o555)
    os.makedirs(os.path.dirname(tar), exist_ok=True)
    subprocess.check_call(["tar", "-cf", tar, "-C", str(tree), "."])
    (tree / "legal" / "java.base").chmod(0o755)


@pytest.mark.parametrize("which", sorted(_JDK_UNPACKERS))
def test_jdk_tarball_made_by_gnu_tar_beside_the_builds_links(own_runtime, monkeypatch, which):
    # the build may lay the tarball as a link to where it keeps it: that link, and the tarball, stay
    monkeypatch.setattr(runtime, "_java_home", [])
    function, tar, into = _JDK_UNPACKERS[which]
    cache = own_runtime / "cache"
    _gnu_tar_jdk(own_runtime, str(cache / "jdk.tar"))
    linked = own_runtime / "build" / tar
    linked.parent.mkdir(parents=True)
    linked.symlink_to(cache / "jdk.tar")
    before = snapshot(str(cache))
    destination = str(own_runtime / "build" / into)
    result = function()
    java = os.path.join(destination, "bin", "java")
    assert result == (destination if which == "java_home" else java) and os.access(java, os.X_OK)
    assert open(os.path.join(destination, "jre", "bin", "java")).read() == "#!/bin/sh\n"
    assert os.stat(os.path.join(destination, "jre", "rt.jar")).st_ino == os.stat(
        os.path.join(destination, "lib", "rt.jar")).st_ino
    assert open(os.path.join(destination, "legal", "LICENSE")).read() == "license"
    assert open(os.path.join(destination, "lib", "x" * 120, "deep")).read() == "deep"
    assert os.readlink(str(linked)) == str(cache / "jdk.tar") and snapshot(str(cache)) == before
    assert faults_inside(destination) == ([("leads outside", str(linked), str(cache / "jdk.tar"))]
                                          if which == "java_path" else [])
    assert sorted(os.listdir(destination)) == sorted(["bin", "jre", "legal", "lib"] + (
        ["jdk.tar"] if which == "java_path" else []))


@pytest.mark.parametrize("member, refused", [
    (("bin/kept", "symlink", "../kept"), "names 'kept', which the archive did not make"),
    (("lib/up", "symlink", "../kept/secret"), "names 'kept', which the archive did not make"),
    (("jre", "symlink", "lib/../kept"), "names 'kept', which the archive did not make"),
    (("jre/x", "symlink", "../kept/../outside/secret"), "names 'kept', which the archive did not make"),
], ids=["to-the-builds-link", "through-it", "through-it-later", "through-it-and-back"])
def test_jdk_tarball_refused_a_way_through_the_builds_links(own_runtime, member, refused):
    # a link of the archive that names what the build laid beside it could lead where the build's link does
    outside = own_runtime / "outside"
    outside.mkdir()
    (outside / "secret").write_text("kept")
    jdk_dir = own_runtime / "build" / "contrib" / "tools" / "jdk"
    _tarball(str(jdk_dir / "jdk.tar"), [_JAVA, member])
    (jdk_dir / "kept").symlink_to(outside)

    def state():
        # jdk_dir's own times aside: something was made in it and removed
        inside = snapshot(str(jdk_dir))
        inside.pop(".")
        return snapshot(str(own_runtime), str(jdk_dir)), inside
    before = state()
    with pytest.raises(tarfile.TarError, match=re.escape("Link {!r} {}".format(member[0], refused))):
        runtime.java_path()
    assert state() == before
