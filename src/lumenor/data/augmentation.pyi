import logging


logger: logging.Logger = ...

class QuantumAugmentation:
    """
    Seeded perturbations of a batch of state-like vectors (one row per sample): a phase shift,
    Gaussian amplitude noise with renormalisation of 2-D rows, and a plane rotation of the first
    two columns, each run by `apply` with chance `probability`.
    """

    def __init__(self, /, phase_shift_range: float = 0.1, amplitude_noise: float = 0.01, rotation_range: float = 0.1, probability: float = 0.5, random_seed: int | None = None) -> None: ...

    def apply(self, /, data):
        """
        A new array: the three transforms in order, each gated by one draw rng.rand() < probability.
        """

class ClassicalAugmentation:
    """
    Albumentations image transforms composed once, run over a batch of images (8-bit in,
    float32 in [0, 1] out). Without Albumentations the data pass through unchanged.
    """

    DEFAULT_TRANSFORMS: dict = ...

    def __init__(self, /, transforms: list | None = None, albumentations_config: dict | None = None, probability: float = 0.5) -> None: ...

    def apply(self, /, data):
        """Every image through the pipeline, stacked."""

class HybridAugmentation:
    """
    A ClassicalAugmentation (when classical transforms are given) and a QuantumAugmentation,
    applied one after the other.
    """

    def __init__(self, /, classical_transforms: list | None = None, quantum_config: dict | None = None, apply_classical_first: bool = True, classical_probability: float = 0.5, quantum_probability: float = 0.5) -> None: ...

    def apply(self, /, data):
        """Both parts in the chosen order."""

class AugmentationPipeline:
    """
    A chain of augmentation objects, each applied to the result of the one before.
    """

    def __init__(self, /, augmentations: list) -> None: ...

    def apply(self, /, data):
        """The data after every element's apply, in list order."""

    def __call__(self, /, data):
        """The same as apply."""

def create_augmentation(augmentation_type: str = 'quantum', **kwargs):
    """
    A QuantumAugmentation, ClassicalAugmentation or HybridAugmentation ('quantum', 'classical',
    'hybrid') built from the keyword settings.
    """
