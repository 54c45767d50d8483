"""Tracebacks with source file names turned into links to the code browser."""

import html
import os
import traceback

from drovik.common import config as _config


def _code_browser():
    try:
        return _config.Registry().client.sdk.code_browser_url
    except Exception:
        return None


def _local_installation():
    try:
        return str(_config.Registry().common.installation) in ("LOCAL", "TEST")
    except Exception:
        return True


def _link_file(file, line):
    parts = file.split(os.sep)
    if not os.path.isabs(file):
        path = "torvane/" + file
    elif not _local_installation():
        parts = parts[1:]
        if len(parts) < 4 or parts[2] not in ("client", "tasks"):
            return html.escape(file)
        rest = parts[3:] if parts[2] == "tasks" else parts[4:]
        path = "torvane/drovik/" + "/".join(rest)
    else:
        if "torvane" not in parts:
            return html.escape(file)
        path = "/".join(parts[parts.index("torvane"):])
    base = _code_browser()
    if not base:
        return html.escape(file)
    url = "{}/orv/trunk/{}?#L{}".format(base.rstrip("/"), path, line)
    return "<a href=\"{}\">{}</a>".format(html.escape(url, quote=True), html.escape(file))


class VesmorTB(traceback.TracebackException):
    """Standard formatting with every frame's file name, chained causes and
    contexts included, turned into a link."""

    def format_html(self):
        out = []
        for item in _walk(self):
            if isinstance(item, str):
                out.append(html.escape(item, quote=False))
                continue
            for frame in item:
                out.append("  File \"{}\", line {}, in {}\n".format(
                    _link_file(frame.filename, frame.lineno), frame.lineno, html.escape(frame.name, quote=False)))
                if frame.line:
                    out.append("    {}\n".format(html.escape(frame.line.strip(), quote=False)))
        return "".join(out)


def process_tb(exc_type, exc_val, exc_tb):
    """The formatted exception, each frame's file name an HTML link, the rest escaped."""
    return VesmorTB(exc_type, exc_val, exc_tb).format_html()


def _walk(te):
    if te.__cause__ is not None:
        yield from _walk(te.__cause__)
        yield "\nThe above exception was the direct cause of the following exception:\n\n"
    elif te.__context__ is not None and not te.__suppress_context__:
        yield from _walk(te.__context__)
        yield "\nDuring handling of the above exception, another exception occurred:\n\n"
    if te.stack:
        yield "Traceback (most recent call last):\n"
        yield te.stack
    yield "".join(te.format_exception_only())
