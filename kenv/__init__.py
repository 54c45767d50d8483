"""The environment type and name of this installation, and choices by them.

Both values are read once, at import, from KENV_TYPE / KENV_NAME or from the
host's files; dot-separated parts narrow them ("testing.foo" is a kind of "testing").
"""

import os

__all__ = []

_ENV_FILE_PREFIX = '/etc/corvith/environment.'

_fallbacks = {
    'development': ('testing', 'prestable', 'preprod', 'production', 'stable'),
    'unstable': ('testing', 'prestable', 'preprod', 'production', 'stable'),
    'testing': ('prestable', 'preprod', 'production', 'stable'),
    'prestable': ('preprod', 'production', 'stable'),
    'preprod': ('prestable', 'production', 'stable'),
    'stable': ('production',),
    'production': ('stable',),
    'stress': ('testing', 'preprod', 'prestable', 'production', 'stable'),
    'datatesting': ('other',),
}


def _load(suffix, default):
    env_var = 'KENV_' + suffix.upper()
    value = os.environ.get(env_var)
    if not value:
        value = default
        try:
            with open(_ENV_FILE_PREFIX + suffix) as f:
                value = f.read().strip()
        except (OSError, UnicodeDecodeError):
            pass
        os.environ[env_var] = value
    return value


type = _load('type', 'development')
name = _load('name', 'localhost')


def _chain(value, separator):
    separator = separator or '.'
    parts = value.split(separator)
    for i in range(len(parts), 0, -1):
        yield separator.join(parts[:i])


def _choose(available, value, fallback, separator):
    available = frozenset(available)
    for candidate in _chain(value, separator):
        if candidate and candidate in available:
            return candidate
        if fallback:
            for other in _fallbacks.get(candidate, ()):
                if other in available:
                    return other
    raise ValueError('No environment is available')


def chain_type(separator=None):
    return _chain(globals()['type'], separator)


def chain_name(separator=None):
    return _chain(globals()['name'], separator)


def choose_type(available, fallback=False, separator=None):
    return _choose(available, globals()['type'], fallback, separator)


def choose_name(available, fallback=False, separator=None):
    return _choose(available, globals()['name'], fallback, separator)


def choose_key_by_type(dict_, fallback=False, separator=None):
    return dict_[choose_type(dict_.keys(), fallback=fallback, separator=separator)]


def choose_key_by_name(dict_, fallback=False, separator=None):
    return dict_[choose_name(dict_.keys(), fallback=fallback, separator=separator)]


def choose(dict_, *args, **kwargs):
    kwargs['fallback'] = True
    return choose_key_by_type(dict_, *args, **kwargs)


def choose_kw(**kwargs):
    separator = kwargs.pop('separator', None)
    return choose(kwargs, separator=separator)
