"""The bookkeeping of a short training loop: named metrics with the analyzer's verdicts, a
performance log written as JSON files, and an MLflow run on a SQLite store, read back with
MlflowClient. Everything lands in a temporary folder (never ./mlruns)."""

import json
import logging
import os
import tempfile
from pathlib import Path

import numpy as np

os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")

from lumenor.ml.denthal import PerformanceTracker  # noqa: E402
from lumenor.ml.orbelin import MetricsAnalyzer, create_orbelin  # noqa: E402
from lumenor.ml.tracking.tavrone import MLflowConfig, MLflowTracker  # noqa: E402


def main():
    logging.getLogger("mlflow").setLevel(logging.WARNING)
    logging.getLogger("alembic").setLevel(logging.WARNING)
    rng = np.random.default_rng(3)
    with tempfile.TemporaryDirectory(prefix="lumenor_tracking_") as tmp:
        folder = Path(tmp)
        metrics = create_orbelin(history_limit=1000)
        performance = PerformanceTracker(str(folder / "performance"), save_interval=5)
        uri = f"sqlite:///{folder / 'mlflow.db'}"
        tracker = MLflowTracker(MLflowConfig(tracking_uri=uri, experiment_name="demo_tracking",
                                             artifact_location=str(folder / "artifacts"), tags={"demo": "tracking"}))
        run_id = tracker.start_run("short_loop")
        tracker.log_params({"learning_rate": 0.05, "epochs": 3, "batches": 10})

        loss = 1.0
        for epoch in range(3):
            for batch in range(10):
                loss *= 0.93
                train = loss + 0.01 * rng.random()
                val = 1.1 * loss + 0.02 * rng.random()
                step = epoch * 10 + batch
                metrics.add_metrics({"train_loss": train, "val_loss": val}, step=step)
                performance.log_batch(batch, epoch, train, 0.3 * loss, 24, 5.0 + rng.random(), 0.05,
                                      cache_stats={"hit_rate": 0.5 + 0.05 * epoch}, method_used="spsa")
                tracker.log_metrics({"train_loss": train, "val_loss": val}, step=step)
            performance.log_epoch(epoch)

        analyzer = MetricsAnalyzer(metrics)
        print(metrics)
        print("train_loss statistics:", {k: round(v, 4) for k, v in metrics.get_statistics("train_loss").items()})
        print("trend:", analyzer.detect_trend("train_loss"),
              "| overfitting:", analyzer.detect_overfitting("train_loss", "val_loss"),
              "| convergence:", analyzer.get_convergence_status("train_loss"))

        print(performance)
        print("speed-up estimate:", performance.estimate_speedup())
        for name in ("batch_metrics.json", "epoch_metrics.json", "statistics.json"):
            data = json.loads((folder / "performance" / name).read_text())
            print(f"  {name}: {len(data)} entries")

        tracker.end_run()
        from mlflow import MlflowClient

        run = MlflowClient(uri).get_run(run_id)
        print("MLflow run:", run_id, run.info.status)
        print("  metrics read back:", {k: round(v, 4) for k, v in sorted(run.data.metrics.items())})
        print("  params:", dict(sorted(run.data.params.items())))


if __name__ == "__main__":
    main()
