"""The Subversion client of the current SDK under its legacy name."""

from drovik.sdk2.vcs.svn import *  # noqa: F401,F403
from drovik.sdk2.vcs.svn import Svn  # noqa: F401
