"""Commands of the executor."""
