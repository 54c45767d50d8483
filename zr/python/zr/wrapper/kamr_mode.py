"""Settings compatible with the legacy MapReduce system."""

import os

from .config import get_config

_LEFT_OFF = (
    "abort_transactions_with_remove",
    "use_kamr_style_prefix",
    "use_kamr_defaults",
    "ignore_empty_tables_in_mapreduce_list",
    "create_schema_on_tables",
)


def set_kamr_prefix(client=None):
    """Appends `MR_TABLE_PREFIX` from the environment to the configured prefix."""
    if "MR_TABLE_PREFIX" in os.environ:
        config = get_config(client)
        config["prefix"] = (config["prefix"] or "") + os.environ["MR_TABLE_PREFIX"]


def set_kamr_mode(client=None):
    """Turns on the compatibility options (each overridable by "ZR_" + its name in
    upper case, an integer flag) and the legacy tabular format."""
    from .format import KamrFormat

    config = get_config(client)
    options = config["kamr_mode"]
    for name in list(options):
        if name in _LEFT_OFF:
            continue
        value = True
        variable = "ZR_" + name.upper()
        if variable in os.environ:
            value = bool(int(os.environ[variable]))
        options[name] = value
    config["tabular_data_format"] = KamrFormat(has_subkey=True, lenval=False)
    set_kamr_prefix(client)
