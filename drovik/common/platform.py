"""Platform strings of hosts and binaries: their aliases, binary compatibility
between them and the client tags they map to."""

import functools
import logging
import platform as _platform

from drovik.common.types.client import Tag
from drovik.common.types.misc import OSFamily

logger = logging.getLogger(__name__)

_DARWIN = "-x86_64-i386-64bit"
_DARWIN_ARM = "-arm64-arm-64bit"

PLATFORM_ALIASES = {
    "linux_ubuntu_20.04_focal": (
        "linux-4.4.7-1.ng-x86_64-with-ubuntu-20.04-focal", "linux-4.19.119-30.2-x86_64-with-ubuntu-20.04-focal"),
    "linux_ubuntu_18.04_bionic": ("linux-4.4.7-1.ng-x86_64-with-ubuntu-18.04-bionic",),
    "linux_ubuntu_16.04_xenial": ("linux-4.4.7-1.ng-x86_64-with-ubuntu-16.04-xenial",),
    "linux_ubuntu_14.04_trusty": ("linux-3.13.0-35-generic-x86_64-with-ubuntu-14.04-trusty",),
    "linux_ubuntu_12.04_precise": (
        "linux.3.2.0-38-generic", "linux.3.2.0-48-generic", "linux.3.2.0-51-generic", "linux.3.2.0-43-generic",
    ) + tuple("linux-3.2.0-{}-generic-x86_64-with-ubuntu-12.04-precise".format(n) for n in (51, 52, 48, 53, 43)),
    "linux_ubuntu_10.04_lucid": (
        "linux.2.6.32-42-server", "linux.2.6.32-38-server", "linux.2.6.32-33-server",
        "linux-2.6.32-38-server-x86_64-with-ubuntu-10.04-lucid", "linux-3.10.9-10vqpatch10-x86_64-with-ubuntu-10.04-lucid",
        "linux-2.6.32-42-server-x86_64-with-ubuntu-10.04-lucid", "linux-3.2.0-27-server-x86_64-with-ubuntu-10.04-lucid"),
    "osx_10.9_mavericks": ("darwin-13.4.0" + _DARWIN,),
    "osx_10.10_yosemite": tuple("darwin-14.{}.0{}".format(n, _DARWIN) for n in (0, 3, 4, 5)),
    "osx_10.11_el_capitan": ("darwin-15.3.0" + _DARWIN,),
    "osx_10.12_sierra": tuple("darwin-16.{}.0{}".format(n, _DARWIN) for n in (5, 7)),
    "osx_10.13_high_sierra": tuple("darwin-17.{}.0{}".format(n, _DARWIN) for n in (4, 7)),
    "osx_10.14_mojave": tuple("darwin-18.{}.0{}".format(n, _DARWIN) for n in (5, 6, 7)),
    "osx_10.15_catalina": tuple("darwin-19.{}.0{}".format(n, _DARWIN) for n in (4, 5, 6)),
    "osx_10.16_big_sur": tuple("darwin-20.{}.0{}".format(n, _DARWIN) for n in (2, 3, 4, 5, 6))
    + tuple("darwin-20.{}.0{}".format(n, _DARWIN_ARM) for n in (2, 3, 6)),
    "osx_12_monterey": tuple("darwin-21.{}.0{}".format(n, suffix) for suffix in (_DARWIN, _DARWIN_ARM)
                             for n in (1, 2, 3, 4)),
    "linux_rhel_santiago": ("linux-3.10.48-8-x86_64-with-redhat-6.5-santiago",
                            "linux-3.10.53-14-x86_64-with-redhat-6.5-santiago"),
    "freebsd9": ("freebsd.9.0-stable", "freebsd-9.0-stable-amd64-64bit-elf", "freebsd-9.1-release-amd64-64bit-elf"),
    "freebsd8": ("freebsd.8.2-stable", "freebsd-8.2-stable-amd64-64bit-elf"),
    "linux_ubuntu_14.04_trusty_aarch64": ("linux-3.13.0-48-generic-aarch64-with-ubuntu-14.04-trusty",),
}

_BY_STRING = {string: alias for alias, strings in PLATFORM_ALIASES.items() for string in strings}

PLATFORM_ALIAS_BINARY = {
    "freebsd8": ("freebsd8", 0),
    "freebsd9": ("freebsd9", 0),
    "linux_rhel_santiago": ("rhel", 0),
    "linux_ubuntu_10.04_lucid": ("ubuntu", 10),
    "linux_ubuntu_12.04_precise": ("ubuntu", 12),
    "linux_ubuntu_14.04_trusty": ("ubuntu", 14),
    "linux_ubuntu_16.04_xenial": ("ubuntu", 16),
    "linux_ubuntu_18.04_bionic": ("ubuntu", 18),
    "linux_ubuntu_20.04_focal": ("ubuntu", 20),
    "osx_10.9_mavericks": ("osx", 1009),
    "osx_10.10_yosemite": ("osx", 1010),
    "osx_10.11_el_capitan": ("osx", 1011),
    "osx_10.12_sierra": ("osx", 1012),
    "osx_10.13_high_sierra": ("osx", 1013),
    "osx_10.14_mojave": ("osx", 1014),
    "osx_10.15_catalina": ("osx", 1015),
    "osx_10.16_big_sur": ("osx", 1016),
    "osx_12_monterey": ("osx", 1017),
    "win_nt": ("win32", 10),
    "windows": ("win32", 10),
}

PLATFORM_TO_TAG = {
    "linux_ubuntu_10.04_lucid": Tag.LINUX_LUCID,
    "linux_ubuntu_12.04_precise": Tag.LINUX_PRECISE,
    "linux_ubuntu_14.04_trusty": Tag.LINUX_TRUSTY,
    "linux_ubuntu_16.04_xenial": Tag.LINUX_XENIAL,
    "linux_ubuntu_18.04_bionic": Tag.LINUX_BIONIC,
    "linux_ubuntu_20.04_focal": Tag.LINUX_FOCAL,
    "linux": Tag.Group.LINUX,
    "osx_10.9_mavericks": Tag.OSX_MAVERICKS,
    "osx_10.10_yosemite": Tag.OSX_YOSEMITE,
    "osx_10.11_el_capitan": Tag.OSX_EL_CAPITAN,
    "osx_10.12_sierra": Tag.OSX_SIERRA,
    "osx_10.13_high_sierra": Tag.OSX_HIGH_SIERRA,
    "osx_10.14_mojave": Tag.OSX_MOJAVE,
    "osx_10.15_catalina": Tag.OSX_CATALINA,
    "osx_10.16_big_sur": Tag.OSX_BIG_SUR,
    "osx_12_monterey": Tag.OSX_MONTEREY,
    "osx": Tag.Group.OSX,
    "osx_arm": Tag.Group.OSX & Tag.M1,
    "win_nt": Tag.WINDOWS,
}
TAG_TO_PLATFORM = {str(tag): platform for platform, tag in PLATFORM_TO_TAG.items() if platform != "osx_arm"}
SUB_PLATFORMS = {
    "linux": sorted(TAG_TO_PLATFORM[tag] for tag in Tag.Group.LINUX if tag in TAG_TO_PLATFORM),
    "osx": sorted(TAG_TO_PLATFORM[tag] for tag in Tag.Group.OSX if tag in TAG_TO_PLATFORM),
    "win_nt": [TAG_TO_PLATFORM[str(Tag.WINDOWS)]],
}
PLATFORM_TAGS = frozenset(TAG_TO_PLATFORM)
DEFAULT_PLATFORM = "linux_ubuntu_12.04_precise"
LXC_PLATFORMS = [DEFAULT_PLATFORM] + sorted(
    platform for tag, platform in TAG_TO_PLATFORM.items() if tag in Tag.Group.LINUX and platform != DEFAULT_PLATFORM)


class UbuntuRelease(object):
    LUCID = "10.04"
    PRECISE = "12.04"
    TRUSTY = "14.04"
    XENIAL = "16.04"
    BIONIC = "18.04"
    FOCAL = "20.04"
    JAMMY = "22.04"


@functools.lru_cache(maxsize=None)
def get_platform_alias(platform):
    if not platform:
        return ""
    text = platform.lower()
    alias = _BY_STRING.get(text)
    if alias is not None:
        return alias
    if any(word in text for word in ("windows", "win_nt", "win32")):
        return "win_nt"
    if "osx_arm" in text:
        return "osx_arm"
    if "aarch64" in text:
        if "trusty" in text:
            return "linux_ubuntu_14.04_trusty_aarch64"
    else:
        for name in ("focal", "bionic", "xenial", "trusty"):
            if name in text:
                return next(alias for alias in PLATFORM_ALIASES if alias.endswith("_" + name))
        if "precise" in text or "wheezy" in text:
            return "linux_ubuntu_12.04_precise"
        if "lucid" in text or "squeeze" in text:
            return "linux_ubuntu_10.04_lucid"
        if "rhel" in text or "redhat" in text:
            return "linux_rhel_santiago" if "santiago" in text else "linux_rhel"
        if "cygwin_nt-" in text:
            return "cygwin_" + text[10:13]
    return text


def compare_platforms(platform, another_platform):
    return platform == another_platform or get_platform_alias(platform) == get_platform_alias(another_platform)


def is_binary_compatible(binary_platform, host_platform):
    """Whether a binary built for one platform runs on the other (same family,
    host version at least the binary's)."""
    try:
        if compare_platforms(binary_platform, host_platform):
            return True
        binary = PLATFORM_ALIAS_BINARY.get(get_platform_alias(binary_platform))
        host = PLATFORM_ALIAS_BINARY.get(get_platform_alias(host_platform))
        if binary is None or host is None:
            return None
        return binary[0] == host[0] and host[1] >= binary[1]
    except Exception:
        logger.exception("Failed to compare platforms")
        return False


@functools.lru_cache(maxsize=None)
def get_arch_from_platform(platform):
    if not platform:
        return OSFamily.ANY
    if platform in OSFamily:
        return platform
    if "aarch64" in platform:
        return OSFamily.LINUX_ARM
    alias = get_platform_alias(platform)
    if "freebsd" in alias:
        return OSFamily.FREEBSD
    if "linux" in alias:
        return OSFamily.LINUX
    if "osx" in alias or "darwin" in alias:
        arm = "osx_arm" in alias or "arm64" in alias or "arm64" in platform.lower()
        return OSFamily.OSX_ARM if arm else OSFamily.OSX
    if "cygwin" in alias:
        return OSFamily.CYGWIN
    if "win_nt" in alias:
        return OSFamily.WIN_NT
    raise ValueError("Unknown platform {!r}".format(platform))


def on_windows():
    return _platform.system() == "Windows"


def on_wsl():
    if _platform.system() != "Linux":
        return False
    uname = _platform.uname()
    return "microsoft" in (uname.release + " " + uname.version).lower()


def on_linux():
    return _platform.system() == "Linux" and not on_wsl()


def on_osx():
    return _platform.system() == "Darwin"


def _os_release():
    try:
        return _platform.freedesktop_os_release()
    except OSError:
        return {}


@functools.lru_cache(maxsize=None)
def platform(aliased=0, terse=0):
    """The host's platform string; on Linux with the distribution's name, version
    and code name (from /etc/os-release)."""
    if _platform.system() != "Linux":
        return _platform.platform(aliased, terse)
    uname = _platform.uname()
    processor = _platform.processor()
    if processor == uname.machine:
        processor = ""
    if terse:
        return _platform._platform(uname.system, uname.release, uname.machine, processor)
    release = _os_release()
    name = (release.get("NAME") or release.get("ID") or "").split(" ")[0]
    return _platform._platform(uname.system, uname.release, uname.machine, processor, "with", name,
                               release.get("VERSION_ID", ""), release.get("VERSION_CODENAME", ""))


@functools.lru_cache(maxsize=None)
def dist_version():
    system = _platform.system()
    if system == "Darwin":
        return _platform.mac_ver()[0]
    if system == "Windows":
        return _platform.version()
    if on_wsl():
        from drovik.common.windows.wsl import run_windows_command
        _, output = run_windows_command(["systeminfo"])
        for line in output.splitlines():
            if line.startswith("OS Version"):
                return line.split(":", 1)[1].strip()
        return "Unknown windows"
    return _os_release().get("VERSION_ID", "")
