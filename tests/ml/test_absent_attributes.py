"""Optional attributes read by several ml modules: only AttributeError means "absent".

Each case reads an attribute that a caller may leave out. Left out, the module does what it
does without it; a property that raises anything else passes that error on, as Python's own
hasattr and getattr with a default do.
"""

import asyncio

import pytest

from absent_attributes import OptionalAttributeCases

from gradient_backends import ExactBackend
from lumenor.backends.korvain import QuantumCircuit
from lumenor.ml.oplinar import AdaptiveGradientOptimizer
from lumenor.ml.tuning.elstrove import OptunaConfig, OptunaTuner
from lumenor.ml.vandrel import CircuitBatchManager
from lumenor.ml.xalvorn import SPSAGradientEstimator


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


class _FailedWait:
    """An awaitable's iterator that waits on one future, which fails with ValueError."""

    def __init__(self):
        self.future = None

    def __iter__(self):
        return self

    def __next__(self):
        if self.future is None:
            loop = asyncio.get_running_loop()
            self.future = loop.create_future()
            loop.call_soon(self.future.set_exception, ValueError("the wait failed"))
            return self.future
        raise StopIteration(None)


class _Awaitable:
    def __init__(self, iterator_cls):
        self.iterator_cls = iterator_cls

    def __await__(self):
        return self.iterator_cls()


def batch_wait_error(attribute):
    """The batch manager throws a failed wait into the execution's iterator when it has a
    throw(); without one the error is raised where the execution waits, as `yield from` does."""
    cls = type("Wait", (_FailedWait,), {} if attribute is None else {"throw": attribute})

    class Backend(ExactBackend):
        def execute_circuit(self, circuit, shots=1000, **kwargs):
            return _Awaitable(cls)

    return asyncio.run(CircuitBatchManager(Backend()).execute_batch([QuantumCircuit(1)]))


CASES = [
    pytest.param(spsa_reset, 0, id="xalvorn-momentum-buffer"),
    pytest.param(adaptive_reset, 0, id="oplinar-estimator-reset"),
    pytest.param(sampler_keywords, TypeError("argument after ** must be a mapping, not Keywords"),
                 id="elstrove-sampler-keys"),
    pytest.param(batch_wait_error, ValueError("the wait failed"), id="vandrel-iterator-throw"),
]


@pytest.mark.parametrize("action, absent", CASES)
class TestOptionalAttributes(OptionalAttributeCases):
    pass
