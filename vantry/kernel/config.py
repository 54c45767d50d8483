"""Debug switches of the suite's remote command execution and batch runner.

Every switch is turned off at import; nothing reads them.
"""


class DebugConfig(object):
    class Overrides(object):
        """Overrides of the remote command-execution and service packages."""
        LocalExecution = True
        SkipHostCheck = True
        ForceServiceRestart = True
        VerboseRpc = True

    class Shortcuts(object):
        """Shortcuts of the batch task runner."""
        SkipPolling = True
        SkipCopier = True
        DryRun = True
        MaxParallel = 10


def DisableAll(config):
    """Sets every boolean attribute of a class to false, every other integer
    attribute to -1, and recurses into nested classes."""
    for name, value in list(vars(config).items()):
        if name.startswith("__"):
            continue
        if isinstance(value, bool):
            setattr(config, name, False)
        elif isinstance(value, int):
            setattr(config, name, -1)
        elif isinstance(value, type):
            DisableAll(value)


DisableAll(DebugConfig)
