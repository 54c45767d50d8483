"""Run as a module by the launcher's tests: interrupted while it runs."""
raise KeyboardInterrupt
