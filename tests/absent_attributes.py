"""Cases of optional attributes that the modules read: only AttributeError means "absent".

A test module lists its cases, each an action that reads an attribute an object may lack (called
with None: the object lacks it; with a property: the object has that property) and what the
action gives when the attribute is absent (a value, or the error it raises). Lacking it, the
module does what it does without it; a property that raises anything else passes that error on,
as Python's own hasattr and getattr with a default do:

    @pytest.mark.parametrize("action, absent", CASES)
    class TestOptionalAttributes(OptionalAttributeCases):
        pass
"""

import re

import pytest


def raising(error):
    """A class attribute that raises `error` when read from an instance (setting it does
    nothing: some classes, as requests' errors, set theirs when they are made)."""
    def read(self):
        raise error
    return property(read, lambda self, value: None)


class OptionalAttributeCases:
    def test_absent(self, action, absent):
        if isinstance(absent, Exception):
            with pytest.raises(type(absent), match="^" + re.escape(str(absent)) + "$"):
                action(None)
        else:
            assert action(None) == absent

    def test_an_attribute_error_of_the_property_is_absence(self, action, absent):
        self.test_absent(lambda attribute: action(raising(AttributeError("not here"))), absent)

    @pytest.mark.parametrize("error", [RuntimeError("property failed"), KeyError("inner")])
    def test_any_other_error_of_the_property_passes_through(self, action, absent, error):
        with pytest.raises(type(error)) as info:
            action(raising(error))
        assert info.value is error
