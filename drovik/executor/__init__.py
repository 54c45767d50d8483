"""The executor: the short-lived process that runs one command on one task."""
