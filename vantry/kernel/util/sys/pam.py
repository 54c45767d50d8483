"""Authentication, sessions, accounts, passwords and credentials through the
system's PAM library, called through ctypes.

    authenticate("alice", "secret", service="login")   # raises PamException

Run as the main module it is a small command line (see `main`).
"""

import ctypes
import ctypes.util
import getpass
import sys

__all__ = ["PamException", "Error", "authenticate", "open_session", "close_session"]

libpam = ctypes.CDLL(ctypes.util.find_library("pam"))
# The responses are freed by the PAM library with the process's free: they are made
# with the process's allocator (looked up in the program's global scope), which is not
# the C library's own when the program links another malloc.
libc = ctypes.CDLL(None)

libc.calloc.restype = ctypes.c_void_p
libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
libc.strdup.restype = ctypes.c_void_p
libc.strdup.argtypes = [ctypes.c_char_p]

PAM_PROMPT_ECHO_OFF = 1
PAM_PROMPT_ECHO_ON = 2
PAM_ERROR_MSG = 3
PAM_TEXT_INFO = 4

PAM_TTY = 3
PAM_RHOST = 4
PAM_RUSER = 8

PAM_ESTABLISH_CRED = 2
PAM_DELETE_CRED = 4
PAM_REINITIALIZE_CRED = 8
PAM_REFRESH_CRED = 16


class Error(object):
    """PAM return codes, numbered as the Linux-PAM library that is loaded."""
    PAM_SUCCESS = 0
    PAM_OPEN_ERR = 1
    PAM_SYMBOL_ERR = 2
    PAM_SERVICE_ERR = 3
    PAM_SYSTEM_ERR = 4
    PAM_BUF_ERR = 5
    PAM_PERM_DENIED = 6
    PAM_AUTH_ERR = 7
    PAM_CRED_INSUFFICIENT = 8
    PAM_AUTHINFO_UNAVAIL = 9
    PAM_USER_UNKNOWN = 10
    PAM_MAXTRIES = 11
    PAM_NEW_AUTHTOK_REQD = 12
    PAM_ACCT_EXPIRED = 13
    PAM_SESSION_ERR = 14
    PAM_CRED_UNAVAIL = 15
    PAM_CRED_EXPIRED = 16
    PAM_CRED_ERR = 17
    PAM_NO_MODULE_DATA = 18
    PAM_CONV_ERR = 19
    PAM_AUTHTOK_ERR = 20
    PAM_AUTHTOK_RECOVERY_ERR = 21
    PAM_AUTHTOK_LOCK_BUSY = 22
    PAM_AUTHTOK_DISABLE_AGING = 23
    PAM_TRY_AGAIN = 24
    PAM_IGNORE = 25
    PAM_ABORT = 26
    PAM_AUTHTOK_EXPIRED = 27
    PAM_MODULE_UNKNOWN = 28
    PAM_BAD_ITEM = 29
    PAM_CONV_AGAIN = 30
    PAM_INCOMPLETE = 31


class PamHandle(ctypes.Structure):
    _fields_ = [("handle", ctypes.c_void_p)]

    def __init__(self):
        ctypes.Structure.__init__(self)
        self.handle = 0


class PamMessage(ctypes.Structure):
    _fields_ = [("msg_style", ctypes.c_int), ("msg", ctypes.c_char_p)]

    def __repr__(self):
        return "<PamMessage %i '%s'>" % (self.msg_style, self.msg)


class PamResponse(ctypes.Structure):
    _fields_ = [("resp", ctypes.c_char_p), ("resp_retcode", ctypes.c_int)]

    def __repr__(self):
        return "<PamResponse %i '%s'>" % (self.resp_retcode, self.resp)


CONV_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(PamMessage)),
                             ctypes.POINTER(ctypes.POINTER(PamResponse)), ctypes.c_void_p)


class PamConv(ctypes.Structure):
    _fields_ = [("conv", CONV_FUNC), ("appdata_ptr", ctypes.c_void_p)]


_pam_start = libpam.pam_start
_pam_start.restype = ctypes.c_int
_pam_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(PamConv), ctypes.POINTER(PamHandle)]
for _name in ("pam_authenticate", "pam_open_session", "pam_close_session", "pam_acct_mgmt",
              "pam_chauthtok", "pam_setcred", "pam_end"):
    getattr(libpam, _name).restype = ctypes.c_int
    getattr(libpam, _name).argtypes = [PamHandle, ctypes.c_int]
libpam.pam_set_item.restype = ctypes.c_int
libpam.pam_set_item.argtypes = [PamHandle, ctypes.c_int, ctypes.c_char_p]
libpam.pam_strerror.restype = ctypes.c_char_p
libpam.pam_strerror.argtypes = [PamHandle, ctypes.c_int]
del _name


def _utf8(text):
    return text.encode("utf-8") if isinstance(text, str) else text


class PamException(Exception):
    def __init__(self, handle, errno):
        text = libpam.pam_strerror(handle, errno)
        self.errno = errno
        self.message = text.decode("utf-8", "replace") if text is not None else ""
        Exception.__init__(self, errno, self.message)

    def __str__(self):
        return "[Errno {}] PAM error: {}".format(self.errno, self.message)

    def __repr__(self):
        return "<PamException %i '%s'>" % (self.errno, self.message)


# What a process that restores another's failure without running code of its classes (zivozer's restore reads
# this table by its name, where its rules are written down) may run of this module's error: its text and
# representation read only its number and message.
RESTORE = {"PamException": {"shown": ("__str__", "__repr__")}}


def _allocResponses(n_messages, p_response):
    addr = libc.calloc(n_messages, ctypes.sizeof(PamResponse))
    p_response[0] = ctypes.cast(addr, ctypes.POINTER(PamResponse))
    return p_response[0]


def _answer(response, i, text):
    response[i].resp = ctypes.cast(libc.strdup(_utf8(text)), ctypes.c_char_p)
    response[i].resp_retcode = 0


def _passwordConv(password):
    @CONV_FUNC
    def conv(n_messages, messages, p_response, app_data):
        response = _allocResponses(n_messages, p_response)
        for i in range(n_messages):
            if messages[i].contents.msg_style == PAM_PROMPT_ECHO_OFF:
                _answer(response, i, password)
        return 0

    return conv


@CONV_FUNC
def default_conv(n_messages, messages, p_response, app_data):
    """Answers PAM's prompts from the terminal; answers nothing without one."""
    response = _allocResponses(n_messages, p_response)
    try:
        interactive = sys.stdin.isatty()
    except (AttributeError, ValueError):
        interactive = False
    if not interactive:
        return 0
    for i in range(n_messages):
        message = messages[i].contents
        text = (message.msg or b"").decode("utf-8", "replace")
        if message.msg_style in (PAM_TEXT_INFO, PAM_ERROR_MSG):
            print(text)
        elif message.msg_style == PAM_PROMPT_ECHO_ON:
            sys.stdout.write(text + " ")
            sys.stdout.flush()
            _answer(response, i, sys.stdin.readline())
        elif message.msg_style == PAM_PROMPT_ECHO_OFF:
            _answer(response, i, getpass.getpass(text))
        else:
            print(repr(message))
    return 0


# Conversations handed to running transactions, kept alive until their end.
_conversations = {}


def pam_start(service, username, host=None, conv_func=default_conv):
    handle = PamHandle()
    conv = PamConv(conv_func, 0)
    code = _pam_start(_utf8(service), _utf8(username), ctypes.byref(conv), ctypes.byref(handle))
    if code != 0:
        libpam.pam_end(handle, code)
        raise PamException(handle, code)
    _conversations[handle.handle] = (conv, conv_func)
    if host is not None:
        code = libpam.pam_set_item(handle, PAM_RHOST, _utf8(host))
        if code != 0:
            pam_end(handle, code)
    return handle


def pam_end(handle, retval):
    result = libpam.pam_end(handle, retval)
    _conversations.pop(handle.handle, None)
    if retval == 0 and result == 0:
        return
    raise PamException(handle, retval or result)


def _transaction(step, username, service, host, conv_func=default_conv):
    handle = pam_start(service, username, host, conv_func)
    pam_end(handle, step(handle))


def authenticate(username, password=None, host=None, service="login"):
    conv = _passwordConv(password) if password is not None else default_conv
    _transaction(lambda h: libpam.pam_authenticate(h, 0), username, service, host, conv)


def open_session(username, service="login", host=None):
    _transaction(lambda h: libpam.pam_open_session(h, 0), username, service, host)


def close_session(username, service="login", host=None):
    _transaction(lambda h: libpam.pam_close_session(h, 0), username, service, host)


def check_account(username, service="login", host=None):
    def step(handle):
        code = libpam.pam_set_item(handle, PAM_RUSER, _utf8(username))
        return code if code != 0 else libpam.pam_acct_mgmt(handle, 0)

    _transaction(step, username, service, host)


def change_password(username, service="login", host=None):
    _transaction(lambda h: libpam.pam_chauthtok(h, 0), username, service, host)


def setcred(username, value, service="login", host=None):
    _transaction(lambda h: libpam.pam_setcred(h, value), username, service, host)


def main(argv=None):
    import optparse

    parser = optparse.OptionParser(usage="usage: %prog [options] [username]")
    parser.add_option("-a", "--authenticate", action="store_true", help="authenticate user")
    parser.add_option("-o", "--open-session", action="store_true", help="open session")
    parser.add_option("-c", "--close-session", action="store_true", help="close session")
    parser.add_option("-v", "--validate-account", action="store_true", help="check account validity")
    parser.add_option("-p", "--change-password", action="store_true", help="change password")
    parser.add_option("-s", "--service", default="login", help="PAM service to use [default: %default]")
    parser.add_option("-P", "--ask-password", action="store_true", help="own password prompt instead of PAM's")
    options, args = parser.parse_args(argv)
    if not (options.authenticate or options.open_session or options.close_session
            or options.validate_account or options.change_password):
        parser.error("One of -a, -o, -c, -v or -p is mandatory")
    user = args[0] if args else getpass.getuser()
    actions = []
    if options.authenticate:
        password = getpass.getpass() if options.ask_password else None
        actions.append(lambda: authenticate(user, password, service=options.service))
    if options.open_session:
        actions.append(lambda: open_session(user, options.service))
    if options.close_session:
        actions.append(lambda: close_session(user, options.service))
    if options.validate_account:
        actions.append(lambda: check_account(user, options.service))
    if options.change_password:
        actions.append(lambda: change_password(user, options.service))
    for action in actions:
        try:
            action()
        except PamException as e:
            print(repr(e))


if __name__ == "__main__":
    main()
