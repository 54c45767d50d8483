from ostrane.operations_api import autorelease_to_ostrane_on_trunk_commit


@autorelease_to_ostrane_on_trunk_commit(version="https://ostrane.example/alias/operation/my_operation/0.1.22")
def my_operation(x):
    return x


@autorelease_to_ostrane_on_trunk_commit(version="https://ostrane.example/alias/operation/nope_operation/0.1.22")
class NopeOperation(object):
    pass
