"""kernel.util.sys.pam against the loaded Linux-PAM library, with service
files of its own in /etc/pam.d (pam_deny and pam_permit)."""

import ctypes
import os
import subprocess
import sys

import pytest

from vqtest.common import privileges

from kernel.util.sys import pam

PAM_D = "/etc/pam.d"
SERVICES = {
    "deny": "auth required pam_deny.so\naccount required pam_deny.so\n",
    "permit": "auth required pam_permit.so\naccount required pam_permit.so\nsession required pam_permit.so\n"
              "password required pam_permit.so\n",
}


@pytest.fixture(scope="module")
def services():
    """Service names of the PAM configurations this test writes."""
    needed = None
    if not os.access(PAM_D, os.W_OK):
        needed = "write access to %s for the test's PAM service files" % PAM_D
    elif not any(os.path.exists(os.path.join(d, "pam_deny.so"))
                 for d in ("/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security",
                           "/lib/security")):
        needed = "the PAM modules pam_deny.so and pam_permit.so"
    if needed:
        privileges.missing(needed)
    names = {}
    for kind, text in SERVICES.items():
        name = "kt-pam-%s-%d" % (kind, os.getpid())
        with open(os.path.join(PAM_D, name), "w") as f:
            f.write(text)
        names[kind] = name
    yield names
    for name in names.values():
        os.remove(os.path.join(PAM_D, name))


def _strerror(code):
    return pam.libpam.pam_strerror(pam.PamHandle(), code).decode()


@pytest.mark.parametrize("name, text", [
    ("PAM_SUCCESS", "Success"), ("PAM_PERM_DENIED", "Permission denied"), ("PAM_AUTH_ERR", "Authentication failure"),
    ("PAM_USER_UNKNOWN", "User not known to the underlying authentication module"),
    ("PAM_CONV_ERR", "Conversation error"), ("PAM_MAXTRIES", "Have exhausted maximum number of retries for service"),
])
def test_codes_follow_the_loaded_library(name, text):
    assert _strerror(getattr(pam.Error, name)) == text


def test_wrong_password_is_an_authentication_failure(services):
    with pytest.raises(pam.PamException) as info:
        pam.authenticate("root", "wrong", host="example.invalid", service=services["deny"])
    err = info.value
    assert err.errno == pam.Error.PAM_AUTH_ERR
    assert str(err) == "[Errno %d] PAM error: Authentication failure" % pam.Error.PAM_AUTH_ERR
    assert repr(err) == "<PamException %d 'Authentication failure'>" % pam.Error.PAM_AUTH_ERR


def test_permitted_operations_succeed(services):
    service = services["permit"]
    pam.authenticate("root", "anything", service=service)
    pam.authenticate("root", service=service, host="h")
    pam.check_account("root", service=service)
    pam.open_session("root", service=service)
    pam.close_session("root", service=service)
    pam.setcred("root", pam.PAM_ESTABLISH_CRED, service=service)
    with pytest.raises(pam.PamException) as info:
        pam.check_account("root", service=services["deny"])
    assert info.value.errno == pam.Error.PAM_AUTH_ERR


def test_remote_host_is_set_before_authentication(services, monkeypatch):
    calls = []
    setItem, authenticate = pam.libpam.pam_set_item, pam.libpam.pam_authenticate
    monkeypatch.setattr(pam.libpam, "pam_set_item",
                        lambda h, item, text: calls.append(("item", item, text)) or setItem(h, item, text))
    monkeypatch.setattr(pam.libpam, "pam_authenticate",
                        lambda h, flags: calls.append(("auth",)) or authenticate(h, flags))
    pam.authenticate("root", "pw", host="remote.example", service=services["permit"])
    pam.authenticate("root", host="other.example", service=services["permit"])
    assert calls == [("item", pam.PAM_RHOST, b"remote.example"), ("auth",),
                     ("item", pam.PAM_RHOST, b"other.example"), ("auth",)]


def test_password_conversation_answers_only_echo_off_prompts():
    styles = (pam.PAM_TEXT_INFO, pam.PAM_PROMPT_ECHO_OFF, pam.PAM_PROMPT_ECHO_ON)
    messages = [pam.PamMessage(style, b"prompt %d" % style) for style in styles]
    pointers = (ctypes.POINTER(pam.PamMessage) * 3)(*[ctypes.pointer(m) for m in messages])
    response = ctypes.POINTER(pam.PamResponse)()
    conv = pam._passwordConv("s3cret")
    assert conv(3, pointers, ctypes.byref(response), None) == 0
    answers = [(response[i].resp, response[i].resp_retcode) for i in range(3)]
    assert answers == [(None, 0), (b"s3cret", 0), (None, 0)]
    free = ctypes.CDLL(None).free  # the process's free, as the PAM library's
    free.argtypes = [ctypes.c_void_p]
    free(ctypes.c_void_p.from_buffer(response[1]).value)  # the strdup copy
    free(ctypes.cast(response, ctypes.c_void_p))


def _command(*args, stdin=None):
    env = dict(os.environ, K_PYTHON_ENTRY_POINT="kernel.util.sys.pam")
    return subprocess.run([sys.executable] + list(args), env=env, capture_output=True, text=True, input=stdin,
                          timeout=120)


def test_command_line_needs_an_action():
    done = _command("root")
    assert done.returncode == 2
    assert "error: One of -a, -o, -c, -v or -p is mandatory" in done.stderr


def test_command_line_runs_the_actions_against_the_service(services):
    done = _command("-a", "-v", "-s", services["deny"], "root", stdin="")
    assert done.returncode == 0, done.stderr
    code = pam.Error.PAM_AUTH_ERR
    assert done.stdout.splitlines() == ["<PamException %d 'Authentication failure'>" % code] * 2
    done = _command("-a", "-o", "-c", "-s", services["permit"], "root", stdin="")
    assert done.returncode == 0 and done.stdout == ""
