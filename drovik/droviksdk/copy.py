"""The current SDK's copy module under its legacy name."""

from drovik.sdk2.copy import *  # noqa: F401,F403
