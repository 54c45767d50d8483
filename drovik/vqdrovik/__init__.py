"""Server-side packages of the task-execution service."""
