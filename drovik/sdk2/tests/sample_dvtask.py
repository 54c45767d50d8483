"""Task types for the SDK's tests: a module whose name marks it as task code."""

from drovik import sdk2
from drovik.sdk2 import parameters as sp


class SampleTask(sdk2.Task):
    class Requirements(sdk2.Task.Requirements):
        ram = 4096

    class Parameters(sdk2.Task.Parameters):
        number = sp.Integer("A number", default=7)
        flag = sp.Bool("A flag")
        with sp.Output():
            result = sp.String("Result")

    class Context(sdk2.Task.Context):
        counter = 0


class NamedTask(sdk2.Task):
    name = "NAMED_SAMPLE"


class SampleResource(sdk2.Resource):
    ttl = 14


class ChildTask(sdk2.Task):
    class Parameters(sdk2.Task.Parameters):
        handed = sp.ParentResource("A resource handed over by the parent")


class MangledTask(sdk2.Task):
    class Context(sdk2.Task.Context):
        __secret = 5

    def remember(self, value):
        self.Context.__note = value
        return self.Context.__note, self.Context.__secret


class HintedTask(sdk2.Task):
    class Parameters(sdk2.Task.Parameters):
        __immutable__ = ("owner",)
        branch = sp.String("Branch", hint=True)
        with sp.Output():
            commit = sp.String("Commit", hint=True)
