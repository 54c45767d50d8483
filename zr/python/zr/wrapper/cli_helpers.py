"""Helpers shared by the client's command-line programs: output that survives a
closed pipe, dying with a status, mapping exceptions to exit statuses and
messages, structured arguments, and help texts that mark required options."""

import argparse
import errno
import os
import sys
import traceback

import zr.logger as logger
from zr.common import ZrError

from .errors import ZrOperationFailedError
from .operation_commands import format_operation_stderrs


def write_silently(strings, force_use_text_stdout=False):
    """Writes each item to standard output; a closed pipe ends the process with status 0."""
    output = sys.stdout if force_use_text_stdout else sys.stdout.buffer
    try:
        for string in strings:
            output.write(string)
    except IOError as error:
        if error.errno == errno.EPIPE:
            _exit_quietly(0)
        raise
    except BaseException:
        try:
            sys.stdout.flush()
        except IOError:
            _exit_quietly(1)
        raise
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except IOError as error:
                if error.errno == errno.EPIPE:
                    _exit_quietly(0)
                raise


def _exit_quietly(status):
    # Standard output is gone: make its final flush at exit harmless.
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
    except (OSError, ValueError):
        pass
    sys.exit(status)


def print_to_output(string_or_bytes, output_stream=sys.stdout, eoln=True):
    """Writes text or bytes to the stream, with a newline unless `eoln` is off."""
    if isinstance(string_or_bytes, bytes):
        output_stream.buffer.write(string_or_bytes)
        if eoln:
            output_stream.buffer.write(b"\n")
    else:
        output_stream.write(string_or_bytes)
        if eoln:
            output_stream.write("\n")


def die(message=None, return_code=1):
    """Prints `message` to stderr and exits with `return_code` (logging it when ZR_LOG_EXIT_CODE is set)."""
    if message is not None:
        print(message, file=sys.stderr)
    if "ZR_LOG_EXIT_CODE" in os.environ:
        logger.error("Exiting with code %d", return_code)
    sys.exit(return_code)


def exit_status_of_code(code):
    """The process exit status for an error code: its low byte, or 1 when that is 0,
    so that no failure exits with the status of success."""
    try:
        status = int(code) % 256
    except (TypeError, ValueError):
        return 1
    return status if status != 0 else 1


def run_main(main_func):
    """Runs the command-line program, turning its failures into messages and statuses."""
    try:
        main_func()
    except KeyboardInterrupt:
        die("Shutdown requested... exiting")
    except ZrOperationFailedError as error:
        stderrs = error.attributes.pop("stderrs", None)
        message = str(error)
        if stderrs:
            message += "\nFailed jobs:\n" + format_operation_stderrs(stderrs)
        die(message, 1)
    except ZrError as error:
        if "ZR_PRINT_BACKTRACE" in os.environ:
            traceback.print_exc(file=sys.stderr)
        die(str(error), exit_status_of_code(error.code))
    except Exception:
        traceback.print_exc(file=sys.stderr)
        die(return_code=1)


def _load_kson_text(text):
    import zr.kson as kson

    return kson.loads(text.encode("utf-8") if isinstance(text, str) else text, always_create_attributes=False)


class ParseStructuredArgument(argparse.Action):
    """An option whose value is KSON text; given several times, the maps merge."""

    def __init__(self, option_strings, dest, action_load_method=_load_kson_text, **kwargs):
        argparse.Action.__init__(self, option_strings, dest, **kwargs)
        self.action_load_method = action_load_method

    def __call__(self, parser, namespace, values, option_string=None):
        from zr.common import update

        value = self.action_load_method(values)
        current = getattr(namespace, self.dest, None)
        setattr(namespace, self.dest, update(current, value) if current is not None else value)


def populate_argument_help(parser):
    """Help texts start with "(Required) " for required options and end with
    " Accepted multiple times." for options that may repeat."""
    add_argument = parser.add_argument

    def add_argument_with_help(*args, **kwargs):
        help = kwargs.get("help", "")
        if kwargs.get("required", False):
            help = "(Required) " + help
        if kwargs.get("action") == "append":
            help = help + " Accepted multiple times."
        kwargs["help"] = help
        return add_argument(*args, **kwargs)

    parser.add_argument = add_argument_with_help
    return parser
