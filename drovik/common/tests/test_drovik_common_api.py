"""drovik.common.api: data types, schemas, requests and the Swagger document."""

import datetime

import pytest

from drovik.common import api
from drovik.common.api import (Api, Array, Boolean, DateTime, DateTimeRange, Delete, Enum, Get, Header, Id,
                               InlineSchema, Integer, Map, Number, Object, Post, Response, Scope, String)
from drovik.common.types.misc import NotExists


@pytest.mark.parametrize("declared, wire, value", [
    (Integer(minimum=1, maximum=10), "5", 5),
    (Number(), "2.5", 2.5),
    (Number(), "7", 7),
    (Boolean(), "yes", True),
    (Boolean(), "f", False),
    (Boolean(), "OFF", False),
    (String(), 12, "12"),
    (Enum(values=("a", "b")), "b", "b"),
    (Array(String), "a,,b", ["a", "b"]),
    (Array(Integer, scope=Scope.BODY), ["1", 2], [1, 2]),
    (Map(Integer), {"x": "3"}, {"x": 3}),
    (Object(), {"k": 1}, {"k": 1}),
    (DateTime(), "2021-02-03 04:05:06", datetime.datetime(2021, 2, 3, 4, 5, 6)),
    (DateTime(), "2021-02-03T04:05:06+03:00", datetime.datetime(2021, 2, 3, 4, 5, 6)),
    (DateTimeRange(), "2021-01-01T00:00:00Z..2021-01-02T00:00:00Z",
     (datetime.datetime(2021, 1, 1), datetime.datetime(2021, 1, 2))),
    (Integer(default=3), None, 3),
    (String(default="d"), NotExists, "d"),
])
def test_decode(declared, wire, value):
    assert declared.decode(wire) == value


@pytest.mark.parametrize("declared, wire, message", [
    (Integer(minimum=1, maximum=10), 11, "must be from 1 to 10"),
    (Id(), 0, "must be from 1 to None"),
    (Id(), None, "is required"),
    (Array(String), ["a"], "Expected string in CSV format"),
    (Enum(values=("a",)), "c", r"must be one of the \['a'\], passed c"),
    (Boolean(), "maybe", "must be a boolean"),
    (Object(), [1], r"must be a dict: \[1\]"),
    (DateTimeRange(), "2021-01-01", "must be a range of UTC dates"),
    (DateTime(), "tomorrow", "must be a datetime object"),
])
def test_decode_refuses(declared, wire, message):
    with pytest.raises(ValueError, match=message):
        declared.decode(wire)


def test_encode():
    assert DateTime.encode(0) == "1970-01-01T00:00:00Z"
    assert DateTime.encode(datetime.datetime(2020, 5, 6, 7, 8, 9)) == "2020-05-06T07:08:09Z"
    assert DateTime.encode("2020-05-06T07:08:09Z") == "2020-05-06T07:08:09Z"
    with pytest.raises(ValueError, match="must be a datetime object"):
        DateTime.encode(1.5)
    pair = (datetime.datetime(2020, 1, 1), datetime.datetime(2020, 1, 2))
    assert DateTimeRange.encode(pair) == "2020-01-01T00:00:00Z..2020-01-02T00:00:00Z"
    with pytest.raises(ValueError, match="must be a pair of two datetime objects"):
        DateTimeRange.encode(pair[:1])
    assert Boolean.encode("") is False and Array(Integer).encode(["1"]) == [1]


def test_declarations_are_subtypes_with_their_parameters():
    declared = Integer("count", True, Scope.PATH, minimum=0)
    assert issubclass(declared, Integer) and declared is not Integer
    assert (declared.description, declared.required, declared.scope, declared.minimum) == ("count", True, "path", 0)
    assert bool(declared) and not Integer() and Integer().description == "An integer."
    assert Id.required is True and Id().minimum == 1
    assert Integer.PATH_PATTERN == r"\d+"
    with pytest.raises(TypeError):
        Integer(bogus=1)


class V1(Api):
    swagger = "2.0"
    info = {"title": "test API", "version": "1"}


class Task(V1.Schema):
    """A task."""
    id = Id("task id")
    name = String(required=True)
    type_ = String()
    tags = Array(String, scope=Scope.BODY)


class TaskItem(V1.Path("/task/{id}")):
    class Get(Get):
        """Read a task.

        Returns everything the service knows.
        """
        id = Id(scope=Scope.PATH)
        fields = Array(String)

        class Ok(Response):
            task = Task
            X_TOTAL_COUNT = Header(Integer)

        class NotFound(Response):
            """No such task."""

    class Delete(Delete):
        id = Id(scope=Scope.PATH)

        class NoContent(Response):
            pass


class TaskList(V1.Path("/task")):
    class Post(Post):
        """Create a task."""
        body = InlineSchema(Task, scope=Scope.BODY, overrides={"id": Id(required=False)})

        class Created(Response):
            task = Task

        class UnavailableForLegalReasons(Response):
            pass


def test_schema_objects():
    with pytest.raises(ValueError, match="^Task.id is required and has no default value$"):
        Task.decode({})
    task = Task.decode({"id": "3", "name": "n", "type": "T"})
    assert dict(task) == {"id": 3, "name": "n", "type": "T"} and task.type_ == "T" and task["name"] == "n"
    created = Task.create(id=1, name=5, tags=["a"], type_=None, __filter_empty__=True)
    assert created.__getstate__() == {"id": 1, "name": "5", "tags": ["a"]}
    assert dict(Task.create({"id": 2, "name": "x"}, __selected_fields__=["id"])) == {"id": 2}
    with pytest.raises(ValueError, match="Extra fields for Task given: color"):
        Task.create(id=1, name="x", color="red")
    with pytest.raises(ValueError, match="Only one positional argument supported"):
        Task.create({"id": 1}, {"id": 2})
    with pytest.raises(ValueError, match="^Task.name is required"):
        dict(Task.create(id=1))
    with pytest.raises(AttributeError):
        task.color = 1
    task.id = "9"
    assert task.id == 9


def test_declaration_errors():
    with pytest.raises(TypeError, match="Do not use common.api.Schema directly"):
        class Bare(api.Schema):
            pass
    with pytest.raises(TypeError, match="schema duplication: Task"):
        class Task(V1.Schema):  # noqa: F811
            pass
    with pytest.raises(TypeError, match="path duplication: /task"):
        class Again(V1.Path("/task")):
            pass
    with pytest.raises(TypeError, match="does not correspond to any of known HTTP responses"):
        class Fine(Response):
            pass
    with pytest.raises(TypeError, match="Cannot define more than one schema for response"):
        class Ok(Response):
            a = String()
            b = String()
    with pytest.raises(AssertionError, match="Item's type must be specified for Array"):
        Array(items=5).decode("a")


def test_swagger_document():
    document = V1.dict
    assert document is V1.dict and document["swagger"] == "2.0" and document["info"]["title"] == "test API"
    assert list(document["paths"]) == ["/task", "/task/{id}"]
    get = document["paths"]["/task/{id}"]["get"]
    assert get["summary"] == "Read a task." and get["description"] == "Returns everything the service knows."
    assert get["operationId"] == "task_item_get" and get["tags"] == [__name__.rsplit(".", 1)[-1]]
    assert "security" not in get
    assert get["parameters"][0] == {"name": "id", "type": "integer", "description": "An object id.",
                                    "required": True, "in": "path", "format": "int64", "minimum": 1}
    assert get["parameters"][1]["collectionFormat"] == "csv" and get["parameters"][1]["items"] == {"type": "string"}
    assert get["responses"]["200"]["schema"] == {"$ref": "#/definitions/Task"}
    assert get["responses"]["200"]["headers"] == {
        "X-Total-Count": {"type": "integer", "format": "int64", "description": "An integer."}}
    assert get["responses"]["404"] == {"description": "No such task."}
    delete = document["paths"]["/task/{id}"]["delete"]
    assert delete["security"] == [{"oauth": ["authenticated"]}] and "204" in delete["responses"]
    post = document["paths"]["/task"]["post"]
    body = post["parameters"][0]
    assert body["in"] == "body" and body["schema"]["required"] == ["name"]
    assert "451" in post["responses"]
    definition = document["definitions"]["Task"]
    assert definition["required"] == ["id", "name"] and definition["description"] == "A task."
    assert set(definition["properties"]) == {"id", "name", "type", "tags"}
    assert document["tags"][0]["name"] == __name__.rsplit(".", 1)[-1]


def test_query_helpers():
    mapping = {"owner": ("author", "author"), "created": ("time.created", "time.created"), "tags": ("tags", None)}
    query, offset, limit = api.remap_query({"owner": "me", "order": ["-created", "id"], "limit": 20, "x": None},
                                           mapping)
    assert (query, offset, limit) == ({"author": "me", "order_by": ["-time.created", "+id"]}, 0, 20)
    with pytest.raises(ValueError, match="Ordering by field `tags` is not supported"):
        api.remap_query({"order": "tags"}, mapping)
    assert api.remap_query({}, mapping, save_query=True) == ({"limit": 1, "offset": 0}, 0, 1)
    assert api.filter_query({"owner": "me", "color": "red", "created": None}, mapping) == {
        "owner": "me", "limit": 1, "offset": 0}
    assert api.filter_query(None, mapping) is None
    assert api.is_empty(None) and api.is_empty(NotExists) and not api.is_empty(0)
