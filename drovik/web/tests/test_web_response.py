"""Response objects and their encoded form."""

import json

import pytest

from drovik.web import response as r


def test_decode_by_class_name():
    redirect = r.HttpResponseBase.__decode__(("HttpRedirect", ("/x", False)))
    assert isinstance(redirect, r.HttpRedirect) and redirect.redirect_url == "/x"
    assert r.HttpResponseBase.__decode__(("dict", ())) is None
    assert r.HttpResponseBase.__decode__(("json", ())) is None
    assert r.HttpErrorResponse.__decode__(("HttpResponse", ())) is None
    plain = r.HttpResponse("application/json", '{"a": 1}', 201, {"X": "1"})
    back = r.HttpResponseBase.__decode__(plain.__encode__())
    assert back.json() == {"a": 1} and back.code == 201 and back.headers == {"X": "1"}
    assert repr(back) == 'HttpResponse "application/json"'


def test_error_responses_raise_by_code():
    from drovik.common.rest import Client
    with pytest.raises(Client.HTTPError, match="404 Client Error: gone") as info:
        r.HttpErrorResponse(404, "gone").raise_for_status()
    assert info.value.status == 404
    with pytest.raises(Client.HTTPError, match="503 Server Error: busy"):
        r.HttpErrorResponse(503, "busy").raise_for_status()
    r.HttpErrorResponse(302, "moved").raise_for_status()


def test_exception_response_describes_the_handled_exception():
    try:
        raise ValueError()
    except ValueError:
        answer = r.HttpExceptionResponse()
    data = json.loads(answer.msg)
    assert data["reason"] == "ValueError" and "Traceback" in data["traceback"] and data["server"]
    again = r.HttpResponseBase.__decode__(answer.__encode__())
    assert again.code == 500 and json.loads(again.msg)["reason"] == "ValueError"
