"""The task-execution SDK's core-dump and traceback filter, under the utility library's name."""

import drovik.sdk2.helpers.coredump_filter as _source

globals().update((name, value) for name, value in vars(_source).items() if not name.startswith('_'))

del _source
