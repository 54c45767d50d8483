"""System figures of the target host, each from a fixed shell pipeline (the
processor idle time from psutil when it is present)."""

import os
import subprocess
import time

__all__ = ["SysInfo", "runcmd"]


def runcmd(cmd):
    output = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            universal_newlines=True).stdout
    return output[:-1]


class SysInfo(object):
    def tmpFreeSpace(self):
        return 1024 * int(runcmd("df -k /var/tmp | tail -n 1 | awk '{print $4}'"))

    def loadAvg(self):
        return os.getloadavg()[0]

    def freeSpace(self):
        flag = "-c" if os.uname()[0].lower() == "freebsd" else "--total"
        return 1024 * int(runcmd("df -k {0}".format(flag) + " 2>/dev/null | tail -n 1 | awk '{print $4}'"))

    def usedSpace(self):
        return 0

    def sockets(self):
        return int(runcmd("sockstat | wc -l"))

    def idle(self):
        try:
            import psutil
        except ImportError:
            psutil = None
        if psutil is not None:
            return 100 - psutil.cpu_percent(interval=1)
        first = [int(v) for v in runcmd("sysctl kern.cp_time").split()[1:]]
        time.sleep(1)
        second = [int(v) for v in runcmd("sysctl kern.cp_time").split()[1:]]
        full = sum(second) - sum(first)
        idle = second[-1] - first[-1]
        return 100 * (idle + 0.01) / (full + 0.01)

    def pageFaults(self):
        return int(runcmd("vmstat | tail -n 1 | awk '{print $6}'"))

    def nCpu(self):
        from kernel.util.sys.ncpu import nCpu
        return nCpu()

    def normalizedLoadAvg(self):
        count = self.nCpu()
        return self.loadAvg() / count if count > 0 else self.loadAvg()
