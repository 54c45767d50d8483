"""The current SDK's environments module under its legacy name."""

from drovik.sdk2.environments import *  # noqa: F401,F403
