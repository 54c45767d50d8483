"""The task box's worker: answers task-box calls inside one tasks binary."""
