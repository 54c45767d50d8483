"""Request context, timers and spans; the legacy task base."""

import logging

import pytest

from drovik.vqdrovik import context


def test_spans_and_current_context():
    spans = context.Spans()
    for name, duration in (("a", 1), ("b", 2), ("a", 3)):
        spans.add_span(context.Span(name, duration))
    assert spans.as_short_string(True) == "a=4.00000|b=2.00000"
    assert spans.as_short_string() == "a=1.00000|b=2.00000|a=3.00000"
    assert spans.total_duration_for("none") == 0
    assert repr(context.Span("x", 1, "d")) == "<x(1s)=d>"
    own = context.set_current(context.Context(None, "alice"))
    assert context.current.user == "alice"
    with context.current.span("step") as span:
        pass
    assert own.spans.spans == [span]
    with pytest.raises(AssertionError):
        context.set_current("not a context")
    context.set_current(None)
    assert context.current.user is None


def test_timed_function_logs_even_when_it_raises(caplog):
    @context.timer_decorator("work", reset=True, logger=logging.getLogger("timed"))
    def work():
        raise ValueError("x")
    with caplog.at_level(logging.DEBUG, logger="timed"), pytest.raises(ValueError):
        work()
    assert any(r.getMessage().startswith("Timer<work>: ") for r in caplog.records)
