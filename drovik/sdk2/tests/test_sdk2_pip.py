"""drovik.sdk2.environments: Python package installs into virtual environments, against a
package index served from a local directory on the loopback."""

import base64
import functools
import hashlib
import http.server
import os
import subprocess
import threading
import zipfile

import pytest

from drovik.common import config, errors
from drovik.sdk2 import environments
from drovik.sdk2.environments import PipEnvironment, PipError, VirtualEnvironment

PYTHON = "/usr/bin/python3.11"


def build_wheel(directory, name, module, version="1.0"):
    """A pure-Python wheel of one module whose `__version__` is the version."""
    dist = name.replace("-", "_")
    info = "{}-{}.dist-info".format(dist, version)
    files = {
        module + ".py": "__version__ = {!r}\n".format(version),
        info + "/METADATA": "Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(name, version),
        info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = []
    for path, text in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append("{},sha256={},{}".format(path, digest, len(text.encode())))
    files[info + "/RECORD"] = "\n".join(record + [info + "/RECORD,,"]) + "\n"
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "{}-{}-py3-none-any.whl".format(dist, version))
    with zipfile.ZipFile(path, "w") as archive:
        for name_in_archive, text in files.items():
            archive.writestr(name_in_archive, text)
    return path


class Index(object):
    """A directory served over HTTP on 127.0.0.1: "simple/<project>/" lists the project's
    wheels, "empty/" knows no project. Every requested path is kept in `requests`."""

    PACKAGES = (("drovik-tiny", "tinymod"), ("drovik-user", "usermod"))

    def __init__(self, root):
        self.root = root
        self.wheels = os.path.join(root, "wheels")
        for name, module in self.PACKAGES:
            build_wheel(os.path.join(root, "simple", name), name, module)
            build_wheel(self.wheels, name, module)
        os.makedirs(os.path.join(root, "empty"))
        self.requests = []
        index = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                index.requests.append(self.path)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      functools.partial(Handler, directory=root))
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:{}/".format(self.server.server_address[1])
        self.simple = self.url + "simple/"
        self.empty = self.url + "empty/"

    def asked(self):
        """The index roots asked since the last call, in order (pip may ask one page twice in a run)."""
        roots = []
        for path in self.requests:
            root = path.split("/")[1]
            if not roots or roots[-1] != root:
                roots.append(root)
        del self.requests[:]
        return roots

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def home(scratch_dir, monkeypatch):
    """The process's home, pip's configuration and user site under the scratch directory."""
    home = str(scratch_dir / "home")
    os.makedirs(home)
    monkeypatch.setenv("HOME", home)
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    for name in ("PYTHONUSERBASE", "PYTHONHOME", "PIP_INDEX_URL", "PIP_FIND_LINKS", "PIP_USER"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PATH", os.environ.get("PATH", ""))  # installs put ~/.local/bin in front of it
    monkeypatch.setattr(environments, "_inside_the_binary", lambda: False)
    return home


@pytest.fixture
def index(scratch_dir, home, monkeypatch):
    index = Index(str(scratch_dir / "index"))
    path = str(scratch_dir / "settings.yaml")
    with open(path, "w") as out:
        out.write("client:\n  sdk:\n    pip_index_urls: [{!r}, {!r}]\n".format(index.empty, index.simple))
    monkeypatch.setenv("DROVIK_CONFIG", path)
    registry = config.Registry()
    registry.reload()
    yield index
    index.close()
    registry.reload()


def test_virtual_environment_creation_errors(scratch_dir, monkeypatch):
    with pytest.raises(IOError, match="^Virtualenv executable not found in /nonexistent/python$"):
        VirtualEnvironment(str(scratch_dir), python_exe="/nonexistent/python")

    suite = scratch_dir / "suite"
    (suite / "python" / "bin").mkdir(parents=True)
    (suite / "python" / "bin" / "python").write_text("")
    (scratch_dir / "python").symlink_to(suite / "python" / "bin" / "python")
    monkeypatch.setattr(environments, "VANTRY_PYTHON_ROOT", str(suite))
    for path in (suite / "python" / "bin" / "python", scratch_dir / "python"):
        with pytest.raises(errors.TaskError, match="^You should not use vantry python as custom python$"):
            VirtualEnvironment(str(scratch_dir), python_exe=str(path))
    VirtualEnvironment(str(scratch_dir), python_exe=PYTHON)


def test_pip_wrapper_without_pip(scratch_dir):
    wrapper = scratch_dir / "pip_wrapper.py"
    wrapper.write_text(VirtualEnvironment._WRAPPER_TEXT)
    # without the site directories no pip can be imported
    done = subprocess.run([PYTHON, "-S", str(wrapper), "--version"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)
    assert (done.returncode, done.stderr) == (1, "This pip version is not supported\n")


def test_failed_creation_leaves_the_variables_as_they_were(scratch_dir, monkeypatch):
    monkeypatch.setenv("PATH", "/bin:/usr/bin")
    monkeypatch.delenv("PYTHONPATH", raising=False)
    venv = VirtualEnvironment(str(scratch_dir), python_exe=PYTHON, venv_args=["-c", "raise SystemExit(3)"])
    with pytest.raises(subprocess.CalledProcessError):
        with venv:
            pass
    assert os.environ["PATH"] == "/bin:/usr/bin"
    assert "PYTHONPATH" not in os.environ


# Real virtual environments and pip runs: a minute and more each on a loaded machine.
@pytest.mark.timeout(900)
def test_virtual_environment_enter_pip_and_leave(scratch_dir, index, monkeypatch):
    pythonpath = "/nonexistent/site"
    monkeypatch.setenv("PYTHONPATH", pythonpath)
    path = os.environ["PATH"]
    venv = VirtualEnvironment(str(scratch_dir), python_exe=PYTHON)
    with venv as entered:
        assert entered is venv
        assert venv.root_dir == str(scratch_dir / "venv")
        assert os.environ["PATH"] == venv.bin_dir + os.pathsep + path
        assert os.environ.get("PYTHONPATH") == pythonpath
        with open(os.path.join(venv.root_dir, ".pydistutils.cfg")) as cfg:
            assert cfg.read() == "[easy_install]\nindex_url = {}\n".format(index.empty)
        assert os.path.isfile(os.path.join(venv.root_dir, "pip_wrapper.py"))
        assert venv.executable == os.path.join(venv.bin_dir, "python")
        assert not venv.user_site
        assert venv.get_module_version("tinymod") is None

        # the configured indexes in order: the first has no such project, the second installs it
        venv.pip("drovik-tiny==1.0")
        assert index.asked() == ["empty", "simple"]
        assert venv.get_module_version("tinymod") == "1.0"
        venv.check_requirements(["drovik-tiny==1.0"])
        with pytest.raises(errors.TaskFailure, match="^Missing packages in venv: drovik-user$"):
            venv.check_requirements(["drovik-tiny", "drovik-user>=1"])

        # a given index comes first; the first success stops
        venv.pip(["drovik-user"], index_url=index.simple)
        assert index.asked() == ["simple"]
        assert venv.get_module_version("usermod") == "1.0"

        with pytest.raises(PipError, match=r"^Can not install drovik-absent==1\.0 drovik-tiny\. "
                                           r"See logs for more info\.$"):
            venv.pip("drovik-absent==1.0 drovik-tiny")
        assert index.asked() == ["empty", "simple"]
    assert os.environ["PATH"] == path
    assert os.environ.get("PYTHONPATH") == pythonpath
    assert not os.path.exists(venv.root_dir)


def test_kept_virtual_environment(scratch_dir, index, monkeypatch):
    monkeypatch.delenv("PYTHONPATH", raising=False)
    with VirtualEnvironment(str(scratch_dir), python_exe=PYTHON, do_not_remove=True,
                            use_system=True) as venv:
        assert "PYTHONPATH" not in os.environ
        assert venv.user_site  # the system's site-packages are seen, and with them the user's
    assert "PYTHONPATH" not in os.environ
    assert os.path.isfile(os.path.join(venv.root_dir, "bin", "python"))


# Real virtual environments and pip runs: a minute and more each on a loaded machine.
@pytest.mark.timeout(900)
def test_pip_environment_installs_from_the_index(scratch_dir, index, home, monkeypatch):
    build = os.path.join(home, ".local", "build")
    for name in ("drovik-tiny", "other"):
        os.makedirs(os.path.join(build, name, "src"))

    with VirtualEnvironment(str(scratch_dir), python_exe=PYTHON, use_system=True) as venv:
        # into the user's site-packages when asked and the environment sees them
        user = PipEnvironment("drovik-user", version="1.0", import_name="usermod", venv=venv, use_user=True)
        args = user.install_args()
        assert args[:3] == [os.path.join(venv.bin_dir, "pip"), "install", "--upgrade"]
        assert "--user" in args and "--disable-pip-version-check" in args
        assert args[-1] == "drovik-user==1.0"
        user.prepare()
        assert index.asked() == ["empty", "simple"]
        assert os.path.isfile(os.path.join(home, ".local", "lib", "python3.11", "site-packages", "usermod.py"))
        assert os.environ["PATH"].split(os.pathsep)[0] == os.path.join(home, ".local", "bin")
        user.check_environment()
        assert not os.path.exists(build)  # installing starts from a clear build directory

        # into the environment itself by default; a given index is tried first
        tiny = PipEnvironment("drovik-tiny", import_name="tinymod", venv=venv, index_url=index.simple,
                              custom_parameters=["--no-deps"], use_pre=True)
        args = tiny.install_args()
        assert "--user" not in args
        assert args[-3:] == ["drovik-tiny", "--no-deps", "--pre"]
        with pytest.raises(subprocess.CalledProcessError):
            tiny.check_environment()
        tiny.prepare()
        assert index.asked() == ["simple"]
        tiny.check_environment()
        assert venv.get_module_version("tinymod") == "1.0"
        assert not os.path.exists(os.path.join(home, ".local", "lib", "python3.11", "site-packages", "tinymod.py"))

        # every index as many times as attempts are allowed, in order, then the error
        runs = []

        def run_logged(args, log_name, env=None):
            runs.append((args[args.index("--index-url") + 1], log_name))
            return run(args, log_name, env)

        run = environments._run_logged
        monkeypatch.setattr(environments, "_run_logged", run_logged)
        absent = PipEnvironment("drovik-absent", version="2.0", venv=venv, index_url=index.empty)
        with pytest.raises(PipError, match=r"^Can not install drovik-absent==2\.0\. See logs for more info\.$"):
            absent.install(attempts=2)
        assert runs == [(url, "pip_install_drovik-absent_2_0") for url in [index.empty] * 2 + [index.simple] * 2]
        assert index.asked() == ["empty", "simple"]


# Real virtual environments and pip runs: a minute and more each on a loaded machine.
@pytest.mark.timeout(900)
def test_pip_environment_wheel_mode(scratch_dir, index, monkeypatch):
    with VirtualEnvironment(str(scratch_dir), python_exe=PYTHON) as venv:
        wheel = PipEnvironment("drovik-tiny", version="1.0", import_name="tinymod", venv=venv, use_wheel=True,
                               index_url=index.empty)
        assert wheel.resource_type == "PYTHON_WHEEL"
        assert wheel._query()["attrs"]["name"] == "drovik-tiny"
        monkeypatch.setattr(wheel, "get_environment_resource", lambda: index.wheels)
        args = wheel.install_args()
        assert args[-3:] == ["--no-index", "--find-links=" + index.wheels, "drovik-tiny==1.0"]
        wheel.prepare()
        assert index.requests == []  # only the synced resource was looked at
        wheel.check_environment()
        assert venv.get_module_version("tinymod") == "1.0"

        # with no index known at all the wheel is still installed, without asking for one
        runs = []
        monkeypatch.setattr(environments, "_index_urls", lambda first=None: [])
        monkeypatch.setattr(environments, "_run_logged", lambda args, *rest: runs.append(args) or (0, None))
        wheel.index_url = None
        wheel.install()
        assert len(runs) == 1 and "--index-url" not in runs[0] and "--find-links=" + index.wheels in runs[0]
        wheel.use_wheel = False
        with pytest.raises(PipError):
            wheel.install()
        assert len(runs) == 1


def test_build_cache_clearing(home):
    build = os.path.join(home, ".local", "build")
    for name in ("drovik-tiny", "other"):
        os.makedirs(os.path.join(build, name, "src"))
    pip = PipEnvironment("drovik-tiny")
    assert pip.build_dir == build
    assert pip.use_user and not PipEnvironment("drovik-tiny", venv=object()).use_user
    pip.clear_build_cache("drovik-tiny")
    assert os.listdir(build) == ["other"]
    pip.clear_build_cache("missing")
    pip.clear_build_cache()
    assert not os.path.exists(build)
    pip.clear_build_cache()


def test_pip_steps_do_nothing_inside_the_binary(home, monkeypatch):
    build = os.path.join(home, ".local", "build", "drovik-tiny")
    os.makedirs(build)
    monkeypatch.setattr(environments, "_inside_the_binary", lambda: True)

    def no_process(*args, **kwargs):
        raise AssertionError("a process was started: {}".format(args))

    for name in ("call", "check_call", "run", "Popen"):
        monkeypatch.setattr(environments.subprocess, name, no_process)
    pip = PipEnvironment("drovik-tiny", use_wheel=True)
    for step in (pip.prepare, pip.check_environment, pip.clear_build_cache, pip.update_environment, pip.install,
                 pip.touch):
        assert step() is None
    assert os.path.isdir(build)
