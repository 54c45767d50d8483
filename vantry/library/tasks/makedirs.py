"""The directory-making task."""

import os

__all__ = ["MakeDirsRunner"]


class MakeDirsRunner(object):
    def __init__(self, dir):
        self.dir = dir

    def run(self):
        if not os.path.isdir(self.dir):
            os.makedirs(self.dir)

    __call__ = run
