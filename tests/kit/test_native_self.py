"""Methods of native classes that take the C++ object as self: used normally, and refused on
an instance that __new__ alone made (which has no C++ object yet)."""

import pytest

from lumenor._kit import selftest


@pytest.mark.parametrize("method", ["bump", "bump_ptr", "bump_both"])
def test_initialised_instance(method):
    t = selftest.Tally()
    assert getattr(t, method)() == 1
    assert getattr(t, method)() == 2


@pytest.mark.parametrize("method", ["bump", "bump_ptr", "bump_both"])
def test_instance_made_by_new_alone_is_refused(method):
    bare = selftest.Tally.__new__(selftest.Tally)
    with pytest.raises(TypeError, match=f"'Tally.{method}' called on an uninitialised 'Tally' object"):
        getattr(bare, method)()
