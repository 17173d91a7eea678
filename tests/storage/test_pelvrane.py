"""AsyncMetricsWriter: a thread that drains a buffer into one gzip Parquet file, read back here
by pandas and pyarrow."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from lumenor.storage.pelvrane import AsyncMetricsWriter
from lumenor.storage.urbelmin import AsyncBuffer

STATS_KEYS = ["rows_written", "flushes", "errors", "pending_rows", "output_path"]


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.01)


@pytest.fixture
def path(tmp_path):
    return tmp_path / "runs" / "deep" / "metrics.parquet"


def flush_rows(writer, rows):
    writer.rows.extend(rows)
    writer._flush()


class TestConstruction:
    def test_defaults_and_directory(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        assert path.parent.is_dir() and not path.exists()
        assert (writer.flush_interval, writer.flush_seconds) == (100, 10.0)
        assert type(writer.flush_seconds) is float
        assert writer.daemon and writer.name == "AsyncMetricsWriter" and not writer.is_alive()
        assert isinstance(writer, threading.Thread)
        assert writer.output_path == path and writer.rows == []
        stats = writer.stats()
        assert list(stats) == STATS_KEYS
        assert stats == {"rows_written": 0, "flushes": 0, "errors": 0, "pending_rows": 0, "output_path": str(path)}

    def test_arguments(self, tmp_path):
        writer = AsyncMetricsWriter(AsyncBuffer(), str(tmp_path / "m.parquet"), 7.9, 2)
        assert writer.flush_interval == 7 and writer.flush_seconds == 2.0
        assert isinstance(writer.output_path, Path)
        with pytest.raises(TypeError, match="flush_interval"):
            AsyncMetricsWriter(AsyncBuffer(), tmp_path / "m.parquet", "many")
        with pytest.raises(TypeError):
            AsyncMetricsWriter(AsyncBuffer(), tmp_path / "m.parquet", 10, "soon")

    def test_stop_before_start_fails_after_setting_the_event(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        with pytest.raises(RuntimeError):
            writer.stop()
        assert writer._stop_event.is_set()

    def test_leftover_temporary_files_are_removed(self, path):
        path.parent.mkdir(parents=True)
        leftover = path.parent / ".metrics.parquet.4242-1.tmp"
        leftover.write_bytes(b"partial")
        unrelated = path.parent / ".other.parquet.1-1.tmp"
        unrelated.write_bytes(b"someone else's")
        AsyncMetricsWriter(AsyncBuffer(), path)
        assert not leftover.exists() and unrelated.exists()


class TestFileFormat:
    def test_first_flush_creates_the_file(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"epoch": 1, "loss": 0.5, "backend": "sim", "ok": True}])
        table = pq.read_table(path)
        assert table.column_names == ["epoch", "loss", "backend", "ok"]
        assert table.schema.types == [pa.int64(), pa.float64(), pa.string(), pa.bool_()]
        assert writer.stats()["rows_written"] == 1 and writer.flushes == 1 and writer.rows == []

    def test_flushes_append_in_order_with_the_union_of_columns(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"a": 1, "b": 1.5}, {"b": 2.5, "a": 2}])
        assert pd.read_parquet(path)["a"].tolist() == [1, 2]
        flush_rows(writer, [{"b": 3.5, "c": "x"}, {"a": 4, "d": None}])
        frame = pd.read_parquet(path)
        assert list(frame.columns) == ["a", "b", "c", "d"]
        assert frame["b"].tolist() == [1.5, 2.5, 3.5, None] or frame["b"].isna().tolist() == [False] * 3 + [True]
        table = pq.read_table(path)
        assert table.column("a").to_pylist() == [1, 2, None, 4]
        assert table.column("c").to_pylist() == [None, None, "x", None]
        assert table.column("d").to_pylist() == [None] * 4
        assert writer.rows_written == 4 and writer.flushes == 2

    def test_no_index_and_gzip(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"x": i, "y": float(i)} for i in range(10)])
        meta = pq.ParquetFile(path).metadata
        assert meta.num_columns == 2
        assert {meta.row_group(0).column(i).compression for i in range(2)} == {"GZIP"}
        assert list(pd.read_parquet(path).index) == list(range(10))

    def test_integer_column_stays_int64_with_nulls(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"step": 1, "cost": None}])
        flush_rows(writer, [{"step": None, "cost": None}, {"step": 3, "cost": None}])
        flush_rows(writer, [{"step": 4, "cost": 1.25}])
        table = pq.read_table(path)
        assert table.schema.field("step").type == pa.int64()
        assert table.column("step").to_pylist() == [1, None, 3, 4]
        # a column of nones takes the type of the first values that arrive
        assert table.schema.field("cost").type == pa.float64()
        assert table.column("cost").to_pylist() == [None, None, None, 1.25]

    def test_integers_widen_to_floats(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"loss": 1}])
        flush_rows(writer, [{"loss": 0.5}])
        table = pq.read_table(path)
        assert table.schema.field("loss").type == pa.float64()
        assert table.column("loss").to_pylist() == [1.0, 0.5]

    def test_rows_of_both_record_kinds_share_one_file(self, path):
        from lumenor.storage.morvelt import QuantumMetrics, TrainingMetrics
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [TrainingMetrics(1, 1, 10.0, 0.5).to_dict()])
        flush_rows(writer, [QuantumMetrics(1, 2, 11.0, 0.4, circuit_depth=3).to_dict()])
        flush_rows(writer, [TrainingMetrics(1, 3, 12.0, 0.3, val_loss=0.2).to_dict()])
        frame = pd.read_parquet(path)
        assert frame.shape == (3, 29)
        assert list(frame.columns[:18]) == list(TrainingMetrics(0, 0, 0, 0).to_dict())
        assert frame["circuit_depth"].isna().tolist() == [True, False, True]
        assert pq.read_table(path).column("circuit_depth").type == pa.int64()
        assert frame["step"].tolist() == [1, 2, 3]

    def test_readers_see_a_whole_file_after_every_flush(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        for k in range(5):
            flush_rows(writer, [{"k": k, "i": i} for i in range(20)])
            assert len(pd.read_parquet(path)) == 20 * (k + 1)
            assert pq.read_table(path).num_rows == 20 * (k + 1)
        assert sorted(p.name for p in path.parent.iterdir()) == [".metrics.parquet.lock", "metrics.parquet"]

    def test_a_file_changed_by_another_program_is_read_again(self, path):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"a": 1}])
        pd.DataFrame({"a": [10, 11], "z": ["p", "q"]}).to_parquet(path, index=False)
        flush_rows(writer, [{"a": 2}])
        table = pq.read_table(path)
        assert table.column("a").to_pylist() == [10, 11, 2]
        assert table.column("z").to_pylist() == ["p", "q", None]

    def test_a_pandas_index_in_the_file_is_not_taken_for_a_column(self, path):
        path.parent.mkdir(parents=True)
        pd.DataFrame({"a": [1, 2]}, index=[7, 8]).to_parquet(path)
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"a": 3}])
        assert pq.read_table(path).column_names == ["a"]


class TestFailedFlush:
    def test_a_file_that_is_not_parquet_stays_and_the_rows_are_kept(self, path, capsys):
        path.parent.mkdir(parents=True)
        path.write_bytes(b"not a parquet file")
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"a": 1}])
        flush_rows(writer, [{"a": 2}])
        out = capsys.readouterr().out.splitlines()
        assert len(out) == 2 and all(line.startswith("\u26a0\ufe0f  Error writing metrics: ") for line in out)
        assert path.read_bytes() == b"not a parquet file"
        assert writer.stats()["errors"] == 2 and writer.stats()["pending_rows"] == 2
        assert writer.flushes == 0 and writer.rows_written == 0
        path.unlink()
        writer._flush()
        assert pq.read_table(path).column("a").to_pylist() == [1, 2]
        assert writer.rows == [] and writer.rows_written == 2 and writer.errors == 2

    def test_a_row_that_cannot_be_combined_is_held_and_the_file_stays(self, path, capsys):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"a": 1}])
        before = path.read_bytes()
        flush_rows(writer, [{"a": "text"}])
        assert capsys.readouterr().out.splitlines() == [
            "\u26a0\ufe0f  Held back 1 row: the values in column 'a' do not combine with the other rows; "
            "they are kept in held_rows, not written"]
        assert path.read_bytes() == before and writer.errors == 0 and writer.rows == []
        assert writer.held_rows == [{"a": "text"}] and writer.flushes == 1 and writer.rows_written == 1
        assert sorted(p.name for p in path.parent.iterdir()) == [".metrics.parquet.lock", "metrics.parquet"]
        flush_rows(writer, [{"a": 2.5}])
        assert pq.read_table(path).column("a").to_pylist() == [1.0, 2.5]


class TestValuesArrowCannotTake:
    @staticmethod
    def cyclic():
        items = []
        items.append(items)
        return items

    @staticmethod
    def deep():
        value = 1
        for _ in range(5000):
            value = [value]
        return value

    @pytest.mark.parametrize("make", ["cyclic", "deep"])
    def test_nested_values_hold_their_row_not_the_process(self, path, make, capsys):
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"a": 1, "b": getattr(self, make)()}, {"a": 2, "b": [3]}])
        assert "Held back 1 row: the values in column 'b'" in capsys.readouterr().out
        assert writer.errors == 0 and [r["a"] for r in writer.held_rows] == [1]
        assert pq.read_table(path).to_pylist() == [{"a": 2, "b": [3]}]

    def test_lists_and_numpy_values_are_written(self, path):
        import numpy as np
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"a": np.float32(1.5), "b": [1, 2], "c": np.int64(3)}])
        table = pq.read_table(path)
        assert table.to_pylist() == [{"a": 1.5, "b": [1, 2], "c": 3}]

    def test_values_whose_type_test_empties_their_list(self, path):
        import datetime

        cell = []

        class Dated:
            @property
            def __class__(self):  # read by the type test of each element: empties the list
                cell.clear()
                return datetime.date

        cell.extend(Dated() for _ in range(4))
        writer = AsyncMetricsWriter(AsyncBuffer(), path)
        flush_rows(writer, [{"a": cell}])
        assert writer.errors == 0 and pq.read_table(path).to_pylist() == [{"a": []}]


class TestThread:
    def test_batches_by_count_and_the_rest_at_stop(self, path, capsys):
        buf = AsyncBuffer()
        for i in range(250):
            buf.push({"i": i})
        writer = AsyncMetricsWriter(buf, path)
        writer.start()
        wait_for(lambda: writer.flushes == 2 and writer.stats()["pending_rows"] == 50)
        assert writer.rows_written == 200
        assert pq.read_table(path).column("i").to_pylist() == list(range(200))
        writer.stop()
        assert not writer.is_alive()
        assert writer.stats()["rows_written"] == 250 and writer.flushes == 3
        assert writer.stats()["pending_rows"] == 0
        assert pd.read_parquet(path)["i"].tolist() == list(range(250))
        out = capsys.readouterr().out.splitlines()
        assert out[0] == f"\U0001f4dd AsyncMetricsWriter started: {path}"
        assert out[-1] == "\u2713 AsyncMetricsWriter stopped: 250 rows written, 3 flushes"

    def test_stop_writes_rows_still_queued(self, path):
        buf = AsyncBuffer()
        writer = AsyncMetricsWriter(buf, path)
        writer.start()
        for i in range(250):
            buf.push({"i": i})
        writer.stop()
        assert pq.read_table(path).column("i").to_pylist() == list(range(250))
        assert len(buf) == 0 and writer.stats()["pending_rows"] == 0
        buf.push({"i": 250})  # after stop: stays in the buffer
        time.sleep(0.05)
        assert len(buf) == 1

    def test_idle_writer_writes_the_next_row_at_once(self, path):
        buf = AsyncBuffer()
        writer = AsyncMetricsWriter(buf, path, flush_seconds=0.2)
        writer.start()
        time.sleep(0.4)
        assert writer.flushes == 0
        buf.push({"i": 1})
        wait_for(lambda: writer.flushes == 1, timeout=2.0)
        assert writer.rows_written == 1
        writer.stop()

    def test_time_trigger(self, path):
        buf = AsyncBuffer()
        writer = AsyncMetricsWriter(buf, path, flush_interval=1000, flush_seconds=0.3)
        writer.start()
        buf.push({"i": 1})
        buf.push({"i": 2})
        wait_for(lambda: writer.rows_written == 2, timeout=3.0)
        writer.stop()
        assert pq.read_table(path).num_rows == 2

    def test_zero_interval_flushes_every_turn_with_a_row(self, path):
        buf = AsyncBuffer()
        writer = AsyncMetricsWriter(buf, path, flush_interval=0)
        writer.start()
        for i in range(3):
            buf.push({"i": i})
            wait_for(lambda: writer.rows_written == i + 1)
        writer.stop()
        assert writer.flushes == 3

    def test_loop_errors_are_printed_counted_and_survived(self, path, capsys):
        class Flaky:
            calls = 0

            def pop(self, timeout=None):
                Flaky.calls += 1
                if Flaky.calls <= 2:
                    raise OSError("boom")
                time.sleep(0.01)
                return {"n": Flaky.calls} if Flaky.calls == 3 else None

        writer = AsyncMetricsWriter(Flaky(), path, flush_interval=1)
        writer.start()
        wait_for(lambda: writer.rows_written == 1)
        writer.stop()
        out = capsys.readouterr().out
        assert out.count("\u26a0\ufe0f  AsyncMetricsWriter error: boom\n") == 2
        assert writer.errors == 2

    @pytest.mark.parametrize("error, written, errors", [(AttributeError, 2, 0), (RuntimeError, 0, 1)])
    def test_a_buffer_whose_is_empty_raises_at_stop(self, path, capsys, error, written, errors):
        # AttributeError: the buffer has no is_empty, and is drained until pop gives nothing.
        # Any other error: the drain stops with it, counted and printed.
        class Queue:
            rows = [{"i": 0}, {"i": 1}]

            def pop(self, timeout=None):
                return self.rows.pop(0) if self.rows else None

            @property
            def is_empty(self):
                raise error("is_empty is unavailable")

        writer = AsyncMetricsWriter(Queue(), path)
        writer._stop_event.set()
        writer.run()  # stopped before it starts: only the drain and the last flush
        assert (writer.rows_written, writer.errors) == (written, errors)
        printed = "\u26a0\ufe0f  AsyncMetricsWriter error: is_empty is unavailable\n" in capsys.readouterr().out
        assert printed == (errors == 1)

    def test_atexit_writes_rows_of_a_writer_never_stopped(self, tmp_path):
        target = tmp_path / "exit.parquet"
        script = textwrap.dedent(f"""
            from lumenor.storage.urbelmin import AsyncBuffer
            from lumenor.storage.pelvrane import AsyncMetricsWriter
            buf = AsyncBuffer()
            writer = AsyncMetricsWriter(buf, {str(target)!r})
            writer.start()
            for i in range(7):
                buf.push({{"i": i}})
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert done.returncode == 0, done.stderr
        assert pq.read_table(target).column("i").to_pylist() == list(range(7))


CRASH_SCRIPT = """
import sys
from lumenor.storage.urbelmin import AsyncBuffer
from lumenor.storage.pelvrane import AsyncMetricsWriter
buf = AsyncBuffer(0)
writer = AsyncMetricsWriter(buf, sys.argv[1], flush_interval=20000)
for i in range(60000):
    buf.push({"i": i, "loss": i * 0.5, "name": "row"})
print("started", flush=True)
writer.start()
while True:
    for _ in range(20000):
        i += 1
        buf.push({"i": i, "loss": i * 0.5, "name": "row"})
    import time; time.sleep(0.01)
"""


class TestCrashDuringFlush:
    def test_a_killed_writer_leaves_a_whole_file(self, tmp_path):
        target = tmp_path / "crash.parquet"
        proc = subprocess.Popen([sys.executable, "-c", CRASH_SCRIPT, str(target)], stdout=subprocess.PIPE,
                                text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        try:
            assert proc.stdout.readline().startswith("started")
            wait_for(lambda: target.exists(), timeout=30)
            time.sleep(0.7)  # several flushes of a growing file
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        table = pq.read_table(target)
        assert table.num_rows >= 20000 and table.num_rows % 20000 == 0
        assert table.column("i").to_pylist() == list(range(table.num_rows))
        # the next writer on the directory clears what the killed flush left behind
        AsyncMetricsWriter(AsyncBuffer(), target)
        assert sorted(p.name for p in tmp_path.iterdir()) == [".crash.parquet.lock", "crash.parquet"]


SHARED_WRITER_SCRIPT = """
import sys
from lumenor.storage.urbelmin import AsyncBuffer
from lumenor.storage.pelvrane import AsyncMetricsWriter
writer = AsyncMetricsWriter(AsyncBuffer(), sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
for k in range(int(sys.argv[2])):
    writer.rows.extend({"who": "process", "k": k, "i": i} for i in range(10))
    writer._flush()
print(writer.rows_written, writer.errors, flush=True)
"""


class TestWritersSharingAFile:
    """Writers of one file, in threads or processes, keep every row any of them reported written."""

    FLUSHES = 40

    def flush_many(self, writer, who):
        for k in range(self.FLUSHES):
            flush_rows(writer, [{"who": who, "k": k, "i": i} for i in range(10)])
        return writer.rows_written, writer.errors

    def rows_of(self, path, who):
        frame = pd.read_parquet(path)
        return sorted(zip(frame.loc[frame.who == who, "k"], frame.loc[frame.who == who, "i"]))

    def test_two_writers_in_threads(self, path):
        writers = [AsyncMetricsWriter(AsyncBuffer(), path) for _ in range(2)]
        results = {}
        threads = [threading.Thread(target=lambda w=w, n=n: results.__setitem__(n, self.flush_many(w, n)))
                   for n, w in zip(("a", "b"), writers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == {"a": (10 * self.FLUSHES, 0), "b": (10 * self.FLUSHES, 0)}
        every = [(k, i) for k in range(self.FLUSHES) for i in range(10)]
        assert self.rows_of(path, "a") == every and self.rows_of(path, "b") == every

    def test_a_writer_in_another_process(self, path):
        path.parent.mkdir(parents=True)
        proc = subprocess.Popen([sys.executable, "-c", SHARED_WRITER_SCRIPT, str(path), str(self.FLUSHES)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        try:
            assert proc.stdout.readline().strip() == "ready"
            writer = AsyncMetricsWriter(AsyncBuffer(), path)
            proc.stdin.write("go\n")
            proc.stdin.flush()
            mine = self.flush_many(writer, "thread")
            theirs = proc.stdout.readline().split()
        finally:
            proc.kill()
            proc.wait()
            proc.stdin.close()
            proc.stdout.close()
        assert mine == (10 * self.FLUSHES, 0) and theirs == [str(10 * self.FLUSHES), "0"]
        every = [(k, i) for k in range(self.FLUSHES) for i in range(10)]
        assert self.rows_of(path, "thread") == every and self.rows_of(path, "process") == every
