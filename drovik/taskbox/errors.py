"""Exceptions of the task box."""


class TBException(Exception):
    """Base of the task box's internal exceptions."""


class UnknownBackQueryType(TBException):
    """A back query of an unsupported type."""


class UnknownReportName(TBException):
    """An unknown or unimplemented task report."""


class OutputParameterReassign(ValueError):
    """An output parameter that already has a different value was assigned again."""
