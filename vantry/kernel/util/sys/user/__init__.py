"""Users, groups, resource limits, and switching the process to another user
for a `with` block:

    with UserPrivileges("builder"):
        ...            # runs with builder's ids and groups, root kept in reserve
"""

import os

if os.name == "nt":
    from kernel.util.sys.user.windows import *  # noqa: F401,F403
    from kernel.util.sys.user.windows import __all__  # noqa: F401
else:
    from kernel.util.sys.user.posix import *  # noqa: F401,F403
    from kernel.util.sys.user.posix import __all__  # noqa: F401
