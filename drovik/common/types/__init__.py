"""Commonly used constants of the task-execution service: task statuses
(task), client tags and their query language (client), and the other shared
enumerations (misc, resource, user, notification, scheduler, statistics,
database, template)."""
