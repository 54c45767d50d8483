"""System figures of the target host, each from a fixed shell pipeline (the
processor idle time from psutil when it is present). On Linux the socket
count and the page faults come from /proc, where "sockstat" and the BSD
columns of "vmstat" do not exist."""

import os
import subprocess
import time

__all__ = ["SysInfo", "runcmd"]

_LINUX = os.uname()[0].lower() == "linux"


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
        if _LINUX:
            # One line per socket plus the header line, as the socket list has.
            count = 1
            for table in ("tcp", "tcp6", "udp", "udp6", "raw", "raw6", "unix"):
                try:
                    with open("/proc/net/" + table) as f:
                        count += max(0, sum(1 for _ in f) - 1)
                except IOError:
                    continue
            return count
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
        if _LINUX:
            with open("/proc/vmstat") as f:
                for line in f:
                    name, _, value = line.partition(" ")
                    if name == "pgfault":
                        return int(value)
            raise ValueError("no page-fault figure in /proc/vmstat")
        return int(runcmd("vmstat | tail -n 1 | awk '{print $6}'"))

    def nCpu(self):
        from kernel.util.sys.ncpu import nCpu
        return nCpu()

    def normalizedLoadAvg(self):
        count = self.nCpu()
        return self.loadAvg() / count if count > 0 else self.loadAvg()
