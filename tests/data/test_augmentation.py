"""lumenor.data.augmentation: seeded quantum perturbations against a numpy transcription of
their definition, Albumentations pipelines on the installed package, the hybrid, the
pipeline and the factory."""

import json
import logging
import math
import subprocess
import sys

import numpy as np
import pytest

from lumenor.data import augmentation as aug
from lumenor.data.augmentation import (
    AugmentationPipeline,
    ClassicalAugmentation,
    HybridAugmentation,
    QuantumAugmentation,
    create_augmentation,
)

A = pytest.importorskip("albumentations")


# ---------------------------------------------------------------------------------------------
# The quantum perturbations, written out with numpy as their definition reads.

class Transcription:
    def __init__(self, phase_shift_range=0.1, amplitude_noise=0.01, rotation_range=0.1, probability=0.5,
                 random_seed=None):
        self.r, self.sigma, self.rot, self.p = phase_shift_range, amplitude_noise, rotation_range, probability
        self.rng = np.random.RandomState(None if random_seed is None else int(random_seed))

    def apply(self, data):
        out = data.copy()
        if self.rng.rand() < self.p:
            shifts = self.rng.uniform(-self.r, self.r, size=out.shape)
            factors = np.exp(1j * shifts)
            out = out * factors if np.iscomplexobj(out) else out + shifts
        if self.rng.rand() < self.p:
            noisy = out + self.rng.normal(0, self.sigma, size=out.shape)
            if noisy.ndim == 2:
                norms = np.linalg.norm(noisy, axis=1, keepdims=True)
                noisy = noisy / np.where(norms == 0, 1, norms)
            out = noisy
        if self.rng.rand() < self.p:
            angles = self.rng.uniform(-self.rot, self.rot, size=out.shape[0])
            if out.ndim == 2 and out.shape[1] >= 2:
                rotated = out.copy()
                c, s = np.cos(angles), np.sin(angles)
                x0, x1 = out[:, 0], out[:, 1]
                rotated[:, 0] = c * x0 - s * x1
                rotated[:, 1] = s * x0 + c * x1
                out = rotated
        return out


def batch(shape, dtype, seed=5):
    g = np.random.default_rng(seed)
    x = g.normal(size=shape)
    if np.dtype(dtype).kind == "c":
        x = x + 1j * g.normal(size=shape)
    if np.dtype(dtype).kind in "iu":
        x = x * 10
    return np.asarray(x).astype(dtype)


def same_state(a, b):
    sa, sb = a.get_state(), b.get_state()
    return all(np.array_equal(x, y) if isinstance(x, np.ndarray) else x == y for x, y in zip(sa, sb))


class TestQuantumAgainstTranscription:
    @pytest.mark.parametrize(
        "shape, dtype",
        [((6, 5), np.float64), ((6, 5), np.complex128), ((6, 5), np.float32), ((6, 5), np.complex64),
         ((6, 5), np.int64), ((7,), np.float64), ((3, 4, 2), np.complex128), ((5, 1), np.float64),
         ((0, 4), np.float64), ((300, 257), np.float64), ((300, 257), np.complex128)],
        ids=str,
    )
    @pytest.mark.parametrize("probability", [0.0, 0.5, 1.0])
    def test_seeded_calls_equal_the_transcription_and_leave_the_same_generator(self, shape, dtype, probability):
        ours = QuantumAugmentation(probability=probability, random_seed=11)
        ref = Transcription(probability=probability, random_seed=11)
        for _ in range(6):
            x = batch(shape, dtype)
            got, want = ours.apply(x), ref.apply(x)
            assert got.dtype == want.dtype and got.shape == want.shape
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
            assert same_state(ours.rng, ref.rng)

    def test_settings_changed_between_calls_take_effect(self):
        ours, ref = QuantumAugmentation(random_seed=2), Transcription(random_seed=2)
        x = batch((8, 4), np.complex128)
        for p, r in [(1.0, 0.5), (1, 2.0), (0.3, 0.0)]:
            ours.probability, ours.phase_shift_range = p, r
            ref.p, ref.r = p, r
            np.testing.assert_allclose(ours.apply(x), ref.apply(x), rtol=1e-12, atol=1e-12)

    def test_input_is_never_modified(self):
        x = batch((5, 3), np.float64)
        keep = x.copy()
        for p in (0.0, 1.0):
            QuantumAugmentation(probability=p, random_seed=0).apply(x)
        assert np.array_equal(x, keep)

    def test_read_only_and_strided_inputs(self):
        x = batch((6, 8), np.float64)
        x.flags.writeable = False
        y = batch((6, 8), np.complex128)[:, ::2]
        for data in (x, y):
            ours, ref = QuantumAugmentation(probability=1, random_seed=4), Transcription(probability=1, random_seed=4)
            np.testing.assert_allclose(ours.apply(data), ref.apply(data), rtol=1e-12, atol=1e-12)


# The class's own _phase_shift replaced on the class, with nothing else holding the original:
# freed, its address may be given to the next object of its size, so the replacement is chosen
# among callables of every small size at the address the original had, where one is there. A
# plain function is larger than the native method and could never take its place.
REPLACED_ON_THE_CLASS = """
import gc, json
import numpy as np
from lumenor.data.augmentation import QuantumAugmentation

def overwriting(n_slots):
    class Overwrite:
        __slots__ = tuple(f"s{i}" for i in range(n_slots))

        def __call__(self, data):
            data[...] = -999
            return data
    return Overwrite

kinds = [overwriting(n) for n in range(16)]
address = id(QuantumAugmentation.__dict__["_phase_shift"])
QuantumAugmentation._phase_shift = None
gc.collect()
made = [kind() for _ in range(100) for kind in kinds]
at_address = [f for f in made if id(f) == address]
QuantumAugmentation._phase_shift = at_address[0] if at_address else made[0]
x = np.ones(4)
out = QuantumAugmentation(probability=1, amplitude_noise=0.0, rotation_range=0.0, random_seed=0).apply(x)
print(json.dumps({"caller": x.tolist(), "result": out.tolist(), "at_address": bool(at_address)}))
"""


class TestQuantumBehaviour:
    def test_probability_zero_copies_and_advances_by_three_draws(self):
        q = QuantumAugmentation(probability=0, random_seed=1)
        x = batch((3, 3), np.float64)
        out = q.apply(x)
        assert out is not x and np.array_equal(out, x)
        ref = np.random.RandomState(1)
        ref.rand(3)
        assert same_state(q.rng, ref)

    def test_all_transforms_keep_unit_rows_and_bound_each_change(self):
        q = QuantumAugmentation(probability=1, amplitude_noise=0.0, random_seed=3)
        x = np.full((4, 3), 0.5)
        out = q.apply(x)
        np.testing.assert_allclose(np.linalg.norm(out, axis=1), 1.0, rtol=1e-12)
        # Each transform on its own: shifts within [-0.1, 0.1), unit rows, angles within 0.1.
        shifted = QuantumAugmentation(random_seed=3)._phase_shift(x)
        assert np.all(np.abs(shifted - x) <= 0.1)
        unit = x / np.linalg.norm(x, axis=1, keepdims=True)
        turned = QuantumAugmentation(random_seed=3)._random_rotation(unit)
        angle = np.arctan2(turned[:, 1], turned[:, 0]) - np.arctan2(unit[:, 1], unit[:, 0])
        assert np.all(np.abs(angle) <= 0.1 + 1e-12)
        np.testing.assert_array_equal(turned[:, 2], unit[:, 2])

    def test_complex_phase_keeps_moduli_and_noise_moves_real_parts_only(self):
        x = batch((4, 6), np.complex128)
        shifted = QuantumAugmentation(random_seed=0)._phase_shift(x)
        np.testing.assert_allclose(np.abs(shifted), np.abs(x), rtol=1e-13)
        q = QuantumAugmentation(amplitude_noise=0.3, random_seed=0)
        flat = x.reshape(-1)
        noisy = q._amplitude_noise(flat)
        np.testing.assert_array_equal(noisy.imag, flat.imag)
        assert not np.array_equal(noisy.real, flat.real)

    def test_rows_and_columns_that_are_not_rotated(self):
        q = QuantumAugmentation(random_seed=0)
        column = batch((5, 1), np.float64)
        assert q._random_rotation(column) is column
        noisy = QuantumAugmentation(amplitude_noise=0.0, random_seed=0)._amplitude_noise(column)
        np.testing.assert_array_equal(noisy, np.sign(column))
        zero_row = np.zeros((2, 3))
        np.testing.assert_array_equal(QuantumAugmentation(amplitude_noise=0.0)._amplitude_noise(zero_row), zero_row)

    def test_integer_input_rotated_first_stays_integer(self):
        q = QuantumAugmentation(probability=1, random_seed=0)
        x = np.array([[10, 3], [-7, 4]], dtype=np.int64)
        turned = q._random_rotation(x)
        assert turned.dtype == np.int64
        ref = np.random.RandomState(0).uniform(-0.1, 0.1, size=2)
        c, s = np.cos(ref), np.sin(ref)
        np.testing.assert_array_equal(turned[:, 0], (c * x[:, 0] - s * x[:, 1]).astype(np.int64))

    def test_zero_dimensional_input_fails_in_the_rotation(self):
        with pytest.raises(IndexError):
            QuantumAugmentation(probability=1, random_seed=0).apply(np.array(2.0))

    def test_negative_noise_fails_with_numpys_error_only_when_the_noise_runs(self):
        x = batch((2, 2), np.float64)
        assert np.array_equal(QuantumAugmentation(amplitude_noise=-1, probability=0).apply(x), x)
        with pytest.raises(ValueError, match="scale"):
            QuantumAugmentation(amplitude_noise=-1, probability=1).apply(x)

    def test_seeds(self):
        truncated = QuantumAugmentation(random_seed=3.7)
        assert same_state(truncated.rng, np.random.RandomState(3))
        x = batch((4, 4), np.float64)
        a, b = QuantumAugmentation(probability=1), QuantumAugmentation(probability=1)
        assert not np.array_equal(a.apply(x), b.apply(x))

    def test_settings_are_floats_and_logged(self, caplog):
        with caplog.at_level(logging.INFO, logger="lumenor.data.augmentation"):
            q = QuantumAugmentation(1, 0, 2, True)
        assert (q.phase_shift_range, q.amplitude_noise, q.rotation_range, q.probability) == (1.0, 0.0, 2.0, 1.0)
        assert all(type(v) is float for v in (q.phase_shift_range, q.probability))
        assert caplog.messages == ["Initialized QuantumAugmentation: phase_shift=1.0, amplitude_noise=0.0, rotation=2.0"]
        assert isinstance(q.rng, np.random.RandomState)

    @pytest.mark.parametrize(
        "kwargs, error",
        [({"probability": "x"}, TypeError), ({"random_seed": "1"}, TypeError), ({"seed": 1}, TypeError),
         ({"phase_shift_range": None}, TypeError)],
    )
    def test_constructor_refuses(self, kwargs, error):
        with pytest.raises(error):
            QuantumAugmentation(**kwargs)

    def test_apply_uses_a_subclass_override(self):
        seen = []

        class Tagged(QuantumAugmentation):
            def _phase_shift(self, data):
                seen.append(data)
                data[...] = 0  # works on apply's copy, never on the caller's array
                return data

        x = batch((2, 2), np.float64)
        keep = x.copy()
        out = Tagged(probability=1, amplitude_noise=0.0, rotation_range=0.0, random_seed=0).apply(x)
        assert len(seen) == 1 and seen[0] is not x
        assert np.array_equal(x, keep)
        np.testing.assert_array_equal(out, np.zeros((2, 2)))

    def test_a_transform_replaced_on_the_class_gets_a_copy(self):
        done = subprocess.run([sys.executable, "-c", REPLACED_ON_THE_CLASS], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        seen = json.loads(done.stdout)
        assert seen["caller"] == [1.0] * 4
        assert seen["result"] == [-999.0] * 4


# ---------------------------------------------------------------------------------------------
# Albumentations pipelines

def kinds(pipeline):
    return [type(t).__name__ for t in pipeline.transforms]


class TestClassicalPipeline:
    def test_defaults(self):
        c = ClassicalAugmentation()
        assert c.transforms == ["horizontal_flip", "rotate"] and c.albumentations_available is True
        assert kinds(c.pipeline) == ["HorizontalFlip", "Rotate"]
        assert [t.p for t in c.pipeline.transforms] == [0.5, 0.5]
        assert c.pipeline.transforms[1].limit == (-15, 15)
        assert ClassicalAugmentation([]).transforms == ["horizontal_flip", "rotate"]

    def test_every_named_transform_builds_with_the_instance_probability(self):
        names = ["horizontal_flip", "vertical_flip", "rotate", "brightness", "contrast", "gaussian_noise", "blur",
                 "flip", "Rotate", 7, "blur"]
        c = ClassicalAugmentation(names, probability=1)
        assert c.transforms is names and c.probability == 1.0 and type(c.probability) is float
        assert kinds(c.pipeline) == ["HorizontalFlip", "VerticalFlip", "Rotate", "RandomBrightnessContrast",
                                     "RandomBrightnessContrast", "GaussNoise", "Blur", "Blur"]
        assert all(t.p == 1.0 for t in c.pipeline.transforms)
        _, _, rotate, brightness, contrast, noise, blur, _ = c.pipeline.transforms
        assert (brightness.brightness_limit, brightness.contrast_limit) == ((-0.2, 0.2), (0, 0))
        assert (contrast.brightness_limit, contrast.contrast_limit) == ((0, 0), (-0.2, 0.2))
        assert noise.std_range == pytest.approx((math.sqrt(10) / 255, math.sqrt(50) / 255))
        assert blur.blur_limit == (3, 3)

    def test_noise_has_the_documented_variance(self):
        c = ClassicalAugmentation(["gaussian_noise"], probability=1)
        image = np.full((1, 64, 64, 3), 128, dtype=np.uint8)
        stds = [np.std(c.apply(image)[0] * 255.0) for _ in range(8)]
        assert all(2.5 < s < 8.0 for s in stds), stds

    def test_configuration_decides_alone(self):
        config = {"VerticalFlip": {"p": 1.0}, "NoSuchTransform": {"p": 1}, "Blur": [("blur_limit", 5)]}
        c = ClassicalAugmentation(["rotate"], albumentations_config=config, probability=0.1)
        assert c.albumentations_config is config
        assert kinds(c.pipeline) == ["VerticalFlip", "Blur"]
        assert c.pipeline.transforms[0].p == 1.0 and c.pipeline.transforms[1].blur_limit == (3, 5)
        assert kinds(ClassicalAugmentation(["blur"], albumentations_config={}).pipeline) == ["Blur"]

    @pytest.mark.parametrize("config", [{"Blur": None}, {"Blur": 5}, {3: {}}, {"Blur": {1: 2}}])
    def test_bad_configuration_raises(self, config):
        with pytest.raises(TypeError):
            ClassicalAugmentation(albumentations_config=config)

    @pytest.mark.parametrize(
        "kwargs, message",
        [({"transforms": ("rotate",)}, "Argument 'transforms' has incorrect type (expected list, got tuple)"),
         ({"albumentations_config": []}, "Argument 'albumentations_config' has incorrect type (expected dict, got list)")],
    )
    def test_argument_types(self, kwargs, message):
        with pytest.raises(TypeError) as info:
            ClassicalAugmentation(**kwargs)
        assert str(info.value) == message

    def test_log_lines(self, caplog):
        with caplog.at_level(logging.INFO, logger="lumenor.data.augmentation"):
            ClassicalAugmentation(["flip"])
        assert caplog.messages == ["Initialized ClassicalAugmentation with transforms: ['flip']"]


class TestClassicalApply:
    def test_flips_on_eight_bit_images(self):
        images = np.random.default_rng(0).integers(0, 256, size=(3, 5, 4, 3), dtype=np.uint8)
        out = ClassicalAugmentation(["horizontal_flip"], probability=1).apply(images)
        assert out.dtype == np.float32 and out.shape == images.shape
        np.testing.assert_array_equal(out, images[:, :, ::-1].astype(np.float32) / 255.0)
        both = ClassicalAugmentation(["horizontal_flip", "vertical_flip"], probability=1).apply(list(images))
        np.testing.assert_array_equal(both, images[:, ::-1, ::-1].astype(np.float32) / 255.0)

    @pytest.mark.parametrize(
        "image, expected",
        [
            (np.array([[0.0, 0.5], [1.0, 0.25]]), np.array([[0, 127], [255, 63]])),            # scaled
            (np.array([[-1.0, -0.5], [1.0, 0.0]]), np.array([[0, 0], [255, 0]])),              # scaled, clipped
            (np.array([[300.0, 2.5], [-4.0, 12.9]], dtype=np.float32), np.array([[255, 2], [0, 12]])),  # clipped
            (np.array([[0, 1], [1, 0]], dtype=np.uint8), np.array([[0, 255], [255, 0]])),       # maximum 1
            (np.array([[7, 200], [0, 3]], dtype=np.uint8), np.array([[7, 200], [0, 3]])),       # unchanged
            (np.array([[700, -3], [5, 9]], dtype=np.int64), np.array([[255, 0], [5, 9]])),      # clipped
            (np.array([[1.0, 0.0], [0.0, 0.0]], dtype=np.float16), np.array([[255, 0], [0, 0]])),
        ],
        ids=["unit", "signed-unit", "float-wide", "uint8-bits", "uint8", "int64", "float16"],
    )
    def test_eight_bit_conversion(self, image, expected):
        out = ClassicalAugmentation(["flip"]).apply(image[None])
        np.testing.assert_array_equal(out[0], expected.astype(np.float32) / 255.0)

    def test_single_image_is_a_batch_of_rows_and_empty_batch_is_empty(self):
        image = np.zeros((4, 6, 3), dtype=np.uint8)
        assert ClassicalAugmentation(["flip"]).apply(image).shape == (4, 6, 3)
        empty = ClassicalAugmentation().apply(np.zeros((0, 8, 8, 3), dtype=np.uint8))
        assert empty.shape == (0,) and empty.dtype == np.float64

    def test_images_of_different_shapes_cannot_stack(self):
        with pytest.raises(ValueError):
            ClassicalAugmentation(["flip"]).apply([np.zeros((2, 2), np.uint8), np.zeros((3, 3), np.uint8)])

    def test_pipeline_that_is_not_built(self, caplog):
        c = ClassicalAugmentation()
        c.pipeline = None
        data = np.zeros((1, 2, 2))
        with caplog.at_level(logging.WARNING, logger="lumenor.data.augmentation"):
            assert c.apply(data) is data
        assert caplog.messages == ["Pipeline not built, returning original data"]


MISSING_PACKAGE = """
import logging, sys
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stdout)
import lumenor.data.augmentation as aug
assert "albumentations" not in sys.modules
sys.modules["albumentations"] = None
c = aug.ClassicalAugmentation()
data = [1, 2]
assert c.apply(data) is data and c.pipeline is None and c.albumentations_available is False
h = aug.HybridAugmentation(classical_transforms=["rotate"], quantum_config={"random_seed": 0})
print("done")
"""


def test_without_albumentations_data_pass_through_with_warnings():
    done = subprocess.run([sys.executable, "-c", MISSING_PACKAGE], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:3] == [
        "WARNING albumentations not available. Install with: pip install albumentations",
        "INFO Initialized ClassicalAugmentation with transforms: ['horizontal_flip', 'rotate']",
        "WARNING Albumentations not available, returning original data",
    ]
    assert lines[-1] == "done"


# ---------------------------------------------------------------------------------------------
# Composition

class TestHybrid:
    def test_defaults_have_no_classical_part(self, caplog):
        with caplog.at_level(logging.INFO, logger="lumenor.data.augmentation"):
            h = HybridAugmentation()
        assert h.classical_aug is None and h.apply_classical_first is True
        assert h.quantum_aug.probability == 0.5
        assert caplog.messages[-1] == "Initialized HybridAugmentation: classical_first=True"
        for empty in (HybridAugmentation(classical_transforms=[], quantum_config={}),):
            assert empty.classical_aug is None

    def test_parts_get_their_settings_and_run_in_order(self, caplog):
        transforms = ["horizontal_flip"]
        h = HybridAugmentation(transforms, {"random_seed": 5, "amplitude_noise": 0.0}, apply_classical_first=0,
                               classical_probability=1, quantum_probability=1)
        assert h.apply_classical_first is False
        assert h.classical_aug.transforms is transforms and h.classical_aug.probability == 1.0
        assert h.quantum_aug.probability == 1.0 and h.quantum_aug.amplitude_noise == 0.0
        calls = []

        class Recorder:
            def __init__(self, name):
                self.name = name

            def apply(self, data):
                calls.append(self.name)
                return data + [self.name]

        h.classical_aug, h.quantum_aug = Recorder("classical"), Recorder("quantum")
        assert h.apply([]) == ["quantum", "classical"]
        h.apply_classical_first = True
        assert h.apply([]) == ["classical", "quantum"]
        h.classical_aug = None
        assert h.apply([]) == ["quantum"]

    def test_repeated_probability_is_the_interpreters_error(self):
        with pytest.raises(TypeError, match="got multiple values for keyword argument 'probability'"):
            HybridAugmentation(quantum_config={"probability": 0.9})
        with pytest.raises(TypeError):
            HybridAugmentation(quantum_config={"unknown": 1})

    def test_seeded_hybrid_matches_its_quantum_part(self):
        x = batch((4, 4), np.float64)
        h = HybridAugmentation(quantum_config={"random_seed": 8}, quantum_probability=1)
        ref = Transcription(probability=1, random_seed=8)
        np.testing.assert_allclose(h.apply(x), ref.apply(x), rtol=1e-12)


class TestPipelineAndFactory:
    def test_pipeline_keeps_the_callers_list(self, caplog):
        steps = []
        with caplog.at_level(logging.INFO, logger="lumenor.data.augmentation"):
            p = AugmentationPipeline(steps)
        assert caplog.messages == ["Initialized AugmentationPipeline with 0 augmentations"]
        data = object()
        assert p.apply(data) is data and p(data) is data
        steps.append(QuantumAugmentation(probability=1, random_seed=1))
        steps.append(QuantumAugmentation(probability=1, random_seed=2))
        x = batch((3, 4), np.complex128)
        want = Transcription(probability=1, random_seed=2).apply(Transcription(probability=1, random_seed=1).apply(x))
        np.testing.assert_allclose(p(x), want, rtol=1e-12)

    def test_pipeline_errors(self):
        with pytest.raises(TypeError, match="Argument 'augmentations' has incorrect type \\(expected list, got tuple\\)"):
            AugmentationPipeline((QuantumAugmentation(),))
        with pytest.raises(AttributeError):
            AugmentationPipeline([{"kind": "quantum"}]).apply(np.zeros(2))

    def test_factory(self):
        q = create_augmentation()
        assert type(q) is QuantumAugmentation and q.probability == 0.5
        c = create_augmentation("classical", transforms=["rotate"])
        assert type(c) is ClassicalAugmentation and c.transforms == ["rotate"] and c.probability == 0.5
        h = create_augmentation("hybrid", classical_transforms=["flip"])
        assert kinds(h.classical_aug.pipeline) == []
        assert h.classical_aug.apply(np.ones((1, 2, 2), np.uint8)).dtype == np.float32

    @pytest.mark.parametrize("kind", ["Quantum", "pca", ""])
    def test_factory_refuses_other_kinds(self, kind):
        with pytest.raises(ValueError) as info:
            create_augmentation(kind)
        assert str(info.value) == f"Unsupported augmentation type: {kind}. Use 'quantum', 'classical', or 'hybrid'"

    def test_factory_argument_errors(self):
        with pytest.raises(TypeError):
            create_augmentation(None)
        with pytest.raises(TypeError):
            create_augmentation("quantum", "classical")
        with pytest.raises(TypeError):
            create_augmentation("quantum", transforms=["x"])

    def test_module_contents(self):
        assert aug.np is np and aug.logger.name == "lumenor.data.augmentation"
        assert list(ClassicalAugmentation.DEFAULT_TRANSFORMS) == [
            "horizontal_flip", "vertical_flip", "rotate", "brightness", "contrast", "gaussian_noise", "blur"]
        assert ClassicalAugmentation.DEFAULT_TRANSFORMS["gaussian_noise"] == {"var_limit": (10, 50), "p": 0.3}
