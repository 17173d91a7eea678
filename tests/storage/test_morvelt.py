"""Metric records and AsyncMetricsLogger: rows from an event loop into the Parquet file."""

import asyncio
import dataclasses
import math
import time

import pandas as pd
import pyarrow.parquet as pq
import pytest

from lumenor.storage.morvelt import AsyncMetricsLogger, QuantumMetrics, TrainingMetrics
from lumenor.storage.pelvrane import AsyncMetricsWriter
from lumenor.storage.urbelmin import AsyncBuffer

TRAINING_FIELDS = [
    "epoch", "step", "timestamp", "train_loss", "val_loss", "grad_norm", "grad_max", "grad_min",
    "circuit_execution_time_ms", "circuits_executed", "qubits_used", "shots_per_circuit", "backend",
    "queue_time_ms", "cost_usd", "credits_used", "batch_time_ms", "throughput_samples_per_sec",
]
QUANTUM_FIELDS = [
    "epoch", "step", "timestamp", "train_loss", "val_loss", "grad_norm", "gradient_variance",
    "gradient_snr", "circuit_depth", "entangling_gates", "measurement_bases_used", "shots_per_circuit",
    "expressibility_score", "entanglement_entropy", "circuit_execution_time_ms",
    "measurement_efficiency", "cache_hit_rate", "shots_used", "estimated_cost_usd",
    "circuits_executed", "qubits_used", "backend", "queue_time_ms", "grad_max", "grad_min",
    "cost_usd", "credits_used", "batch_time_ms", "throughput_samples_per_sec",
]


class TestTrainingMetrics:
    def test_defaults_and_row(self):
        row = TrainingMetrics(epoch=1, step=100, timestamp=123.5, train_loss=0.5).to_dict()
        assert list(row) == TRAINING_FIELDS
        assert row == {
            "epoch": 1, "step": 100, "timestamp": 123.5, "train_loss": 0.5, "val_loss": None,
            "grad_norm": 0.0, "grad_max": 0.0, "grad_min": 0.0, "circuit_execution_time_ms": 0.0,
            "circuits_executed": 0, "qubits_used": 0, "shots_per_circuit": 1024, "backend": "simulator",
            "queue_time_ms": None, "cost_usd": None, "credits_used": None, "batch_time_ms": 0.0,
            "throughput_samples_per_sec": 0.0,
        }

    def test_is_a_data_class(self):
        assert dataclasses.is_dataclass(TrainingMetrics)
        assert [f.name for f in dataclasses.fields(TrainingMetrics)] == TRAINING_FIELDS
        record = TrainingMetrics(*range(4))
        assert dataclasses.asdict(record) == record.to_dict()
        assert repr(record).startswith("TrainingMetrics(epoch=0, step=1, timestamp=2, train_loss=3, val_loss=None,")

    def test_values_are_not_checked(self):
        assert TrainingMetrics("one", 2, 3.0, 0.1).to_dict()["epoch"] == "one"

    def test_row_is_a_deep_copy(self):
        record = TrainingMetrics(1, 2, 3.0, 0.1, backend=["a"])
        row = record.to_dict()
        record.backend.append("b")
        record.train_loss = 9.0
        assert row["backend"] == ["a"] and row["train_loss"] == 0.1

    @pytest.mark.parametrize("kwargs", [
        dict(epoch=1, step=2, timestamp=3.0),
        dict(step=2, timestamp=3.0, train_loss=0.1),
        dict(epoch=1, step=2, timestamp=3.0, train_loss=0.1, gradient_snr=1.0),
    ], ids=["no train_loss", "no epoch", "foreign field"])
    def test_construction_errors(self, kwargs):
        with pytest.raises(TypeError):
            TrainingMetrics(**kwargs)

    def test_equality(self):
        a, b = TrainingMetrics(1, 2, 3.0, 0.1), TrainingMetrics(1, 2, 3.0, 0.1)
        assert a == b
        b.grad_norm = 0.5
        assert a != b
        assert TrainingMetrics(1, 2, 3.0, 0.1) != QuantumMetrics(1, 2, 3.0, 0.1)


class TestQuantumMetrics:
    def test_defaults_and_order(self):
        record = QuantumMetrics(1, 2, 3.0, 0.4)
        row = record.to_dict()
        assert list(row) == QUANTUM_FIELDS and len(row) == 29
        assert row["measurement_bases_used"] == 1 and row["measurement_efficiency"] == 1.0
        assert row["expressibility_score"] is None and row["entanglement_entropy"] is None
        assert row["shots_per_circuit"] == 1024 and row["backend"] == "simulator"
        assert QUANTUM_FIELDS.index("grad_max") == 23

    def test_orchestrator_keywords(self):
        record = QuantumMetrics(epoch=2, step=7, timestamp=1.0, train_loss=0.3, grad_norm=0.9,
                                gradient_variance=0.1, gradient_snr=4.0, circuit_depth=6,
                                entangling_gates=3, expressibility_score=0.7)
        assert (record.circuit_depth, record.gradient_snr, record.expressibility_score) == (6, 4.0, 0.7)

    @pytest.mark.parametrize("cost, estimated, expected", [
        (1.5, 3.0, 1.5), (None, 3.0, 3.0), (0.0, 3.0, 3.0), (None, 0.0, 0.0),
    ])
    def test_cost_in_the_basic_record(self, cost, estimated, expected):
        basic = QuantumMetrics(1, 2, 3.0, 0.1, cost_usd=cost, estimated_cost_usd=estimated).to_training_metrics()
        assert basic.cost_usd == expected

    def test_not_a_number_cost_stays(self):
        basic = QuantumMetrics(1, 2, 3.0, 0.1, cost_usd=math.nan, estimated_cost_usd=3.0).to_training_metrics()
        assert math.isnan(basic.cost_usd)

    def test_basic_record_copies_the_shared_fields(self):
        extended = QuantumMetrics(1, 2, 3.0, 0.1, backend="ionq", shots_per_circuit=100, grad_max=0.9,
                                  grad_min=-0.9, queue_time_ms=12.0, credits_used=2.0, batch_time_ms=5.0,
                                  throughput_samples_per_sec=40.0, circuit_depth=5)
        basic = extended.to_training_metrics()
        assert type(basic) is TrainingMetrics
        expected = {k: v for k, v in extended.to_dict().items() if k in TRAINING_FIELDS}
        expected["cost_usd"] = 0.0
        assert basic.to_dict() == expected
        assert basic.val_loss is None


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def logger(tmp_path):
    made = []

    def make(**kwargs):
        lg = AsyncMetricsLogger(tmp_path / "logs" / "metrics.parquet", **kwargs)
        made.append(lg)
        return lg

    yield make
    for lg in made:
        lg.stop()


def stopped(make, **kwargs):
    """A logger whose writer has ended, so rows stay in its buffer for inspection."""
    lg = make(**kwargs)
    lg.stop()
    return lg


class TestLoggerConstruction:
    def test_defaults(self, logger, tmp_path):
        lg = logger()
        assert lg.output_path == tmp_path / "logs" / "metrics.parquet"
        assert isinstance(lg.buffer, AsyncBuffer) and isinstance(lg.writer, AsyncMetricsWriter)
        assert (lg.buffer.maxsize, lg.buffer.name) == (1000, "metrics")
        assert (lg.writer.flush_interval, lg.writer.flush_seconds) == (100, 10.0)
        assert lg.writer.buffer is lg.buffer and lg.writer.output_path == lg.output_path
        assert lg.writer.is_alive()
        assert list(lg.stats()) == ["buffer", "writer"]
        assert lg.stats()["buffer"]["name"] == "metrics"

    def test_argument_checks(self, tmp_path):
        with pytest.raises(TypeError, match="output_path"):
            AsyncMetricsLogger(42)
        with pytest.raises(TypeError, match="buffer_size"):
            AsyncMetricsLogger(tmp_path / "m.parquet", buffer_size="big")
        with pytest.raises(TypeError, match="flush_interval"):
            AsyncMetricsLogger(tmp_path / "m.parquet", flush_interval=None)


class TestLogStep:
    def test_row(self, logger):
        lg = stopped(logger)
        before = time.time()
        assert run(lg.log_step(epoch=1, step=100, train_loss=0.5)) is None
        row = lg.buffer.pop(0)
        assert list(row) == TRAINING_FIELDS
        assert before <= row["timestamp"] <= time.time()
        expected = TrainingMetrics(1, 100, row["timestamp"], 0.5).to_dict()
        assert row == expected

    def test_extra_fields(self, logger):
        lg = stopped(logger)
        run(lg.log_step(2, 5, 0.25, 1.5, val_loss=0.3, backend="ionq", batch_time_ms=7.0))
        row = lg.buffer.pop(0)
        assert (row["grad_norm"], row["val_loss"], row["backend"], row["batch_time_ms"]) == (1.5, 0.3, "ionq", 7.0)

    @pytest.mark.parametrize("extra", [{"gradient_variance": 0.1}, {"timestamp": 1.0}, {"nope": 1}])
    def test_bad_extra_keyword_pushes_nothing(self, logger, extra):
        lg = stopped(logger)
        coro = lg.log_step(1, 1, 0.5, **extra)  # checked when awaited
        with pytest.raises(TypeError):
            run(coro)
        assert len(lg.buffer) == 0

    def test_integer_arguments_are_truncated(self, logger):
        lg = stopped(logger)
        run(lg.log_step(2.9, 7.2, 1))
        row = lg.buffer.pop(0)
        assert (row["epoch"], row["step"], row["train_loss"]) == (2, 7, 1.0)
        assert type(row["train_loss"]) is float

    @pytest.mark.parametrize("args", [("1", 2, 0.5), (1, None, 0.5), (1, 2, "low"), (1, 2, 0.5, "x")])
    def test_wrong_types_are_refused_by_the_call(self, logger, args):
        lg = stopped(logger)
        with pytest.raises(TypeError):
            lg.log_step(*args)
        assert len(lg.buffer) == 0

    def test_never_suspends_and_pushes_only_when_awaited(self, logger):
        lg = stopped(logger)
        coro = lg.log_step(1, 1, 0.5)
        assert len(lg.buffer) == 0
        with pytest.raises(StopIteration):
            coro.send(None)  # completes in its first step
        assert len(lg.buffer) == 1
        lg.log_step(1, 2, 0.5).close()
        assert len(lg.buffer) == 1

    def test_full_buffer_drops_quietly(self, logger):
        lg = stopped(logger, buffer_size=2)
        for step in range(3):
            assert run(lg.log_step(1, step, 0.1)) is None
        stats = lg.stats()["buffer"]
        assert (stats["pushed"], stats["dropped"]) == (2, 1)


class TestLogEpoch:
    def test_summary_row(self, logger):
        lg = stopped(logger)
        run(lg.log_epoch(3, {"loss": 0.2, "unread": 1}))
        row = lg.buffer.pop(0)
        assert list(row) == TRAINING_FIELDS
        assert (row["epoch"], row["step"], row["train_loss"], row["val_loss"]) == (3, -1, 0.2, None)
        assert "unread" not in row

    def test_defaults_and_keys(self, logger):
        lg = stopped(logger)
        run(lg.log_epoch(1, {}))
        run(lg.log_epoch(2, {"circuit_execution_time_ms": 9.0, "circuit_time_ms": 4.0, "grad_norm": 0.7,
                             "circuits_executed": 12, "qubits_used": 4, "backend": "qpu"}))
        empty, full = lg.buffer.pop(0), lg.buffer.pop(0)
        assert (empty["train_loss"], empty["grad_norm"], empty["circuits_executed"], empty["backend"]) == \
            (0.0, 0.0, 0, "simulator")
        assert empty["circuit_execution_time_ms"] == 0.0
        assert (full["circuit_execution_time_ms"], full["grad_norm"], full["circuits_executed"],
                full["qubits_used"], full["backend"]) == (4.0, 0.7, 12, 4, "qpu")

    @pytest.mark.parametrize("val, expected", [(None, None), ({}, None), ({"acc": 0.9}, None), ({"loss": 0.25}, 0.25)])
    def test_validation_loss(self, logger, val, expected):
        lg = stopped(logger)
        run(lg.log_epoch(1, {"loss": 0.3}, val))
        assert lg.buffer.pop(0)["val_loss"] == expected

    @pytest.mark.parametrize("args", [("x", {}), (1, [("loss", 1)]), (1, {}, [])])
    def test_wrong_types(self, logger, args):
        lg = stopped(logger)
        with pytest.raises(TypeError):
            lg.log_epoch(*args)


class TestLogRecord:
    def test_quantum_row(self, logger):
        lg = stopped(logger)
        run(lg.log(QuantumMetrics(1, 2, 3.0, 0.4)))
        run(lg.log(TrainingMetrics(1, 3, 3.0, 0.4)))
        assert list(lg.buffer.pop(0)) == QUANTUM_FIELDS
        assert list(lg.buffer.pop(0)) == TRAINING_FIELDS

    def test_object_without_to_dict(self, logger):
        lg = stopped(logger)
        with pytest.raises(AttributeError):
            run(lg.log(object()))
        assert len(lg.buffer) == 0


@pytest.mark.parametrize("log", [lambda lg: lg.log_step(1, 2, 0.5), lambda lg: lg.log_epoch(1, {})],
                         ids=["step", "epoch"])
def test_rows_are_stamped_by_time_time(logger, monkeypatch, log):
    lg = stopped(logger)
    monkeypatch.setattr(time, "time", lambda: 1234.5)
    run(log(lg))
    assert lg.buffer.pop(0)["timestamp"] == 1234.5


class TestEndToEnd:
    def test_rows_reach_the_file(self, tmp_path):
        path = tmp_path / "run" / "metrics.parquet"

        async def train():
            lg = AsyncMetricsLogger(path, flush_interval=10)
            for epoch in range(3):
                for step in range(25):
                    await lg.log_step(epoch, epoch * 25 + step, 1.0 / (step + 1), val_loss=None)
                await lg.log_epoch(epoch, {"loss": 0.1 * epoch}, {"loss": 0.2})
            await lg.log(QuantumMetrics(3, 75, time.time(), 0.05, circuit_depth=4))
            lg.stop()
            return lg

        lg = run(train())
        frame = pd.read_parquet(path)
        assert frame.shape == (79, 29)
        assert frame["step"].tolist()[:26] == list(range(25)) + [-1]
        assert frame["val_loss"].tolist()[25] == 0.2
        table = pq.read_table(path)
        assert table.schema.field("epoch").type.bit_width == 64
        assert lg.stats()["writer"]["rows_written"] == 79
        assert lg.stats()["buffer"]["popped"] == 79

    def test_concurrent_tasks(self, tmp_path):
        path = tmp_path / "metrics.parquet"

        async def worker(lg, k):
            for step in range(50):
                await lg.log_step(k, step, 0.5)
                await asyncio.sleep(0)

        async def main():
            lg = AsyncMetricsLogger(path, buffer_size=10000, flush_interval=30)
            await asyncio.gather(*(worker(lg, k) for k in range(6)))
            lg.stop()

        run(main())
        frame = pd.read_parquet(path)
        assert sorted(zip(frame["epoch"], frame["step"])) == [(k, s) for k in range(6) for s in range(50)]

    def test_a_logger_never_stopped_writes_its_rows_at_exit(self, tmp_path):
        import os
        import subprocess
        import sys
        target = tmp_path / "exit.parquet"
        script = (
            "import asyncio\n"
            "from lumenor.storage.morvelt import AsyncMetricsLogger\n"
            f"lg = AsyncMetricsLogger({str(target)!r})\n"
            "async def main():\n"
            "    for step in range(7):\n"
            "        await lg.log_step(1, step, 0.5)\n"
            "asyncio.run(main())\n"
        )
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert done.returncode == 0, done.stderr
        assert pq.read_table(target).column("step").to_pylist() == list(range(7))

    def test_rows_after_stop_stay_in_the_buffer(self, tmp_path):
        path = tmp_path / "metrics.parquet"

        async def main():
            lg = AsyncMetricsLogger(path)
            await lg.log_step(1, 1, 0.5)
            lg.stop()
            await lg.log_step(1, 2, 0.5)
            return lg

        lg = run(main())
        assert pq.read_table(path).num_rows == 1
        assert len(lg.buffer) == 1


class TestDroppedLoggers:
    """A logger that nothing refers to any more ends its writer thread, as a file object closes."""

    def test_a_dropped_logger_writes_its_rows_and_its_thread_ends(self, tmp_path):
        import gc
        path = tmp_path / "metrics.parquet"

        async def main():
            lg = AsyncMetricsLogger(path)
            for step in range(5):
                await lg.log_step(1, step, 0.5)
            return lg.writer

        writer = run(main())  # the logger itself is gone now
        gc.collect()
        writer.join(timeout=5.0)
        assert not writer.is_alive()
        assert pq.read_table(path).column("step").to_pylist() == list(range(5))

    def test_many_dropped_loggers_leave_no_threads(self, tmp_path):
        import threading
        before = {t.ident for t in threading.enumerate()}

        async def one(k):
            lg = AsyncMetricsLogger(tmp_path / f"m{k}.parquet")
            await lg.log_step(k, 0, 0.5)

        for k in range(20):
            run(one(k))
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline and {t.ident for t in threading.enumerate()} - before:
            time.sleep(0.05)
        assert [t.name for t in threading.enumerate() if t.ident not in before] == []
        assert [pq.read_table(tmp_path / f"m{k}.parquet").column("epoch").to_pylist() for k in range(20)] == [
            [k] for k in range(20)]


class TestRowsThatDoNotCombine:
    """A value that cannot share its column with the others holds back its own row only."""

    @staticmethod
    async def log_rows(lg, bad_at, bad, pause_at=None):
        for step in range(400):
            if step == pause_at:  # the rows before it reach the file first
                await asyncio.sleep(0)
                while lg.stats()["writer"]["rows_written"] < pause_at:
                    await asyncio.sleep(0.01)
            await lg.log_step(1, step, 0.5, val_loss=bad if step == bad_at else step / 400)

    @pytest.mark.parametrize("bad, pause_at", [
        ("n/a", None),       # among floats of the same flush
        ("n/a", 200),        # after the file holds the column as floats
        (object(), None),    # a value no table cell holds
    ], ids=["text-among-floats", "text-after-the-file", "object"])
    def test_only_the_clashing_row_is_held(self, tmp_path, capsys, bad, pause_at):
        path = tmp_path / "metrics.parquet"

        async def main():
            lg = AsyncMetricsLogger(path, buffer_size=1000, flush_interval=100)
            await self.log_rows(lg, 250, bad, pause_at)
            lg.stop()
            return lg

        lg = run(main())
        steps = pq.read_table(path).column("step").to_pylist()
        assert steps == [s for s in range(400) if s != 250]
        assert [r["step"] for r in lg.held_rows] == [250]
        held = lg.held_rows[0]["val_loss"]  # rows are copies of the records' fields
        assert type(held) is type(bad) and (held == bad or not isinstance(bad, str))
        lines = [l for l in capsys.readouterr().out.splitlines() if "⚠" in l]
        assert lines == ["⚠️  Held back 1 row: the values in column 'val_loss' do not combine with the "
                         "other rows; they are kept in held_rows, not written"]
        assert lg.stats()["writer"]["errors"] == 0 and lg.stats()["writer"]["rows_written"] == 399

    def test_the_larger_kind_wins_and_columns_are_named(self, tmp_path, capsys):
        buffer = AsyncBuffer(maxsize=100)
        writer = AsyncMetricsWriter(buffer, tmp_path / "m.parquet", flush_interval=100)
        writer.rows = ([{"a": 1.5, "b": "x"} for _ in range(5)] + [{"a": "n/a", "b": "y"}]
                       + [{"a": 2, "b": 3}, {"a": 2.5, "b": 4}])
        writer._flush()
        table = pq.read_table(tmp_path / "m.parquet")
        assert table.column("a").to_pylist() == [1.5] * 5 and table.column("b").to_pylist() == ["x"] * 5
        assert [r["b"] for r in writer.held_rows] == ["y", 3, 4] and writer.rows == []
        assert capsys.readouterr().out.splitlines() == [
            "⚠️  Held back 3 rows: values in the columns 'a' (1 row), 'b' (2 rows) do not combine with "
            "the other rows; they are kept in held_rows, not written"]
