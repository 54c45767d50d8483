"""Marks that tests put on themselves."""

try:
    import pytest

    vq_external = getattr(pytest.mark, "vq:external")
except ImportError:
    vq_external = None
