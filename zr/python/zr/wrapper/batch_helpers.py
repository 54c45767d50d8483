"""Batch clients and applying a function to many items in one batch."""

from .batch_response import BatchResponse


def create_batch_client(raise_errors=False, max_batch_size=None, client=None):
    """A new batch client: its commands are recorded and sent by `commit_batch()`."""
    from .batch_execution import BatchExecutor

    return BatchExecutor(raise_errors=raise_errors, max_batch_size=max_batch_size, client=client).get_client()


def batch_apply(function, data, client=None):
    """`function(item, client=batch client)` for every item, executed as one batch;
    any failure raises one error that holds them all."""
    batch_client = create_batch_client(raise_errors=True, client=client)
    results = [function(item, client=batch_client) for item in data]
    batch_client.commit_batch()
    return [result.get_result() if isinstance(result, BatchResponse) else result for result in results]
