"""Run as a module by the launcher's tests: fails while it runs."""
raise RuntimeError('module failed')
