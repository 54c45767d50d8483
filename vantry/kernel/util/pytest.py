"""Test bricks: each subclass of `TestBrick` puts a per-name factory
("pytest_funcarg__" + brick name) into its module, the interface of older
versions of the test framework (the present one no longer calls them)."""

import sys

__all__ = ["TestBrick", "TestBrickMeta"]


def _collectionError():
    try:
        from _pytest.nodes import Collector
        return Collector.CollectError
    except Exception:
        return Exception


class TestBrickMeta(type):
    def __init__(cls, name, bases, namespace):
        type.__init__(cls, name, bases, namespace)
        if not any(isinstance(base, TestBrickMeta) for base in bases):
            return
        brick = cls()
        brickName = cls.name or name[:1].lower() + name[1:]
        factoryName = "pytest_funcarg__" + brickName
        module = sys.modules[cls.__module__]
        if hasattr(module, factoryName):
            raise _collectionError()("Two bricks in one module with same name %r!" % brickName)

        def factory(request):
            return request.cached_setup(setup=lambda: brick.setUp(request),
                                        teardown=lambda *a, **kw: brick.tearDown(request, *a, **kw),
                                        scope=brick.scope)
        doc = "[" + cls.__module__ + "." + name + "]\n"
        if cls.__doc__:
            doc += cls.__doc__.strip() + "\n"
        factory.__doc__ = doc
        setattr(module, factoryName, factory)
        funcs = getattr(module, "_optionsFuncs", None)
        if funcs is None:
            funcs = module._optionsFuncs = []
        funcs.append(brick.options)
        if not hasattr(module, "pytest_addoption"):
            def pytest_addoption(parser):
                for func in module._optionsFuncs:
                    func(parser)
            module.pytest_addoption = pytest_addoption


class TestBrick(object, metaclass=TestBrickMeta):
    name = None
    scope = "function"

    def setUp(self, request):
        pass

    def tearDown(self, *args, **kwargs):
        pass

    def options(self, parser):
        pass
