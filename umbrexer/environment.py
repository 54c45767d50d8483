"""Installations of the umbrex service and their choice by the kenv environment."""

import kenv

# Base URLs of the six installations (path "/umbrex/"): deployment settings,
# without built-in values.
ENV = {
    'production': None,
    'intranet': None,
    'test': None,
    'development': None,
    'model143': None,
    'ipv6': None,
}

_PUBLIC = {'production': 'production', 'testing': 'development', 'development': 'development'}

KENV_DICT = {
    'intranet': {'production': 'intranet', 'testing': 'intranet', 'development': 'intranet', 'rc': 'intranet'},
    'other': dict(_PUBLIC),
    'localhost': dict(_PUBLIC),
    'beta': dict(_PUBLIC),
    'model143': {'production': 'model143', 'testing': 'model143', 'development': 'model143'},
    'stress': {'stress': 'development'},
}


def url_from_kenv(kenv_name=None, kenv_type=None):
    name = kenv_name or kenv.choose_name(KENV_DICT.keys(), fallback=True)
    types = KENV_DICT[name]
    env_type = kenv_type or kenv.choose_type(types.keys(), fallback=True)
    return ENV[types[env_type]]
