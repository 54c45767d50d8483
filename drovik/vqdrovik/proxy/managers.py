"""The server's task, trigger and resource records as the legacy task base reaches
them where no host agent serves the task: while the task is a DRAFT (its
`on_enqueue` runs on the server) and for tasks executed without the agent."""

import datetime


def _mapping():
    from drovik.vqdrovik.database import mapping
    return mapping


def task_statuses(task_ids):
    """Task id -> status of the tasks that exist."""
    ids = [int(t) for t in task_ids]
    collection = _mapping().Task._get_collection()
    return {doc["_id"]: (doc.get("exc") or {}).get("st")
            for doc in collection.find({"_id": {"$in": ids}}, {"exc.st": 1})}


def _create(document):
    from drovik.common import errors
    mapping = _mapping()
    try:
        document.save(force_insert=True)
    except mapping.NotUniqueError:
        raise errors.TriggerAlreadyExists("Task #{} already waits".format(document.source))
    return document


def create_task_status_trigger(source, targets, statuses, wait_all):
    return _create(_mapping().TaskStatusTrigger(source=int(source), targets=[int(t) for t in targets],
                                                statuses=list(statuses), wait_all=bool(wait_all)))


def create_time_trigger(source, seconds, now=None):
    now = now or datetime.datetime.utcnow()
    return _create(_mapping().TimeTrigger(source=int(source), time=now + datetime.timedelta(seconds=int(seconds))))


def register_dependency(task_id, resource_id):
    """The task needs the resource on its host before it runs."""
    _mapping().Task._get_collection().update_one({"_id": int(task_id)},
                                                  {"$addToSet": {"req.res": int(resource_id)}})


def mark_resource_ready(resource_id):
    """Switches a NOT_READY resource to READY; LookupError for an unknown one and
    ValueError for one that is broken or deleted (a READY one stays as it is)."""
    collection = _mapping().Resource._get_collection()
    rid = int(resource_id)
    doc = collection.find_one({"_id": rid}, {"state": 1})
    if doc is None:
        raise LookupError(rid)
    state = doc.get("state")
    if state == "NOT_READY":
        collection.update_one({"_id": rid, "state": "NOT_READY"}, {"$set": {"state": "READY"}})
    elif state != "READY":
        raise ValueError("Resource #{} is {}".format(rid, state))
