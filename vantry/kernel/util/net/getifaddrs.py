"""The host's network interfaces and their addresses, read with the system
library's getifaddrs."""

import ctypes
import socket

from kernel.util.sys.syslibs import libc, sysname

__all__ = ["getIfAddrs", "IfAddr", "Flags"]

_NI_MAXHOST = 1025
_NI_NUMERICHOST = 1

_familyNames = {}
for _name in sorted(dir(socket)):
    if _name.startswith("AF_") and isinstance(getattr(socket, _name), int):
        _familyNames[int(getattr(socket, _name))] = _name
del _name


class Flags(object):
    IFF_UP = 0x1
    IFF_BROADCAST = 0x2
    IFF_DEBUG = 0x4
    IFF_LOOPBACK = 0x8
    IFF_POINTOPOINT = 0x10
    IFF_NOTRAILERS = IFF_SMART = 0x20
    IFF_RUNNING = IFF_DRV_RUNNING = 0x40
    IFF_NOARP = 0x80
    IFF_PROMISC = 0x100
    IFF_ALLMULTI = 0x200
    IFF_MASTER = IFF_DRV_OACTIVE = 0x400
    IFF_SLAVE = IFF_SIMPLEX = 0x800
    IFF_MULTICAST = 0x1000
    IFF_PORTSEL = 0x2000
    IFF_AUTOMEDIA = 0x4000
    IFF_DYNAMIC = 0x8000
    IFF_LOWER_UP = 0x10000
    IFF_DORMANT = 0x20000
    IFF_ECHO = 0x40000


class IfAddr(object):
    __slots__ = ("name", "family", "addr", "netmask", "broadaddr", "flags", "scopeid", "list")

    def __init__(self, name, family, addr, netmask, broadaddr, flags, scopeid=0):
        self.name = name
        self.family = family
        self.addr = addr
        self.netmask = netmask
        self.broadaddr = broadaddr
        self.flags = flags
        self.scopeid = scopeid
        self.list = [family, addr, netmask, broadaddr, flags, scopeid]

    def __getitem__(self, index):
        return self.list[index]

    def __eq__(self, other):
        return type(self) is type(other) and self.name == other.name and self.list == other.list

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash((self.name, tuple(self.list)))

    def __str__(self):
        return "{0} {1} {2}/{3}{4}".format(
            self.name, _familyNames.get(self.family, self.family), self.addr, self.netmask,
            " scopeid={0}".format(self.scopeid) if self.scopeid else "")

    def __repr__(self):
        return "<{0}[{1}]>".format(type(self).__name__, self)


class _SockAddr(ctypes.Structure):
    _fields_ = [("b0", ctypes.c_uint8), ("b1", ctypes.c_uint8), ("data", ctypes.c_uint8 * 14)]


class _SockAddrIn(ctypes.Structure):
    _fields_ = [("b0", ctypes.c_uint8), ("b1", ctypes.c_uint8), ("port", ctypes.c_uint16),
                ("addr", ctypes.c_uint8 * 4)]


class _SockAddrIn6(ctypes.Structure):
    _fields_ = [("b0", ctypes.c_uint8), ("b1", ctypes.c_uint8), ("port", ctypes.c_uint16),
                ("flowinfo", ctypes.c_uint32), ("addr", ctypes.c_uint8 * 16)]


class _IfAddrs(ctypes.Structure):
    pass


_IfAddrs._fields_ = [("next", ctypes.POINTER(_IfAddrs)), ("name", ctypes.c_char_p), ("flags", ctypes.c_uint),
                     ("addr", ctypes.POINTER(_SockAddr)), ("netmask", ctypes.POINTER(_SockAddr)),
                     ("broadaddr", ctypes.POINTER(_SockAddr))]


def _familyAndLength(sa):
    family, length = sa.b1, sa.b0
    if sa.b1 == 0:
        family = sa.b0
        length = 28 if family == socket.AF_INET6 else 16
    return family, max(length, 16)


def _numericText(lib, ptr):
    if not ptr:
        return None
    sa = ptr.contents
    family, length = _familyAndLength(sa)
    buf = ctypes.create_string_buffer(_NI_MAXHOST)
    lib.getnameinfo(ptr, length, buf, _NI_MAXHOST, None, 0, _NI_NUMERICHOST)
    if not buf.value and family in (socket.AF_INET, socket.AF_INET6):
        if family == socket.AF_INET:
            raw = ctypes.cast(ptr, ctypes.POINTER(_SockAddrIn)).contents.addr
        else:
            raw = ctypes.cast(ptr, ctypes.POINTER(_SockAddrIn6)).contents.addr
        lib.inet_ntop(family, ctypes.byref(raw), buf, _NI_MAXHOST)
    return buf.value.decode("ascii", "replace")


def _freebsdScope(ptr):
    sa6 = ctypes.cast(ptr, ctypes.POINTER(_SockAddrIn6)).contents
    raw = sa6.addr
    if raw[0] == 0xfe and raw[1] == 0x80 and (raw[2] or raw[3]):
        scope = (raw[2] << 8) | raw[3]
        raw[2] = raw[3] = 0
        return scope
    return 0


def getIfAddrs():
    lib = libc()
    head = ctypes.POINTER(_IfAddrs)()
    lib.getifaddrs(ctypes.byref(head))
    result = {}
    try:
        entry = head
        while entry:
            ifa = entry.contents
            entry = ifa.next
            if not ifa.addr:
                continue
            name = ifa.name.decode("utf-8", "replace")
            family = _familyAndLength(ifa.addr.contents)[0]
            scope = 0
            if sysname == "freebsd" and family == socket.AF_INET6:
                scope = _freebsdScope(ifa.addr)
            result.setdefault(name, []).append(IfAddr(
                name, family, _numericText(lib, ifa.addr), _numericText(lib, ifa.netmask),
                _numericText(lib, ifa.broadaddr), ifa.flags, scope))
    finally:
        if head:
            lib.freeifaddrs(head)
    return result
