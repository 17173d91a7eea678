"""Objects whose attribute reads fail: a property that raises is that error, never an absent attribute."""


def failing(name, **fields):
    """An object with the plain attributes `fields` whose attribute `name` is a property that
    raises RuntimeError("reading {name} failed")."""
    return type("Failing", (), {**fields, name: failing_property(name)})()


def failing_property(name):
    """A property that raises RuntimeError("reading {name} failed")."""
    def fail(self):
        raise RuntimeError(f"reading {name} failed")
    return property(fail)
