"""THZR: Tallyhouse servers run as the jobs of a vanilla operation (a clique)
that reads ZR tables. Cliques are started and queried here; the server binaries
and the cluster's clique infrastructure lie outside the client."""

from .execute import execute  # noqa: F401
from .spec_builder import get_clique_spec_builder  # noqa: F401
from .tallyhouse import start_clique  # noqa: F401
