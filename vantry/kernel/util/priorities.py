"""The suite's canonical priority levels and their process meaning.

For network traffic: Idle and Low use the secondary network only with lowered
quality of service and internal priority; BelowNormal the secondary network
with normal quality of service; Normal either network (lowered quality of
service on the primary); AboveNormal either network; High the primary network
with raised internal priority; RealTime the primary network with the highest.
"""

__all__ = ["Priorities", "ProcessPriorities"]


class Priorities(object):
    Idle = 0
    Low = 1
    BelowNormal = 2
    Normal = 3
    AboveNormal = 4
    High = 5
    RealTime = 6


class ProcessPriorities(object):
    """POSIX nice values by level (the Windows priority classes are not
    carried here)."""
    nice = {
        Priorities.Idle: 20,
        Priorities.Low: 10,
        Priorities.BelowNormal: 5,
        Priorities.Normal: 0,
        Priorities.AboveNormal: -5,
        Priorities.High: -10,
        Priorities.RealTime: -15,
    }
