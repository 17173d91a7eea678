"""Optional attributes read by several ml modules: only AttributeError means "absent".

Each case reads an attribute that a caller may leave out. Left out, the module does what it
does without it; a property that raises anything else passes that error on, as Python's own
hasattr and getattr with a default do.
"""

import re

import pytest

from gradient_backends import ExactBackend
from lumenor.ml.oplinar import AdaptiveGradientOptimizer
from lumenor.ml.tuning.elstrove import OptunaConfig, OptunaTuner
from lumenor.ml.xalvorn import SPSAGradientEstimator


def raising(error):
    """A class attribute that raises `error` when read from an instance."""
    def read(self):
        raise error
    return property(read)


def spsa_reset(attribute):
    """SPSAGradientEstimator.reset() forgets the momentum buffer when there is one."""
    cls = type("Estimator", (SPSAGradientEstimator,), {} if attribute is None else {"_momentum_buffer": attribute})
    s = cls(ExactBackend())
    s.iteration = 5
    s.reset()
    return s.iteration


class _Estimator:
    def __init__(self):
        self.resets = 0


def adaptive_reset(attribute):
    """AdaptiveGradientOptimizer.reset() resets each estimator that has a reset method."""
    cls = type("Estimator", (_Estimator,), {} if attribute is None else {"reset": attribute})
    o = AdaptiveGradientOptimizer(ExactBackend())
    o.methods = {"custom": cls()}
    o.reset()
    return o.iteration


class _Keywords:
    pass


def sampler_keywords(attribute):
    """The sampler's keywords are a mapping when they have keys()."""
    cls = type("Keywords", (_Keywords,), {} if attribute is None else {"keys": attribute})
    t = OptunaTuner(OptunaConfig(sampler="Random"))
    t.config.sampler_kwargs = cls()
    return t._create_sampler()


CASES = [
    pytest.param(spsa_reset, 0, id="xalvorn-momentum-buffer"),
    pytest.param(adaptive_reset, 0, id="oplinar-estimator-reset"),
    pytest.param(sampler_keywords, TypeError("argument after ** must be a mapping, not Keywords"),
                 id="elstrove-sampler-keys"),
]


@pytest.mark.parametrize("action, absent", CASES)
class TestOptionalAttributes:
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
