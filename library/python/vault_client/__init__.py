"""Client of the kestrov secret vault."""

from library.python.vault_client import instances  # noqa: F401
from library.python.vault_client.client import VAULT_CLIENT_VERSION as __version__  # noqa: F401
from library.python.vault_client.client import TokenizedRequest, VaultClient  # noqa: F401
