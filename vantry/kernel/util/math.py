"""Integer arithmetic helpers."""


def ceildiv(a, b):
    """a / b rounded up (for a positive divisor)."""
    q = a // b
    if b * q < a:
        q += 1
    return q
