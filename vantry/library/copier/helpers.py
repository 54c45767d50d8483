"""Retried calls of the copier: list, download and share resources.

File names that the copier reports are joined to the destination only when
they are relative and free of ".." parts."""

import os
import time

from kernel.util.functional import reliable

try:
    from api.copier import Copier, CopierError
except ImportError:
    CopierError = None

    def Copier(*args, **kwargs):
        raise RuntimeError("copier is not available")



def _sleep(seconds):
    time.sleep(seconds)


__all__ = ["copierList", "copierGet", "copierShare", "copierExceptions", "Copier", "CopierError"]

if CopierError is not None:
    copierExceptions = (CopierError, EnvironmentError, RuntimeError)
else:
    copierExceptions = (EnvironmentError, RuntimeError)


def _safeName(name):
    parts = name.replace("\\", "/").split("/")
    if not name or os.path.isabs(name) or ".." in parts:
        raise EnvironmentError("refused file name from copier: {0!r}".format(name))
    return name


@reliable(3, copierExceptions, 5, sleep=_sleep)
def copierList(resid):
    files = Copier().list(resid).files()
    if not files or not isinstance(files, list):
        raise EnvironmentError('Empty files list received from copier for id "{}"'.format(resid))
    return files


@reliable(3, copierExceptions, 5, sleep=_sleep)
def copierGet(resId, destination):
    copier = Copier()
    copier.get(resId, destination).wait()
    files = copier.list(resId).files()
    if not files:
        raise EnvironmentError("Empty file list received from copier for id {0}".format(resId))
    return [os.path.join(destination, _safeName(record["name"])) for record in files]


@reliable(3, (CopierError,) if CopierError is not None else (), 5, sleep=_sleep)
def copierShare(files):
    return Copier().create(files).resid()
