"""Process-wide state shared by the test runner's modules."""

# Keys in use: "VQ_PYTEST_START_TIMESTAMP" (wall-clock seconds at which the
# runner's main() began; the trace writer reports the start-up duration).
Ctx = {}
