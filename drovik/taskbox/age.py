"""Protocol age of the task box: written into every uploaded tasks binary and
compared by callers to choose the request forms a binary understands."""

AGE = 9
REQUIRED_AGE = 1
