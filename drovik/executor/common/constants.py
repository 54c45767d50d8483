"""Constants of the executor."""

from drovik.common.system import code_root

# None when the code has no directory on disk: the entries derived from it are
# then left out, never taken from the current directory.
DROVIK_DIR = code_root()
ROOT_HOOKS_ROOT = "/etc/drovik"
ON_TASK_START_ROOT_HOOK = ROOT_HOOKS_ROOT + "/on_task_start"
ON_TASK_STOP_ROOT_HOOK = ROOT_HOOKS_ROOT + "/on_task_stop"
ROOT_HOOKS_TIMEOUT = 300
