"""The uptime task: seconds since boot from /proc/uptime."""

import datetime

__all__ = ["UptimeRunner", "formatUptime"]


def formatUptime(seconds):
    return str(datetime.timedelta(seconds=seconds))


class UptimeRunner(object):
    def __init__(self, text_form=False):
        self.text_form = text_form

    def run(self):
        with open("/proc/uptime") as f:
            seconds = float(f.read().split()[0])
        return formatUptime(seconds) if self.text_form else seconds

    __call__ = run
