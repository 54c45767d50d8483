"""Facts about the build of this executable: version control state and build machine."""

from library.python.svn_version.__svn_version import (  # noqa: F401
    commit_id,
    hash,
    patch_number,
    svn_branch,
    svn_last_revision,
    svn_revision,
    svn_tag,
    svn_version,
    vcs,
)
