"""The kit's OrderedDict helpers, on an exact OrderedDict and on a subclass whose own methods
must run."""

from collections import OrderedDict

import pytest

from lumenor._kit import selftest


class Logged(OrderedDict):
    def __init__(self):
        super().__init__()
        self.calls = []

    def move_to_end(self, key, last=True):
        self.calls.append(("move_to_end", key))
        super().move_to_end(key, last)

    def popitem(self, last=True):
        self.calls.append(("popitem", last))
        return super().popitem(last)


@pytest.mark.parametrize("factory", [OrderedDict, Logged])
def test_script_on_ordered_maps(factory):
    od = factory()
    seen = selftest.odict_script(od)
    # set a, b, c; move a to the end; pop the first (b); look up a and b; c present; drop c.
    assert seen == [("b", 2), 1, False, True, 1, factory is OrderedDict]
    assert list(od.items()) == [("a", 1)]
    if factory is Logged:
        assert od.calls == [("move_to_end", "a"), ("popitem", False)]


@pytest.mark.parametrize("factory", [OrderedDict, Logged])
def test_pop_first_of_empty_map_raises_key_error(factory):
    with pytest.raises(KeyError):
        selftest.odict_pop_first(factory())


def test_new_map_is_an_exact_ordered_dict():
    assert type(selftest.odict_new()) is OrderedDict and len(selftest.odict_new()) == 0


@pytest.mark.parametrize("factory", [OrderedDict, Logged])
def test_first_key_and_pop_first_value_follow_the_order(factory):
    od = factory()
    assert selftest.odict_first_key(od) == "<empty>"
    for k in ("x", "y", "z"):
        od[k] = k.upper()
    od.move_to_end("x")
    del od["y"]
    assert selftest.odict_first_key(od) == "z"
    assert selftest.odict_pop_first_value(od) == "Z"
    assert list(od) == ["x"]
    assert selftest.odict_pop_first_value(od) == "X"
    with pytest.raises(KeyError):
        selftest.odict_pop_first_value(od)


@pytest.mark.parametrize("factory", [OrderedDict, Logged])
def test_drop_first(factory):
    od = factory()
    od["a"], od["b"] = 1, 2
    od.move_to_end("a")
    selftest.odict_drop_first(od)
    assert list(od.items()) == [("a", 1)]
    selftest.odict_drop_first(od)
    with pytest.raises(KeyError):
        selftest.odict_drop_first(od)


def test_first_key_after_many_changes():
    import random

    rng = random.Random(4)
    od = OrderedDict()
    for i in range(2000):
        key = f"k{rng.randrange(300)}"
        if key in od and rng.random() < 0.5:
            del od[key]
        else:
            od[key] = i
            if rng.random() < 0.3:
                od.move_to_end(key, last=False)
        assert selftest.odict_first_key(od) == (next(iter(od)) if od else "<empty>")
