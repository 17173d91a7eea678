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
