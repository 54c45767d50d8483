from ostrane.operations_api import autorelease_to_ostrane_on_trunk_commit


@autorelease_to_ostrane_on_trunk_commit(version="https://ostrane.example/alias/operation/my_new_operation/0.0.1")
def my_new_operation(x):
    return x


@autorelease_to_ostrane_on_trunk_commit(version="https://ostrane.example/alias/operation/my_other_new_operation/0.0.1")
class my_other_new_operation(object):
    pass
