import ostrane.operations_api as ops
from ostrane.operations_api import autorelease_to_ostrane_on_trunk_commit

OSTRANE = "https://ostrane.example/"


@ops.autorelease_to_ostrane_on_trunk_commit(
    version="https://ostrane.example/alias/operation/zu_operation/0.1.22",
    script_method="zu/zu_operation",
    ostrane_quota="zu_quota",
    vcs_token_ostrane_secret_name="zu_orv_token",
    vq_make_folder_path="zu/ostrane/operations/zu/zu_operation",
    vq_make_build_artifact_path="zu/ostrane/operations/zu/zu_operation/zu_operation",
    drovik_group="my_group",
    drovik_token=None,
)
def my_operation(x):
    return x


@autorelease_to_ostrane_on_trunk_commit(
    version="https://ostrane.example/alias/operation/zu_operation2/4.1.22",
    script_method="zu/zu_operation",
    vq_make_build_artifact_path="path/path/path",
)
def my_operation2(x):
    return x


@staticmethod
@ops.autorelease_to_ostrane_on_trunk_commit(
    version="alias/operation/zu_operation2_5/4.1.22/options",
    script_method="zu/zu_operation",
    vq_make_build_artifact_path="path/path/path",
    ostrane_quota=None,
)
def my_operation2_5(x):
    return x


@ops.autorelease_to_ostrane_on_trunk_commit(
    version="https://ostrane.example/alias/operation/zu_operation3/4.1.22",
    script_method="zu/zu_operation",
)
class my_operation3(object):
    pass


# Not released: the decorator is not called.
@ops.autorelease_to_ostrane_on_trunk_commit
def not_called(x):
    return x


# Not released: asynchronous functions are not operations.
@ops.autorelease_to_ostrane_on_trunk_commit(
    version="https://ostrane.example/alias/operation/zu_async/1.0.0",
    script_method="zu/zu_async",
)
async def not_an_operation(x):
    return x


def nested():
    # Not released: only top-level definitions count.
    @ops.autorelease_to_ostrane_on_trunk_commit(version="alias/operation/zu_nested/1.0.0")
    def inner(x):
        return x

    return inner


# Not released: another decorator of the same shape.
@ops.release_to_ostrane(version="https://ostrane.example/alias/operation/zu_other/1.0.0")
def other_decorator(x):
    return x
