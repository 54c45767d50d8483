"""An interactive shell inside a running job's working directory, driven through
the proxy's job-shell polling command (the shell server runs in the cluster).
It needs terminal control and the asynchronous HTTP package tornado."""

import json
import os
import random
import signal
import sys

import zr.logger as logger
from zr.common import ZrError, ZrResponseError

from .common import generate_uuid, get_version
from .config import get_backend_type, get_option

CTRL_F = 6
REQUEST_TIMEOUT = 60.0


class ShellSession(object):
    """What the shell says to the proxy and how it keeps typed keys until the
    shell has consumed them."""

    def __init__(self, job_id, shell_name=None, interactive=True, timeout=None, proxy=None, token=None, api_version="v4"):
        self.job_id = job_id
        self.shell_name = shell_name
        self.interactive = interactive
        self.timeout = timeout
        self.api_version = api_version
        self.shell_id = None
        self.keys = b""
        self.input_offset = 0
        self.environment = ["ZR_PROXY=" + str(proxy)]
        if token is not None:
            self.environment.append("ZR_TOKEN=" + token)
        self.terminated = False

    def parameters(self, operation, keys=None, input_offset=None, term=None, height=None, width=None, command=None):
        """The request body of a shell `operation` (spawn, update, poll, terminate) with the given fields."""
        parameters = {"operation": operation}
        if operation == "spawn":
            if self.timeout is not None:
                parameters["inactivity_timeout"] = self.timeout
            if command is not None:
                parameters["command"] = command
            parameters["environment"] = self.environment
        if height is not None:
            parameters["height"] = height
        if width is not None:
            parameters["width"] = width
        if keys is not None:
            parameters["keys"] = keys.hex() if isinstance(keys, bytes) else keys
        if input_offset is not None:
            parameters["input_offset"] = input_offset
        if term is not None:
            parameters["term"] = term
        if self.shell_id is not None:
            parameters["shell_id"] = self.shell_id
        request = {"job_id": self.job_id, "parameters": parameters}
        if self.shell_name is not None:
            request["shell_name"] = self.shell_name
        return request

    def add_keys(self, keys):
        """Queues keys to send with the next request."""
        self.keys += keys

    def consume(self, consumed_offset):
        """Drops the keys the shell has consumed; an offset outside the pending range changes nothing."""
        if consumed_offset is None:
            return
        if self.input_offset < consumed_offset <= self.input_offset + len(self.keys):
            self.keys = self.keys[consumed_offset - self.input_offset :]
            self.input_offset = consumed_offset

    def unwrap(self, answer):
        """The answer's result (v4 answers wrap it)."""
        if self.api_version == "v4" and isinstance(answer, dict) and "result" in answer:
            return answer["result"]
        return answer


class JobShell(object):
    def __init__(self, job_id, shell_name=None, interactive=True, timeout=None, client=None):
        try:
            import termios
            import tty  # noqa: F401
        except ImportError:
            raise ZrError("Job shell is not supported on your platform")
        try:
            import tornado.httpclient  # noqa: F401
            import tornado.ioloop  # noqa: F401
        except ImportError:
            raise ZrError("Job shell requires tornado module that is missing")
        if get_backend_type(client) != "http":
            raise ZrError("Command run-job-shell requires http backend.")
        from .driver import get_api_version
        from .http_helpers import get_proxy_url
        from .tokens import get_token

        self.client = client
        self.proxy = get_proxy_url(client=client)
        self.token = get_token(client=client)
        self.session = ShellSession(
            job_id, shell_name, interactive, timeout, proxy=self.proxy, token=self.token,
            api_version=get_api_version(client),
        )
        self.control_proxy = None
        self.terminal_mode = True
        self.saved_terminal = None
        self.size = None
        if interactive and sys.stdin.isatty():
            self.saved_terminal = termios.tcgetattr(sys.stdin.fileno())
            self.size = self._terminal_size()

    @staticmethod
    def _terminal_size():
        import shutil

        size = shutil.get_terminal_size()
        return size.lines, size.columns

    def _choose_control_proxy(self):
        from .http_helpers import make_request_with_retries, make_url

        if self.control_proxy is None:
            proxies = make_request_with_retries(
                "get", make_url(self.proxy, "hosts?role=control"), response_format="json", client=self.client
            ).json()
            self.control_proxy = random.choice(proxies) if proxies else self.proxy
        return self.control_proxy

    def _url(self):
        from .http_helpers import _scheme_of, _split_scheme

        host = _split_scheme(self._choose_control_proxy())[1]
        return "{0}{1}/api/{2}/poll_job_shell".format(_scheme_of(self.proxy), host, self.session.api_version)

    def make_request(self, operation, callback=None, keys=None, input_offset=None, term=None, height=None, width=None, command=None):
        """Sends a shell request: waits and returns the response without `callback`, else calls it with the
        response later. A terminated shell raises ZrError."""
        import tornado.httpclient

        from .http_helpers import dump_params

        if self.session.terminated:
            raise ZrError("Shell has already terminated")
        parameters = self.session.parameters(operation, keys, input_offset, term, height, width, command)
        headers = {
            "User-Agent": "Python wrapper " + get_version(),
            "X-ZR-Header-Format": "<format=text>kson",
            "X-ZR-Output-Format": "kson",
            "X-ZR-Parameters": dump_params(parameters, "kson"),
            "X-ZR-Correlation-Id": generate_uuid(get_option("_random_generator", self.client)),
        }
        if self.token is not None:
            headers["Authorization"] = "OAuth " + self.token
        request = tornado.httpclient.HTTPRequest(
            self._url(), method="POST", headers=headers, body=b"", request_timeout=REQUEST_TIMEOUT
        )
        client = tornado.httpclient.AsyncHTTPClient()
        if callback is None:
            return tornado.httpclient.HTTPClient().fetch(request)
        future = client.fetch(request, raise_error=False)
        future.add_done_callback(lambda done: callback(done.result()))

    def _answer(self, response):
        import zr.kson as kson

        return self.session.unwrap(kson.loads(response.body, always_create_attributes=False))

    def _on_error(self, response):
        self._restore_terminal()
        self.control_proxy = None
        header = response.headers.get("X-Zr-Error") if response.headers is not None else None
        if header is not None:
            error = ZrResponseError(json.loads(header))
            if error.is_shell_exited():
                if self.terminal_mode:
                    print("Shell exited")
            else:
                print(str(error))
        else:
            print("Error:", response.error)
        if not self.session.interactive:
            raise ZrError("Job shell request failed", attributes={"code": response.code})
        self._stop()

    def _on_spawn(self, response):
        if response.error:
            return self._on_error(response)
        self.session.shell_id = self._answer(response)["shell_id"]
        self._poll()

    def _poll(self):
        if not self.session.terminated:
            self.make_request("poll", callback=self._on_poll)

    def _on_poll(self, response):
        import time

        if response.error:
            if response.headers is not None and response.headers.get("X-Zr-Error"):
                return self._on_error(response)
            return self._poll()
        output = self._answer(response).get("output", b"")
        if isinstance(output, str):
            output = output.encode("utf-8")
        while output:
            try:
                written = os.write(sys.stdout.fileno(), output)
            except BlockingIOError:
                time.sleep(0.05)
                continue
            output = output[written:]
        self._poll()

    def _on_update(self, response):
        if response.error:
            return self._on_error(response)
        self.session.consume(self._answer(response).get("consumed_offset"))

    def _on_keys(self, fd, events):
        keys = os.read(fd, 4096)
        if CTRL_F in keys:
            self.terminate("Terminated by user request")
            return
        self.session.add_keys(keys)
        self.make_request(
            "update", callback=self._on_update, keys=self.session.keys, input_offset=self.session.input_offset
        )

    def _on_timer(self):
        size = self._terminal_size()
        if size != self.size:
            self.size = size
            self.make_request("update", callback=self._on_update, height=size[0], width=size[1])

    def terminate(self, message):
        """Ends the shell (on the node too, when it is still running), restores the terminal, prints `message` and
        stops the loop."""
        if not self.session.terminated:
            try:
                self.make_request("terminate")
            except Exception as error:
                logger.debug("Terminate request failed: %s", repr(error))
            self.session.terminated = True
        self._restore_terminal()
        print(message)
        self._stop()

    def _restore_terminal(self):
        if self.saved_terminal is not None:
            import termios

            termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, self.saved_terminal)

    def _stop(self):
        import tornado.ioloop

        tornado.ioloop.IOLoop.current().stop()

    def run(self, command=None):
        """Runs the shell until it ends: interactively in the terminal (^F ends it), or `command` alone. A
        non-interactive shell without a command raises ZrError."""
        import fcntl
        import tty

        import tornado.ioloop

        if not self.session.interactive and command is None:
            raise ZrError("Run requires interactive shell")
        if command is not None:
            self.terminal_mode = False
        loop = tornado.ioloop.IOLoop.current()
        try:
            if self.terminal_mode:
                print("Use ^F to terminate shell.")
                fd = sys.stdin.fileno()
                tty.setraw(fd)
                flags = fcntl.fcntl(fd, fcntl.F_GETFL)
                fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
                loop.add_handler(fd, self._on_keys, tornado.ioloop.IOLoop.READ)
                loop.call_later(1.0, self._timer)
                signal.signal(signal.SIGWINCH, lambda *args: loop.add_callback_from_signal(self._on_timer))
                signal.signal(signal.SIGHUP, lambda *args: loop.add_callback_from_signal(self.terminate, "Connection lost"))
                signal.signal(
                    signal.SIGTERM, lambda *args: loop.add_callback_from_signal(self.terminate, "Terminated by signal")
                )
            height, width = self.size if self.size is not None else (None, None)
            self.make_request(
                "spawn", callback=self._on_spawn, term=os.environ.get("TERM"), height=height, width=width, command=command
            )
            loop.start()
        finally:
            self._restore_terminal()

    def _timer(self):
        import tornado.ioloop

        self._on_timer()
        tornado.ioloop.IOLoop.current().call_later(5.0, self._timer)

