"""
Adaptive training control: training phases, circuit-depth growth, plateau detection and measurement adaptation, with a one-call orchestrator per training step.
"""

import enum
import logging
from typing import Any, ClassVar


logger: logging.Logger = ...

class TrainingPhase(enum.Enum):
    """Phases of a training run: exploration, convergence, refinement."""

    EXPLORATION = 'exploration'
    """Phases of a training run: exploration, convergence, refinement."""

    CONVERGENCE = 'convergence'
    """Phases of a training run: exploration, convergence, refinement."""

    REFINEMENT = 'refinement'
    """Phases of a training run: exploration, convergence, refinement."""

class AdaptationEvent:
    """
    One adaptation of the controller: step, phase, action, reason, old and new value, metadata.
    """

    def __init__(self, step: int, phase: str, action: str, reason: str, old_value: Any, new_value: Any, metadata: Any = None) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self): ...

    action: str

    metadata: Any

    new_value: Any

    old_value: Any

    phase: str

    reason: str

    step: int

class AdaptiveTrainingController:
    """
    Adapts a training run to its per-step metrics records: phases (exploration, convergence, refinement), circuit depth while expressibility is below `expressibility_threshold` (a structural heuristic score), the measurement policy, and loss-plateau detection.
    """

    def __init__(self, /, initial_depth: int = 3, max_depth: int = 8, min_depth: int = 2, measurement_policy=None, expressibility_threshold: float = 0.3, plateau_window: int = 20, plateau_threshold: float = 0.01) -> None: ...

    def adapt(self, /, metrics, model=None) -> dict:
        """Takes one metrics record; returns what changed on this step."""

    def get_adaptation_summary(self, /) -> dict:
        """Counts and the latest adaptations."""

    def get_training_phase(self, /):
        """The current phase's value."""

    def get_measurement_config(self, /):
        """The measurement policy's configuration for the current phase."""

    def reset(self, /) -> None:
        """Back to exploration with empty history; the depth stays."""

class TrainingOrchestrator:
    """
    One call per training step: gradient statistics, circuit metrics, the controller's adaptations and the phase.

        orch = TrainingOrchestrator(initial_depth=3, max_depth=8)
        out = orch.update(step, epoch, loss, gradient, circuit=circuit, model=model)
    """

    def __init__(self, /, initial_depth: int = 3, max_depth: int = 8, **kwargs) -> None: ...

    def update(self, /, step: int, epoch: int, loss: float, gradient, circuit=None, model=None, **kwargs) -> dict:
        """Feeds one training step through every part."""

    def get_config(self, /) -> dict:
        """Phase, depth and measurement configuration."""

    def get_statistics(self, /) -> dict:
        """Controller and gradient summaries."""

    def reset(self, /) -> None:
        """Resets the controller and the tracker."""
