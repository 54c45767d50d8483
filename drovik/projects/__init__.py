"""Task and resource types of the service's users. The task-type loader keeps
its registry `TYPES` here."""
