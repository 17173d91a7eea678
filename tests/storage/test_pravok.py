"""CheckpointManager: one Zarr group per epoch, read back here by zarr itself."""

import asyncio
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import torch
import zarr

from killed_writers import ended_writer_tag, writer_tag
from lumenor.storage.pravok import CheckpointManager

ZARR_V3 = int(zarr.__version__.split(".")[0]) >= 3


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def ckdir(tmp_path):
    return tmp_path / "ckpt"


@pytest.fixture
def manager(ckdir):
    return CheckpointManager(ckdir)


def save(manager, epoch, model=None, optimizer=None, metadata=None):
    run(manager.save(epoch, {"w": np.ones(3)} if model is None else model, optimizer, metadata))


def names(ckdir):
    return sorted(os.listdir(ckdir))


class TestConstruction:
    def test_directory_and_root_group(self, tmp_path):
        target = tmp_path / "a" / "b"
        m = CheckpointManager(str(target))
        assert target.is_dir() and m.checkpoint_dir == target
        assert (m.keep_last, m.compression, m.compression_level) == (5, "zstd", 3)
        assert m.is_zarr_v3 is ZARR_V3
        assert isinstance(m.root, zarr.Group)
        assert isinstance(zarr.open_group(store=str(target), mode="r"), zarr.Group)
        if ZARR_V3:
            assert type(m.compressor).__name__ == "BloscCodec" and type(m.store).__name__ == "LocalStore"
            assert m.compressor.cname.value == "zstd" and m.compressor.clevel == 3

    def test_argument_checks(self, tmp_path):
        with pytest.raises(TypeError, match="keep_last"):
            CheckpointManager(tmp_path, keep_last="5")
        with pytest.raises(TypeError, match="compression"):
            CheckpointManager(tmp_path, compression=3)
        assert CheckpointManager(tmp_path, keep_last=2.7).keep_last == 2

    def test_bad_compressor_is_refused(self, tmp_path):
        with pytest.raises(Exception):
            CheckpointManager(tmp_path, compression="no-such-codec")


class TestSaveAndLoad:
    def test_round_trip(self, manager):
        model = {"weight": torch.arange(6, dtype=torch.float32).reshape(2, 3).requires_grad_(),
                 "bias": np.array([0.5, -0.5]), "scale": 2.5, "count": 7, "listed": [1, 2, 3]}
        optimizer = {"lr": 0.01, "state": {"exp_avg": np.zeros(4), "step": 3}}
        save(manager, 1, model, optimizer, {"loss": 0.25, "tag": "best"})
        out = run(manager.load(1))
        assert list(out) == ["epoch", "model_state", "optimizer_state", "metadata"]
        assert out["epoch"] == 1
        state = out["model_state"]
        np.testing.assert_array_equal(state["weight"], model["weight"].detach().numpy())
        assert state["weight"].dtype == np.float32 and isinstance(state["weight"], np.ndarray)
        np.testing.assert_array_equal(state["bias"], model["bias"])
        np.testing.assert_array_equal(state["listed"], [1, 2, 3])
        # a scalar comes back as its single value
        assert state["scale"] == 2.5 and np.ndim(state["scale"]) == 0 and not isinstance(state["scale"], np.ndarray)
        assert state["count"] == 7
        opt = out["optimizer_state"]
        assert opt["lr"] == 0.01 and set(opt["state"]) == {"exp_avg", "step"}
        np.testing.assert_array_equal(opt["state"]["exp_avg"], np.zeros(4))
        meta = out["metadata"]
        assert list(meta)[:3] == ["epoch", "timestamp", "save_duration_ms"]
        assert (meta["epoch"], meta["loss"], meta["tag"]) == (1, 0.25, "best")
        assert meta["save_duration_ms"] >= 0.0 and abs(meta["timestamp"] - time.time()) < 60

    def test_layout_read_by_zarr_alone(self, manager, ckdir):
        save(manager, 7, {"w": np.arange(10, dtype=np.float32)}, {"adam": {"m": np.ones(2)}, "lr": 0.1})
        root = zarr.open_group(store=str(ckdir), mode="r")
        assert sorted(root.keys()) == ["epoch_0007"]
        group = root["epoch_0007"]
        assert sorted(group.keys()) == ["model", "optimizer"]
        assert isinstance(group["optimizer"]["adam"], zarr.Group)
        array = group["model"]["w"]
        np.testing.assert_array_equal(array[:], np.arange(10, dtype=np.float32))
        if ZARR_V3:
            (codec,) = array.compressors
            assert type(codec).__name__ == "BloscCodec" and codec.cname.value == "zstd" and codec.clevel == 3
        assert dict(group.attrs)["epoch"] == 7

    def test_another_interpreter_reads_the_store_without_lumenor(self, manager, ckdir):
        save(manager, 2, {"w": np.arange(4.0)}, None, {"note": "x"})
        script = textwrap.dedent(f"""
            import sys, zarr
            g = zarr.open_group(store={str(ckdir)!r}, mode="r")["epoch_0002"]
            print(g["model"]["w"][:].tolist(), g.attrs["note"], "lumenor" in sys.modules)
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.split() == ["[0.0,", "1.0,", "2.0,", "3.0]", "x", "False"]

    def test_no_warnings(self, manager):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            save(manager, 1, {"w": np.ones((4, 4), dtype=np.float32), "s": 3}, {"adam": {"m": np.zeros(2)}})
            run(manager.load(1))
            manager.list_checkpoints()

    def test_saved_line(self, manager, capsys):
        save(manager, 3)
        line = capsys.readouterr().out
        assert line.startswith("\u2713 Checkpoint saved: epoch_0003 (") and line.endswith("s)\n")
        float(line.split("(")[1].rstrip("s)\n"))

    def test_resave_replaces_the_whole_checkpoint(self, manager):
        save(manager, 1, {"a": np.ones(2), "b": np.ones(2)}, {"lr": 0.1})
        save(manager, 1, {"a": np.zeros(2)})
        out = run(manager.load(1))
        assert list(out["model_state"]) == ["a"] and out["optimizer_state"] == {}
        np.testing.assert_array_equal(out["model_state"]["a"], np.zeros(2))
        assert manager.list_checkpoints() == [1]

    @pytest.mark.parametrize("optimizer", [None, {}])
    def test_no_optimizer_group(self, manager, ckdir, optimizer):
        save(manager, 1, optimizer=optimizer)
        assert "optimizer" not in zarr.open_group(store=str(ckdir), mode="r")["epoch_0001"]
        assert run(manager.load(1))["optimizer_state"] == {}

    def test_empty_model_state(self, manager):
        save(manager, 1, {})
        assert run(manager.load(1))["model_state"] == {}
        assert manager.get_checkpoint_info(1)["model_size_mb"] == 0.0

    def test_metadata_timestamp_overrides(self, manager):
        save(manager, 4, metadata={"timestamp": 12.5})
        info = manager.get_checkpoint_info(4)
        assert info["timestamp"] == 12.5 and info["metadata"]["timestamp"] == 12.5

    def test_info(self, manager):
        save(manager, 5, {"a": np.zeros(1000, dtype=np.float32), "b": np.zeros((10, 10))},
             {"big": np.zeros(10**5)}, {"k": 1})
        info = manager.get_checkpoint_info(5)
        assert list(info) == ["epoch", "timestamp", "model_size_mb", "metadata"]
        assert info["epoch"] == 5 and info["model_size_mb"] == (4000 + 800) / 1048576
        assert info["metadata"]["k"] == 1

    @pytest.mark.parametrize("epoch", [42, 0])
    def test_missing_checkpoint(self, manager, epoch):
        message = f"Checkpoint not found: epoch_{epoch:04d}"
        with pytest.raises(ValueError, match=message):
            run(manager.load(epoch))
        with pytest.raises(ValueError, match=message):
            manager.get_checkpoint_info(epoch)

    def test_runs_in_the_default_executor(self, manager):
        used = []

        class Recording(concurrent.futures.ThreadPoolExecutor):
            def submit(self, fn, *args, **kwargs):
                used.append(getattr(fn, "__name__", fn))
                return super().submit(fn, *args, **kwargs)

        async def main():
            asyncio.get_running_loop().set_default_executor(Recording(max_workers=1))
            await manager.save(1, {"w": np.ones(2)})
            return await manager.load(1)

        assert run(main())["epoch"] == 1
        assert used == ["_save_sync", "_load_sync"]

    def test_arguments_are_checked_by_the_call(self, manager):
        with pytest.raises(TypeError, match="epoch"):
            manager.save("one", {})
        with pytest.raises(TypeError, match="model_state"):
            manager.save(1, [("w", 1)])
        with pytest.raises(TypeError, match="optimizer_state"):
            manager.save(1, {}, [])
        with pytest.raises(TypeError, match="metadata"):
            manager._save_sync(1, {}, None, "meta")
        with pytest.raises(TypeError, match="epoch"):
            manager.load(None)
        save(manager, 2.9)
        assert manager.list_checkpoints() == [2]


class TestListingAndRetention:
    def test_keep_last_five(self, manager, capsys):
        for epoch in range(1, 6):
            save(manager, epoch)
        capsys.readouterr()
        save(manager, 6)
        assert capsys.readouterr().out.splitlines()[0] == "  Removed old checkpoint: epoch_0001"
        save(manager, 7)
        assert manager.list_checkpoints() == [3, 4, 5, 6, 7] and manager.latest_checkpoint() == 7

    def test_retention_is_by_epoch_number(self, ckdir, capsys):
        m = CheckpointManager(ckdir)
        for epoch in range(10, 15):
            save(m, epoch)
        capsys.readouterr()
        save(m, 2)
        lines = capsys.readouterr().out.splitlines()
        assert lines[0] == "  Removed old checkpoint: epoch_0002"
        assert lines[1].startswith("\u2713 Checkpoint saved: epoch_0002")
        assert m.list_checkpoints() == [10, 11, 12, 13, 14]

    @pytest.mark.parametrize("keep", [0, -1])
    def test_keep_all(self, ckdir, keep):
        m = CheckpointManager(ckdir, keep_last=keep)
        for epoch in range(8):
            save(m, epoch)
        assert m.list_checkpoints() == list(range(8))

    @pytest.mark.parametrize("keep", [0, -1, -3])
    def test_direct_cleanup_without_a_bound_removes_nothing(self, ckdir, keep):
        m = CheckpointManager(ckdir, keep_last=keep)
        for epoch in range(4):
            save(m, epoch)
        m._cleanup_old_checkpoints()
        assert m.list_checkpoints() == [0, 1, 2, 3]

    def test_names_and_numeric_order(self, manager, ckdir):
        for epoch in (12345, -3, 20, 100):
            save(manager, epoch)
        assert {"epoch_12345", "epoch_-003", "epoch_0020", "epoch_0100"} <= set(names(ckdir))
        assert manager.list_checkpoints() == [-3, 20, 100, 12345]
        assert run(manager.load(-3))["epoch"] == -3

    def test_latest_of_an_empty_store(self, manager):
        assert manager.list_checkpoints() == [] and manager.latest_checkpoint() is None

    def test_foreign_members(self, manager, ckdir, capsys):
        root = zarr.open_group(store=str(ckdir), mode="a")
        root.create_group("epoch_7").attrs["epoch"] = 7
        root.create_group("epoch_best").attrs["epoch"] = 0
        root.create_group("final").attrs["epoch"] = 99
        root.create_group("epoch_0010_old").attrs["epoch"] = 10
        root.create_group("epoch_0011")  # no attributes: not a finished checkpoint
        save(manager, 10)
        assert manager.list_checkpoints() == [7, 10, 10]
        with pytest.raises(ValueError, match="Checkpoint not found: epoch_0007"):
            run(manager.load(7))
        m = CheckpointManager(ckdir, keep_last=1)
        capsys.readouterr()
        save(m, 12)
        out = capsys.readouterr().out
        assert "epoch_0007" not in out and "Removed old checkpoint: epoch_0010" in out
        assert {"epoch_7", "epoch_best", "final", "epoch_0010_old", "epoch_0011"} <= set(names(ckdir))


class TestFailedSaves:
    def snapshot(self, manager):
        out = run(manager.load(1))
        return {k: np.asarray(v).tolist() for k, v in out["model_state"].items()}, out["metadata"]

    @pytest.mark.parametrize("model, metadata", [
        ({"a": np.zeros(2), "bad": np.array([object()])}, None),
        ({"a": np.zeros(2)}, {"not json": np.float32(1.0)}),
        ({"a": np.zeros(2)}, {"obj": object()}),
    ], ids=["unencodable array", "numpy metadata", "object metadata"])
    def test_old_checkpoint_survives(self, manager, ckdir, model, metadata, capsys):
        save(manager, 1, {"a": np.ones(2), "b": np.ones(3)}, None, {"good": True})
        before = self.snapshot(manager)
        capsys.readouterr()
        with pytest.raises(Exception):
            save(manager, 1, model, None, metadata)
        assert capsys.readouterr().out == ""
        assert self.snapshot(manager) == before
        assert before[1]["good"] is True
        assert names(ckdir) == ["epoch_0001", "zarr.json"]
        assert manager.list_checkpoints() == [1]

    @pytest.mark.parametrize("name", ["cpu", "numpy"])
    def test_a_value_whose_tensor_attribute_raises_passes_its_error_on(self, manager, ckdir, name):
        def read(self):
            raise RuntimeError(f"{name} is unavailable")

        value = type("Tensor", (), {name: property(read)})()  # not AttributeError: not taken as absent
        save(manager, 1, {"a": np.ones(2)})
        with pytest.raises(RuntimeError, match=f"^{name} is unavailable$"):
            save(manager, 1, {"a": np.zeros(2), "t": value})
        assert names(ckdir) == ["epoch_0001", "zarr.json"]
        assert self.snapshot(manager)[0] == {"a": [1.0, 1.0]}

    @pytest.mark.parametrize("model, optimizer, key", [
        ({"": 1}, None, "''"),
        ({"a/b": 1}, None, "'a/b'"),
        ({".": 1}, None, "'.'"),
        ({"w": 1}, {"..": 1}, "'..'"),
        ({"w": 1}, {"adam": {"x/y": 1}}, "'x/y'"),
    ])
    def test_keys_that_name_another_node_are_refused(self, manager, ckdir, model, optimizer, key):
        with pytest.raises(ValueError, match=key.replace(".", r"\.")):
            save(manager, 1, model, optimizer)
        assert names(ckdir) == ["zarr.json"]


class TestRecovery:
    def test_leftovers_are_cleared_and_a_set_aside_checkpoint_comes_back(self, ckdir):
        m = CheckpointManager(ckdir)
        for epoch in (1, 2, 3):
            save(m, epoch, {"w": np.full(2, float(epoch))})
        # a save of epoch 4 that died while writing, one of epoch 2 that died after setting the
        # old group aside, and one of epoch 3 that died after putting the new group in place
        (ckdir / "epoch_0003").rename(ckdir / ".pending-epoch_0004")
        save(m, 3, {"w": np.full(2, 30.0)})
        import shutil
        shutil.copytree(ckdir / "epoch_0003", ckdir / ".replaced-epoch_0003")
        (ckdir / "epoch_0002").rename(ckdir / ".replaced-epoch_0002")
        (ckdir / ".removed-epoch_0001").mkdir()
        m = CheckpointManager(ckdir)
        assert names(ckdir) == ["epoch_0001", "epoch_0002", "epoch_0003", "zarr.json"]
        assert m.list_checkpoints() == [1, 2, 3]
        assert run(m.load(2))["model_state"]["w"].tolist() == [2.0, 2.0]
        assert run(m.load(3))["model_state"]["w"].tolist() == [30.0, 30.0]

    def test_a_killed_save_leaves_a_whole_checkpoint(self, ckdir):
        script = textwrap.dedent(f"""
            import asyncio, numpy as np
            from lumenor.storage.pravok import CheckpointManager
            m = CheckpointManager({str(ckdir)!r})
            async def main():
                k = 0
                while True:
                    k += 1
                    state = {{f"w{{i}}": np.full(20000, float(k)) for i in range(20)}}
                    await m.save(1, state, metadata={{"k": k}})
                    print(k, flush=True)
            asyncio.run(main())
        """)
        proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        try:
            for _ in range(3):
                assert proc.stdout.readline().strip()
            time.sleep(0.13)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        m = CheckpointManager(ckdir)
        out = run(m.load(1))
        k = out["metadata"]["k"]
        assert k >= 1 and sorted(out["model_state"]) == sorted(f"w{i}" for i in range(20))
        assert all((v == float(k)).all() for v in out["model_state"].values())
        # (zarr's own atomic metadata writes may leave a ".partial" file of their own)
        assert [n for n in names(ckdir) if not n.endswith(".partial")] == ["epoch_0001", "zarr.json"]


@pytest.fixture
def live_process():
    proc = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    yield proc
    proc.kill()
    proc.wait()


STATE = {f"w{i}": np.full(5000, float(i)) for i in range(8)}


def check_complete(manager, epochs):
    for epoch in epochs:
        out = run(manager.load(epoch))
        assert sorted(out["model_state"]) == sorted(STATE), epoch
        assert all((out["model_state"][k] == v + epoch).all() for k, v in STATE.items())
        assert out["metadata"]["epoch"] == epoch


class TestSecondOpeners:
    """Opening a manager reads the folder: it never touches the work of a writer still running."""

    SAVES = 40

    def save_all(self, m):
        """Every save, with the errors of those that failed (there must be none)."""
        failures = []
        for epoch in range(1, self.SAVES + 1):
            try:
                m._save_sync(epoch, {k: v + epoch for k, v in STATE.items()}, None, {"n": epoch})
            except Exception as e:
                failures.append(repr(e))
        return failures

    def test_a_second_manager_in_this_process(self, ckdir):
        ckdir.mkdir()
        done = []

        def reopen():
            count = 0
            while not done:
                CheckpointManager(ckdir, keep_last=3).list_checkpoints()
                count += 1
                time.sleep(0.003)
            return count

        m = CheckpointManager(ckdir, keep_last=3)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            job = pool.submit(reopen)
            failures = self.save_all(m)
            done.append(True)
            opened = job.result()
        assert failures == [] and opened > 10
        assert m.list_checkpoints() == [38, 39, 40]
        check_complete(m, [38, 39, 40])
        assert names(ckdir) == ["epoch_0038", "epoch_0039", "epoch_0040", "zarr.json"]

    def test_a_second_process_reopening_every_few_ms(self, ckdir):
        ckdir.mkdir()
        CheckpointManager(ckdir)
        script = textwrap.dedent(f"""
            import time
            from lumenor.storage.pravok import CheckpointManager
            n = 0
            while True:
                CheckpointManager({str(ckdir)!r}, keep_last=3).list_checkpoints()
                n += 1
                if n == 1:
                    print("open", flush=True)
                time.sleep(0.003)
        """)
        proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        try:
            assert proc.stdout.readline().strip() == "open"
            m = CheckpointManager(ckdir, keep_last=3)
            failures = self.save_all(m)
            assert proc.poll() is None, proc.stderr.read()  # the opener never failed either
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        assert failures == []
        assert m.list_checkpoints() == [38, 39, 40]
        check_complete(m, [38, 39, 40])
        CheckpointManager(ckdir)  # the opener was killed: whatever it held is tidied
        assert [n for n in names(ckdir) if not n.endswith(".partial")] == [
            "epoch_0038", "epoch_0039", "epoch_0040", "zarr.json"]

    def test_leftovers_go_only_when_their_writer_has_ended(self, ckdir, live_process):
        m = CheckpointManager(ckdir)
        save(m, 1, {"w": np.ones(2)})
        dead, alive, mine = ended_writer_tag(), writer_tag(live_process.pid), writer_tag(os.getpid())
        import shutil
        for tag in (dead, alive, mine):
            shutil.copytree(ckdir / "epoch_0001", ckdir / f".pending-epoch_0002@{tag}")
            shutil.copytree(ckdir / "epoch_0001", ckdir / f".removed-epoch_0003@{tag}")
        (ckdir / "epoch_0001").rename(ckdir / f".replaced-epoch_0001@{dead}")
        CheckpointManager(ckdir)
        assert names(ckdir) == sorted([
            ".pending-epoch_0002@" + alive, ".pending-epoch_0002@" + mine,
            ".removed-epoch_0003@" + alive, ".removed-epoch_0003@" + mine, "epoch_0001", "zarr.json"])
        assert m.list_checkpoints() == [1]
        live_process.kill()
        live_process.wait()
        CheckpointManager(ckdir)
        assert names(ckdir) == sorted([".pending-epoch_0002@" + mine, ".removed-epoch_0003@" + mine,
                                       "epoch_0001", "zarr.json"])


class TestIncompleteCheckpoints:
    def test_a_checkpoint_that_lost_arrays_is_refused(self, manager, ckdir):
        save(manager, 1, {"a": np.ones(2), "b": np.ones(3)})
        import shutil
        shutil.rmtree(ckdir / "epoch_0001" / "model" / "b")
        with pytest.raises(ValueError, match=r"^Checkpoint epoch_0001 is incomplete: model arrays missing: \['b'\]$"):
            run(manager.load(1))

    def test_a_checkpoint_without_a_model_group_is_refused(self, manager, ckdir):
        save(manager, 1, {"a": np.ones(2)})
        import shutil
        shutil.rmtree(ckdir / "epoch_0001" / "model")
        with pytest.raises(ValueError, match="^Checkpoint epoch_0001 is incomplete: it has no model group$"):
            run(manager.load(1))

    def test_an_empty_model_state_loads_quietly(self, manager, caplog):
        save(manager, 1, {})
        assert run(manager.load(1))["model_state"] == {} and caplog.records == []

    def test_an_empty_model_group_without_its_list_is_reported(self, manager, ckdir, caplog):
        root = zarr.open_group(store=str(ckdir), mode="a")
        group = root.create_group("epoch_0004")
        group.create_group("model")
        group.attrs["epoch"] = 4
        assert run(manager.load(4))["model_state"] == {}
        assert [r.getMessage() for r in caplog.records] == [
            "Checkpoint epoch_0004 has an empty model group, and no list of the arrays it should hold: "
            "its model state may have been lost"]


@pytest.mark.skipif(ZARR_V3, reason="the zarr 2 store is tested where zarr 2 is installed")
class TestZarr2:
    def test_round_trip(self, manager):
        save(manager, 1, {"w": np.arange(3.0), "s": 1.5}, {"lr": 0.1})
        out = run(manager.load(1))
        assert out["model_state"]["w"].tolist() == [0.0, 1.0, 2.0] and out["model_state"]["s"] == 1.5
        assert manager.list_checkpoints() == [1]


def tagged_state(tag, size=2000):
    return {f"w{i}": np.full(size, tag + i / 100.0) for i in range(6)}


def holds_one_save(out):
    """True when every array of a load belongs to the save its metadata names."""
    tag = out["metadata"]["tag"]
    return sorted(out["model_state"]) == sorted(tagged_state(0)) and all(
        (out["model_state"][k] == v).all() for k, v in tagged_state(tag).items())


class TestSharedDirectory:
    """Managers of one directory in several threads: a load reads one committed save, every save
    that returned is whole, and opening a new directory at the same moment works."""

    @staticmethod
    def saving_thread(ckdir, epochs, keep_last):
        def save_all():
            m = CheckpointManager(ckdir, keep_last=keep_last)
            for n, epoch in enumerate(epochs, 1):
                m._save_sync(epoch, tagged_state(float(n)), None, {"tag": float(n)})
        import threading
        return threading.Thread(target=save_all)

    # a writer saving the same epoch again and again, or new epochs while retention drops the oldest
    @pytest.mark.parametrize("epochs, keep_last, load_oldest", [([3] * 10, 5, False),
                                                                (list(range(1, 11)), 2, True)])
    def test_loads_beside_a_saving_thread_read_one_save(self, ckdir, capsys, epochs, keep_last, load_oldest):
        m = CheckpointManager(ckdir, keep_last=keep_last)
        m._save_sync(epochs[0], tagged_state(0.0), None, {"tag": 0.0})
        writer = self.saving_thread(ckdir, epochs, keep_last)
        writer.start()
        loads, gone, wrong = 0, 0, []
        while writer.is_alive() or loads < 5:
            epoch = m.list_checkpoints()[0] if load_oldest else epochs[0]
            try:
                out = m._load_sync(epoch)
            except ValueError as e:
                assert load_oldest and str(e) == f"Checkpoint not found: epoch_{epoch:04d}"
                gone += 1
                continue
            loads += 1
            if not holds_one_save(out):
                wrong.append(out["metadata"]["tag"])
        writer.join()
        assert wrong == [] and loads >= 5

    def test_two_managers_saving_the_same_epochs(self, ckdir, capsys):
        import threading
        CheckpointManager(ckdir)
        errors = []

        def save_all(who):
            m = CheckpointManager(ckdir, keep_last=0)
            for epoch in range(1, 9):
                try:
                    m._save_sync(epoch, tagged_state(epoch + who), None, {"tag": epoch + who})
                except Exception as e:
                    errors.append(repr(e))

        threads = [threading.Thread(target=save_all, args=(who,)) for who in (0.25, 0.5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        m = CheckpointManager(ckdir)
        assert m.list_checkpoints() == list(range(1, 9))
        for epoch in range(1, 9):
            out = run(m.load(epoch))
            assert out["metadata"]["tag"] in (epoch + 0.25, epoch + 0.5) and holds_one_save(out)
        assert names(ckdir) == [f"epoch_{e:04d}" for e in range(1, 9)] + ["zarr.json"]

    def test_managers_opening_a_new_directory_at_once(self, tmp_path):
        import threading
        failures = []

        def open_at(barrier, target):
            barrier.wait()
            try:
                CheckpointManager(target).list_checkpoints()
            except Exception as e:
                failures.append(repr(e))

        for k in range(10):
            barrier = threading.Barrier(4)
            threads = [threading.Thread(target=open_at, args=(barrier, tmp_path / f"new{k}")) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        assert failures == []
        assert all(isinstance(zarr.open_group(store=str(tmp_path / f"new{k}"), mode="r"), zarr.Group)
                   for k in range(10))

    def test_temp_files_of_the_storage_library_are_tidied(self, ckdir, capsys):
        m = CheckpointManager(ckdir)
        save(m, 1)
        # what a write of the root's metadata killed half-way leaves
        (ckdir / "zarr.0123456789abcdef0123456789abcdef.partial").write_bytes(b"{")
        CheckpointManager(ckdir)
        assert names(ckdir) == ["epoch_0001", "zarr.json"]
        (ckdir / "zarr.fedcba9876543210fedcba9876543210.partial").write_bytes(b"{")
        (ckdir / "notes.partial").write_bytes(b"mine")  # not the library's
        save(m, 2)
        assert names(ckdir) == ["epoch_0001", "epoch_0002", "notes.partial", "zarr.json"]
        assert m.list_checkpoints() == [1, 2]
