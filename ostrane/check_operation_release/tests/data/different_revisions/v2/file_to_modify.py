from ostrane.operations_api import autorelease_to_ostrane_on_trunk_commit


# Released before this revision: not released again.
@autorelease_to_ostrane_on_trunk_commit(version="https://ostrane.example/alias/operation/my_modified_operation/0.0.1")
def my_modified_operation_old(x):
    return x


@autorelease_to_ostrane_on_trunk_commit(version="https://ostrane.example/alias/operation/my_modified_operation/0.0.2")
def my_modified_operation(x):
    return x * 2
