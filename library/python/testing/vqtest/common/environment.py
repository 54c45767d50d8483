"""Environment helpers for tests."""


def extend_env_var(env, name, value, sep=":"):
    """The non-empty ones of env[name] and `value`, joined by `sep`."""
    return sep.join(filter(None, [env.get(name), value]))
