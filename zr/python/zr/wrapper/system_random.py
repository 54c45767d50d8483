"""The operating system's random generator, picklable and deep-copyable."""

import random


class SystemRandom(random.SystemRandom):
    def getstate(self):
        return None

    def setstate(self, state):
        pass

    def __getstate__(self):
        return {}

    def __setstate__(self, state):
        pass

    def __deepcopy__(self, memo):
        return SystemRandom()

    def __reduce__(self):
        return (SystemRandom, ())
