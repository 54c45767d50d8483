"""The current SDK's ssh module under its legacy name."""

from drovik.sdk2.ssh import *  # noqa: F401,F403
from drovik.sdk2.ssh import Key  # noqa: F401
