"""Machinery of the task SDK."""
