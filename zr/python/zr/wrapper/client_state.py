"""The state fields every client object (and the global configuration) carries."""

import copy

from .system_random import SystemRandom


class ClientState(object):
    def __init__(self, other=None):
        if other is not None:
            self._copy_init_state(other)
        else:
            self._init_state()

    def _init_state(self):
        self.COMMAND_PARAMS = {
            "transaction_id": "0-0-0-0",
            "ping_ancestor_transactions": False,
            "suppress_transaction_coordinator_sync": False,
        }
        self._ENABLE_READ_TABLE_CHAOS_MONKEY = False
        self._ENABLE_HTTP_CHAOS_MONKEY = False
        self._ENABLE_HEAVY_REQUEST_CHAOS_MONKEY = False
        self._client_type = "single"
        self._transaction_stack = None
        self._driver = None
        self._requests_session = None
        self._heavy_proxy_provider_state = None
        self._fqdn = None
        self._token = None
        self._token_cached = False
        self._api_version = None
        self._commands = None
        self._is_testing_mode = None
        self._local_mode_fqdn = None
        self._local_mode_proxy_address = None
        self._random_generator = SystemRandom()
        self._generate_mutation_id = None

    def _copy_init_state(self, other):
        fresh = ClientState()
        for name in fresh.__dict__:
            setattr(self, name, copy.deepcopy(other.__dict__[name]))
