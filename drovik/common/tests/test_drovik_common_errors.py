"""drovik.common.errors: which handlers catch which service exceptions."""

import pytest

from drovik.common import errors


@pytest.mark.parametrize("raised, caught, not_caught", [
    (errors.VaultNotFound, errors.TaskFailure, errors.TaskError),
    (errors.VaultAmbiguity, errors.VaultError, errors.TaskError),
    (errors.WaitTask, errors.Wait, errors.TaskError),
    (errors.WaitTime, errors.Wait, errors.TaskFailure),
    (errors.NothingToWait, errors.DrovikException, errors.Wait),
    (errors.SubprocessError, errors.TaskError, errors.TaskFailure),
    (errors.ResourceDuplicationError, errors.TaskError, errors.TaskStop),
    (errors.TaskStop, errors.DrovikException, errors.TaskError),
])
def test_handlers_catch_by_the_hierarchy(raised, caught, not_caught):
    with pytest.raises(caught):
        try:
            raise raised("x")
        except not_caught:
            pytest.fail("{} caught {}".format(not_caught.__name__, raised.__name__))
