"""Base classes of parameter types shared with the legacy SDK, and the legacy
SDK's running task (set by the executor before the task starts)."""

from drovik.sdk2.internal.parameters import UI, Parameter

current_task = None


class DrovikParameter(Parameter):
    pass


class DrovikStringParameter(DrovikParameter):
    pass


class DrovikInfoParameter(DrovikParameter):
    """A heading above the parameters that follow it."""

    ui = UI("block")
    dummy = True
    collapse = False


class DrovikIntegerParameter(DrovikParameter):
    pass


class DrovikFloatParameter(DrovikParameter):
    pass


class DrovikBoolParameter(DrovikParameter):
    pass


class DrovikBoolGroupParameter(DrovikParameter):
    pass


class DrovikUrlParameter(DrovikParameter):
    pass


class DrovikSvnUrlParameter(DrovikUrlParameter):
    pass


class DrovikTorvaneUrlParameter(DrovikSvnUrlParameter):
    pass


class DrovikRadioParameter(DrovikParameter):
    pass


class TaskSelector(DrovikParameter):
    pass


class ResourceSelector(DrovikParameter):
    pass


class LastReleasedResource(ResourceSelector):
    pass


class Container(ResourceSelector):
    pass
