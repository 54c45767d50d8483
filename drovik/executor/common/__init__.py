"""Utilities shared by the executor's entry script and its commands."""
