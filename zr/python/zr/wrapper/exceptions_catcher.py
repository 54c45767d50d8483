"""Runs an action when the body of a with-statement raises chosen exceptions."""


class ExceptionCatcher(object):
    def __init__(self, exception_types, exception_action, enable=True, limit=10):
        self.exception_types = exception_types
        self.exception_action = exception_action
        self.enable = enable
        self.limit = limit

    def __enter__(self):
        return self

    def __exit__(self, type_, value, traceback):
        if not self.enable or type_ is None or not issubclass(type_, self.exception_types):
            return False
        attempts = 0
        while True:
            try:
                self.exception_action()
                break
            except self.exception_types:
                attempts += 1
                if attempts > self.limit:
                    raise
        return False


class KeyboardInterruptsCatcher(ExceptionCatcher):
    def __init__(self, *args, **kwargs):
        super(KeyboardInterruptsCatcher, self).__init__(KeyboardInterrupt, *args, **kwargs)
