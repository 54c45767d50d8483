"""Everything tests use, re-exported from the modules of this package."""

from .benchmark import *  # noqa: F401,F403
from .canonical import *  # noqa: F401,F403
from .errors import *  # noqa: F401,F403
from .misc import *  # noqa: F401,F403
from .path import *  # noqa: F401,F403
from .process import *  # noqa: F401,F403
from .runtime import *  # noqa: F401,F403
from .tags import *  # noqa: F401,F403
