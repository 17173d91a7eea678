"""Objects whose method Python code has replaced, each way attribute lookup can find the
replacement: a subclass's method, an attribute of the instance, or the class's own attribute
set in its place."""

import types

WAYS = ["subclass", "instance", "class"]


def replacing(monkeypatch, way, cls, name, fn, *args, **kwargs):
    """An instance of `cls` (made with `args` and `kwargs`) whose method `name` is `fn`, put in
    place the given way (one of WAYS); the class is restored when the test ends."""
    if way == "subclass":
        return type("Replacing", (cls,), {name: fn})(*args, **kwargs)
    obj = cls(*args, **kwargs)
    if way == "instance":
        setattr(obj, name, types.MethodType(fn, obj))
    elif way == "class":
        monkeypatch.setattr(cls, name, fn)
    else:
        raise ValueError(f"no way {way!r}")
    return obj
