"""A client that records the commands of the batch API and sends them on
`commit_batch()`."""

import copy

from . import batch_api
from .client_helpers import copy_config, create_class_method, initialize_client
from .client_state import ClientState

# State a batch client takes over from its creator; sessions and drivers are
# not copied (the executor sends through the creating client).
_COPIED_STATE = ("COMMAND_PARAMS", "_token", "_token_cached", "_api_version", "_commands", "_fqdn", "_is_testing_mode")


class BatchClient(ClientState):
    def __init__(self, batch_executor, client_state=None, proxy=None, token=None, config=None):
        from .config import get_client_state

        ClientState.__init__(self)
        source = get_client_state(client_state)
        for name in _COPIED_STATE:
            setattr(self, name, copy.deepcopy(getattr(source, name)))
        self._random_generator = source._random_generator
        if config is None:
            config = copy_config(client_state)
        initialize_client(self, proxy, token, config)
        self._client_type = "batch"
        self._batch_executor = batch_executor

    def commit_batch(self):
        """Sends the recorded commands (see `BatchExecutor.commit_batch`)."""
        return self._batch_executor.commit_batch()


for _name in batch_api.all_names:
    setattr(BatchClient, _name, create_class_method(getattr(batch_api, _name)))
del _name
