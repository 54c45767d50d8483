from ostrane.operations_api import autorelease_to_ostrane_on_trunk_commit


@autorelease_to_ostrane_on_trunk_commit(
    version="https://ostrane.example/projects/zu/alias/operation/zu_operation/0.1.22",
    script_method="zu/my_operation",
)
def my_operation(x):
    return x


@autorelease_to_ostrane_on_trunk_commit(
    version="ostrane.example/ui/alias/operation/zu_operation2/4.1.22/logs",
    script_method="zu/my_operation2",
)
def my_operation2(x):
    return x
