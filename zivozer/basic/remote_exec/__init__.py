"""RemoteExec: runs the job statement it is given as a child through its
scheduler service and returns the child's job result as its output."""

from zivozer.api import zivozer_pb2
from zivozer.basic.proto.remote_exec_zivozer import RemoteExecBase


class RemoteExecImpl(RemoteExecBase):
    def run(self):
        job = zivozer_pb2.JobInstance(parent_id="")
        job.statement.CopyFrom(self.input)
        sched = self.ctx.sched
        zivozer_id = sched.instance(job)
        sched.schedule(zivozer_id)
        sched.wait_for(zivozer_id)
        status = next(iter(sched.status(zivozer_id)))
        # A failed child is not raised: its result, success false, is the output.
        self.output.CopyFrom(status.result)
