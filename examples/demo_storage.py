"""A small training loop that logs its steps and epochs to a Parquet file and saves a Zarr
checkpoint per epoch; then reads the metrics back with pandas and loads the latest checkpoint."""

import asyncio
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from lumenor.storage.morvelt import AsyncMetricsLogger, QuantumMetrics
from lumenor.storage.pravok import CheckpointManager


async def train(workdir, epochs=3, steps=20):
    rng = np.random.default_rng(7)
    weights = rng.standard_normal((4, 3)).astype(np.float32)
    momentum = np.zeros_like(weights)
    logger = AsyncMetricsLogger(workdir / "metrics.parquet", flush_interval=25)
    checkpoints = CheckpointManager(workdir / "checkpoints", keep_last=2)
    step = 0
    for epoch in range(1, epochs + 1):
        losses = []
        for _ in range(steps):
            grad = 0.1 * weights + 0.01 * rng.standard_normal(weights.shape).astype(np.float32)
            momentum = 0.9 * momentum + grad
            weights -= 0.05 * momentum
            loss = float(np.mean(weights ** 2))
            losses.append(loss)
            await logger.log_step(epoch, step, loss, float(np.linalg.norm(grad)),
                                  grad_max=float(grad.max()), grad_min=float(grad.min()), batch_time_ms=1.5)
            step += 1
        await logger.log_epoch(epoch, {"loss": float(np.mean(losses)), "circuits_executed": steps * 8,
                                       "qubits_used": 4, "circuit_time_ms": 12.0},
                               {"loss": float(np.mean(losses)) * 1.1})
        await logger.log(QuantumMetrics(epoch, step, 0.0, losses[-1], circuit_depth=2 * epoch,
                                        entangling_gates=3 * epoch, expressibility_score=0.5 + 0.1 * epoch))
        await checkpoints.save(epoch, {"weights": weights}, {"momentum": momentum, "lr": 0.05},
                               {"mean_loss": float(np.mean(losses))})
    logger.stop()
    print("logger:", logger.stats()["writer"])
    return checkpoints


def main():
    with tempfile.TemporaryDirectory(prefix="lumenor_storage_") as tmp:
        workdir = Path(tmp)
        checkpoints = asyncio.run(train(workdir))

        frame = pd.read_parquet(workdir / "metrics.parquet")
        print(f"metrics file: {len(frame)} rows, {len(frame.columns)} columns")
        with pd.option_context("display.width", 120, "display.max_columns", 8):
            print(frame[frame["step"] == -1][["epoch", "step", "train_loss", "val_loss", "circuits_executed"]])
            print(frame.dropna(subset=["circuit_depth"])[["epoch", "train_loss", "circuit_depth",
                                                            "expressibility_score"]])

        latest = checkpoints.latest_checkpoint()
        print(f"checkpoints kept: {checkpoints.list_checkpoints()}, latest {latest}")
        state = asyncio.run(checkpoints.load(latest))
        print(f"  weights {state['model_state']['weights'].shape}, "
              f"lr {state['optimizer_state']['lr']}, mean loss {state['metadata']['mean_loss']:.4f}")
        info = checkpoints.get_checkpoint_info(latest)
        print(f"  model size {info['model_size_mb'] * 1024:.3f} kB")


if __name__ == "__main__":
    main()
