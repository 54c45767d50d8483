"""Entry scripts of the task-execution service."""
