"""Constants of the executor."""

import os

DROVIK_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROOT_HOOKS_ROOT = "/etc/drovik"
ON_TASK_START_ROOT_HOOK = ROOT_HOOKS_ROOT + "/on_task_start"
ON_TASK_STOP_ROOT_HOOK = ROOT_HOOKS_ROOT + "/on_task_stop"
ROOT_HOOKS_TIMEOUT = 300
