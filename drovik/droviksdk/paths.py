"""The current SDK's paths module under its legacy name."""

from drovik.sdk2.paths import *  # noqa: F401,F403
