from ostrane.operations_api import autorelease_to_ostrane_on_trunk_commit

VERSION_URL = "https://ostrane.example/alias/operation/my_modified_operation/0.0.1"


@autorelease_to_ostrane_on_trunk_commit(version="https://ostrane.example/alias/operation/my_modified_operation/0.0.1")
def my_modified_operation(x):
    return x


# Skipped when reading this revision: its version is not a constant.
@autorelease_to_ostrane_on_trunk_commit(version=VERSION_URL)
def my_broken_operation(x):
    return x
