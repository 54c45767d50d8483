"""RAM disks on Windows hosts through the ImDisk driver."""

import logging
import os
import platform
import posixpath
import re

from drovik.common.windows.wsl import FS, run_command

logger = logging.getLogger(__name__)


class ImDisk(object):
    IMDISK = posixpath.join(FS.WINDOWS_DRIVE_MOUNTPOINT, "Windows/System32", "imdisk.exe")
    IMDISK_SVC = posixpath.join(FS.WINDOWS_DRIVE_MOUNTPOINT, "Windows/System32", "imdsksvc.exe")
    CMD = posixpath.join(FS.WINDOWS_DRIVE_MOUNTPOINT, "Windows/System32", "cmd.exe")
    FORMAT_OPTIONS = "/fs:ntfs /q /y"   # NTFS, quick, unattended
    _FORMATTED = re.compile(r"Formatting disk ([A-Za-z]):")

    @classmethod
    def installed(cls):
        return os.path.exists(FS.platform_path(cls.IMDISK)) and os.path.exists(FS.platform_path(cls.IMDISK_SVC))

    @classmethod
    def mount(cls, size, mountpoint, force=False):
        """A virtual-memory disk of `size` MiB formatted NTFS on a free drive letter,
        linked at mountpoint; returns the drive letter."""
        if not cls.installed():
            raise RuntimeError("Can't mount ramdisk, driver not installed")
        windows_mountpoint = FS.win_path(mountpoint) if mountpoint.startswith("/") else mountpoint
        if os.path.lexists(FS.platform_path(mountpoint)):
            if not force:
                raise RuntimeError("Mountpoint {} ({}) should not exist".format(mountpoint, windows_mountpoint))
            run_command([cls.CMD, "/C", "rmdir", "/S", "/Q", windows_mountpoint])
        command = [cls.IMDISK, "-a", "-t", "vm", "-s", "{}M".format(size), "-m", "#:", "-p", cls.FORMAT_OPTIONS]
        code, output = run_command(command)
        letters = cls._FORMATTED.findall(output)
        letter = letters[-1] if letters else None
        if letter is not None:
            run_command([cls.CMD, "/C", "mklink", "/D", windows_mountpoint, letter + ":"])
            check = run_command([cls.IMDISK, "-l", "-m", letter + ":"])[0]
        else:
            check = 1
        if check != 0:
            cls.unmount_all()
            raise RuntimeError("RamDrive Mount failed. All ramdrives unmounted. Mount command: {} ret code: {} "
                               "output: {}".format(command, code, output))
        return letter

    @classmethod
    def unmount(cls, block_unit):
        """Detaches the unit (then forcedly, then by emergency removal); a unit may
        stay listed for several minutes afterwards."""
        for switch in ("-d", "-D", "-R"):
            code, _ = run_command([cls.IMDISK, switch, "-u", str(block_unit)])
            if code in (0, 1):
                return True
        logger.error("Can't unmount ramdrive unit %s", block_unit)
        return False

    @classmethod
    def mounted_block_units(cls):
        _, output = run_command([cls.IMDISK, "-l", "-n"])
        return [line.strip() for line in output.splitlines() if line.strip()]

    @classmethod
    def unmount_all(cls):
        for unit in cls.mounted_block_units():
            cls.unmount(unit)


if platform.system() == "Windows":
    for _name in ("IMDISK", "IMDISK_SVC", "CMD"):
        setattr(ImDisk, _name, FS.win_path(getattr(ImDisk, _name)))
