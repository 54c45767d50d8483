"""How the client classes get their methods: every API function `f(..., client=None)`
becomes a method with the same signature minus `client` that calls `f` with
`client=self`."""

import copy
import inspect

from zr.common import update

from .default_config import get_default_config


def _signature_of(func):
    if inspect.isclass(func):
        parameters = list(inspect.signature(func.__init__).parameters.values())[1:]
    else:
        parameters = list(inspect.signature(func).parameters.values())
    return parameters


def _check_client_is_last(func, parameters):
    named = [p.name for p in parameters if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
    assert named and named[-1] == "client", (
        'By convention "client" argument should be last in function signature. '
        'Function "{0}" should be fixed.'.format(func.__name__)
    )


def create_class_method(func):
    """A client method of the module function `func`: the same parameters but `client` (which must be the
    last one: an assertion), calling `func` with `client=self`; the method keeps the function's name and
    docstring."""
    parameters = _signature_of(func)
    _check_client_is_last(func, parameters)
    parameters = [p for p in parameters if p.name != "client"]

    namespace = {"__func": func}
    declared = ["self"]
    passed = []
    keyword_only_started = False
    for index, parameter in enumerate(parameters):
        default = ""
        if parameter.default is not parameter.empty:
            key = "__default{0}".format(index)
            namespace[key] = parameter.default
            default = "=" + key
        if parameter.kind == parameter.VAR_POSITIONAL:
            declared.append("*" + parameter.name)
            passed.append("*" + parameter.name)
            keyword_only_started = True
        elif parameter.kind == parameter.VAR_KEYWORD:
            declared.append("**" + parameter.name)
            passed.append("**" + parameter.name)
        elif parameter.kind == parameter.KEYWORD_ONLY:
            if not keyword_only_started:
                declared.append("*")
                keyword_only_started = True
            declared.append(parameter.name + default)
            passed.append("{0}={0}".format(parameter.name))
        else:
            declared.append(parameter.name + default)
            passed.append(parameter.name)
    # "client" goes before a trailing **kwargs.
    if passed and passed[-1].startswith("**"):
        passed.insert(len(passed) - 1, "client=self")
    else:
        passed.append("client=self")

    name = func.__name__
    source = "def {0}({1}):\n    return __func({2})\n".format(name, ", ".join(declared), ", ".join(passed))
    exec(compile(source, "<client method {0}>".format(name), "exec"), namespace)
    method = namespace[name]
    method.__doc__ = func.__doc__
    method.__module__ = getattr(func, "__module__", None)
    return method


def are_signatures_equal(lhs, rhs):
    """Whether the two callables take the same parameters."""
    return inspect.getfullargspec(lhs) == inspect.getfullargspec(rhs)


def initialize_client(client, proxy, token, config):
    """Gives `client` a fresh option tree with `config` merged in and the proxy and token set when given."""
    client.config = get_default_config()
    if config is not None:
        client.config = update(client.config, config)
    if proxy is not None:
        client.config["proxy"]["url"] = proxy
    if token is not None:
        client.config["token"] = token


def copy_config(client=None):
    """A deep copy of the client's configuration; functions in it are shared, not copied."""
    from .config import get_config

    config = get_config(client)
    memo = {}
    function = config["ping_failed_function"]
    if function is not None:
        memo[id(function)] = function
    return copy.deepcopy(config, memo)
