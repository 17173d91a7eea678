"""Speed of the augmentation objects, printed as ratios side by side.

    PYTHONPATH=build/dev/stage:tools python bench/bench_augmentation.py [--quick]

1. QuantumAugmentation(probability=1, random_seed=0).apply on float64 (16384, 256) and
   complex128 (4096, 256) against the numpy transcription of its definition (results must be
   identical), the same three transforms in torch and in TensorFlow eager ops. Target: at
   least 1.5x the transcription, ahead of torch and TensorFlow.
2. ClassicalAugmentation(["horizontal_flip", "rotate"], probability=1).apply on 2,048 images
   of 32x32x3 against a Python loop over the same Albumentations Compose with the same casts,
   and tf.image flips with tf.keras.layers.RandomRotation. Target: at least 1.1x the loop,
   ahead of TensorFlow.
3. A hybrid and a three-step AugmentationPipeline against the sum of their parts. Target:
   composition overhead under 5%.
"""

import argparse
import os
import sys

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
sys.path.insert(0, os.path.dirname(__file__))

from timing import best_of, pin_threads, print_header  # noqa: E402

# Every side runs on all the cores it is given (numpy, torch and TensorFlow alike): the transforms
# are element-wise over large batches, where each library's own threading is part of its speed.
THREADS = pin_threads(len(os.sched_getaffinity(0)))  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

from lumenor.data.augmentation import (  # noqa: E402
    AugmentationPipeline,
    ClassicalAugmentation,
    HybridAugmentation,
    QuantumAugmentation,
)


def transcription(data, rng, r=0.1, sigma=0.01, rot=0.1, p=1.0):
    out = data.copy()
    if rng.rand() < p:
        shifts = rng.uniform(-r, r, size=out.shape)
        factors = np.exp(1j * shifts)
        out = out * factors if np.iscomplexobj(out) else out + shifts
    if rng.rand() < p:
        noisy = out + rng.normal(0, sigma, size=out.shape)
        if noisy.ndim == 2:
            norms = np.linalg.norm(noisy, axis=1, keepdims=True)
            noisy = noisy / np.where(norms == 0, 1, norms)
        out = noisy
    if rng.rand() < p:
        angles = rng.uniform(-rot, rot, size=out.shape[0])
        if out.ndim == 2 and out.shape[1] >= 2:
            rotated = out.copy()
            c, s = np.cos(angles), np.sin(angles)
            x0, x1 = out[:, 0], out[:, 1]
            rotated[:, 0] = c * x0 - s * x1
            rotated[:, 1] = s * x0 + c * x1
            out = rotated
    return out


def torch_version(torch):
    def run(x, gen):
        shifts = (torch.rand(x.shape, generator=gen, dtype=torch.float64) * 2 - 1) * 0.1
        out = x * torch.exp(1j * shifts) if x.is_complex() else x + shifts
        out = out + torch.randn(x.shape, generator=gen, dtype=torch.float64) * 0.01
        norms = torch.linalg.vector_norm(out, dim=1, keepdim=True)
        out = out / torch.where(norms == 0, torch.ones_like(norms), norms)
        angles = (torch.rand(x.shape[0], generator=gen, dtype=torch.float64) * 2 - 1) * 0.1
        c, s = torch.cos(angles), torch.sin(angles)
        rotated = out.clone()
        rotated[:, 0] = c * out[:, 0] - s * out[:, 1]
        rotated[:, 1] = s * out[:, 0] + c * out[:, 1]
        return rotated
    return run


def tf_version(tf):
    def run(x, gen):
        shape = tf.shape(x)
        shifts = gen.uniform(shape, -0.1, 0.1, dtype=tf.float64)
        if x.dtype.is_complex:
            out = x * tf.exp(tf.complex(tf.zeros_like(shifts), shifts))
            out = out + tf.cast(gen.normal(shape, 0.0, 0.01, dtype=tf.float64), out.dtype)
            norms = tf.cast(tf.norm(out, axis=1, keepdims=True), out.dtype)
        else:
            out = x + shifts + gen.normal(shape, 0.0, 0.01, dtype=tf.float64)
            norms = tf.norm(out, axis=1, keepdims=True)
        out = out / tf.where(norms == 0, tf.ones_like(norms), norms)
        angles = gen.uniform(shape[:1], -0.1, 0.1, dtype=tf.float64)
        c, s = tf.cast(tf.cos(angles), out.dtype), tf.cast(tf.sin(angles), out.dtype)
        x0, x1 = out[:, 0], out[:, 1]
        return tf.concat([tf.stack([c * x0 - s * x1, s * x0 + c * x1], axis=1), out[:, 2:]], axis=1)
    return run


def quantum(quick, torch, tf):
    print("1. QuantumAugmentation.apply, probability 1 (ms per call; ratio = peer / ours)")
    print(f"   {'batch':<24}{'ours':>9}{'numpy':>9}{'torch':>9}{'tf':>9}{'x numpy':>9}{'x torch':>9}{'x tf':>8}")
    cases = [((16384, 256), np.float64), ((4096, 256), np.complex128)]
    if quick:
        cases = [((2048, 256), np.float64), ((512, 256), np.complex128)]
    for shape, dtype in cases:
        g = np.random.default_rng(0)
        x = g.normal(size=shape).astype(dtype)
        if dtype == np.complex128:
            x = x + 1j * g.normal(size=shape)
        ours = QuantumAugmentation(probability=1, random_seed=0)
        rng = np.random.RandomState(0)
        assert np.allclose(ours.apply(x), transcription(x, rng), rtol=1e-12, atol=1e-14)
        t_ours = best_of(lambda: ours.apply(x))
        t_np = best_of(lambda: transcription(x, rng))
        tx = torch.from_numpy(x)
        gen = torch.Generator().manual_seed(0)
        run_torch = torch_version(torch)
        t_torch = best_of(lambda: run_torch(tx, gen))
        fx = tf.constant(x)
        tgen = tf.random.Generator.from_seed(0)
        run_tf = tf_version(tf)
        t_tf = best_of(lambda: run_tf(fx, tgen))
        label = f"{dtype.__name__} {shape}"
        print(f"   {label:<24}{t_ours*1e3:>9.1f}{t_np*1e3:>9.1f}{t_torch*1e3:>9.1f}{t_tf*1e3:>9.1f}"
              f"{t_np/t_ours:>9.2f}{t_torch/t_ours:>9.2f}{t_tf/t_ours:>8.2f}")


def classical(quick, tf):
    import albumentations as A

    n = 256 if quick else 2048
    images = np.random.default_rng(1).integers(0, 256, size=(n, 32, 32, 3), dtype=np.uint8)
    ours = ClassicalAugmentation(["horizontal_flip", "rotate"], probability=1)
    pipeline = A.Compose([A.HorizontalFlip(p=1.0), A.Rotate(limit=15, p=1.0)])

    def loop():
        out = []
        for image in images:
            if image.max() <= 1.0:
                image = np.clip(image * 255, 0, 255).astype(np.uint8)
            elif image.dtype != np.uint8:
                image = np.clip(image, 0, 255).astype(np.uint8)
            result = pipeline(image=image)["image"]
            if result.dtype == np.uint8:
                result = result.astype(np.float32) / 255.0
            out.append(result)
        return np.array(out)

    rotation = tf.keras.layers.RandomRotation(15 / 360)
    batch = tf.constant(images)

    def tf_run():
        flipped = tf.image.flip_left_right(tf.cast(batch, tf.float32) / 255.0)
        return rotation(flipped, training=True)

    t_ours, t_loop, t_tf = best_of(lambda: ours.apply(images)), best_of(loop), best_of(tf_run)
    print(f"\n2. ClassicalAugmentation.apply, flip and rotate, {n} images 32x32x3 (ms per batch)")
    print(f"   ours {t_ours*1e3:.1f}  python loop {t_loop*1e3:.1f} (x{t_loop/t_ours:.2f})  "
          f"tf.image + RandomRotation {t_tf*1e3:.1f} (x{t_tf/t_ours:.2f})")


def composition(quick):
    x = np.random.default_rng(2).normal(size=(256 if quick else 2048, 256))
    q1, q2, q3 = (QuantumAugmentation(probability=1, random_seed=s) for s in (1, 2, 3))
    pipeline = AugmentationPipeline([q1, q2, q3])
    t_pipe = best_of(lambda: pipeline(x))
    t_parts = best_of(lambda: q3.apply(q2.apply(q1.apply(x))))
    images = np.random.default_rng(3).integers(0, 256, size=(128 if quick else 512, 8, 32), dtype=np.uint8)
    hybrid = HybridAugmentation(["horizontal_flip"], {"random_seed": 0}, classical_probability=1, quantum_probability=1)
    c, q = hybrid.classical_aug, hybrid.quantum_aug
    t_hybrid = best_of(lambda: hybrid.apply(images))
    t_sum = best_of(lambda: q.apply(c.apply(images)))
    print("\n3. composition overhead (ms per call)")
    print(f"   pipeline of 3 {t_pipe*1e3:.2f} vs parts {t_parts*1e3:.2f} ({(t_pipe/t_parts-1)*100:+.1f}%)   "
          f"hybrid {t_hybrid*1e3:.2f} vs parts {t_sum*1e3:.2f} ({(t_hybrid/t_sum-1)*100:+.1f}%)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    quick = parser.parse_args().quick
    print_header(__doc__.splitlines()[0] + " Every side runs on all the cores it is given.", peers=["numpy", "torch", "tensorflow-cpu", "albumentations"], threads=THREADS)
    import tensorflow as tf
    import torch

    torch.set_num_threads(THREADS)
    quantum(quick, torch, tf)
    classical(quick, tf)
    composition(quick)


if __name__ == "__main__":
    main()
