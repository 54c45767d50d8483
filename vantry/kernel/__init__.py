"""The cluster suite's kernel: utilities shared by every package of the suite."""
