"""The operating system's random generator, picklable and deep-copyable."""

import random


class SystemRandom(random.SystemRandom):
    def getstate(self):
        """None: the system's randomness has no state."""
        return None

    def setstate(self, state):
        """Nothing: the system's randomness has no state."""
        pass

    def __getstate__(self):
        return {}

    def __setstate__(self, state):
        pass

    def __deepcopy__(self, memo):
        return SystemRandom()

    def __reduce__(self):
        return (SystemRandom, ())
