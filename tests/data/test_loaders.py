"""lumenor.data.loaders: records, container files, the registry and its split, and the four
adapters on real files, the real datasets cache, real Keras modules and the local service."""

import dataclasses
import logging
import os
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from PIL import Image

import lumenor.data.loaders as L
from lumenor.data.loaders import (BackendAPISourceAdapter, Dataset, DatasetConfig, DatasetLoader, DatasetSource,
                                  LocalFilesSourceAdapter, SourceAdapter)

LOGGER = "lumenor.data.loaders"
KERAS, HF, BACKEND, LOCAL = (DatasetSource.KERAS, DatasetSource.HUGGINGFACE, DatasetSource.BACKEND_API,
                             DatasetSource.LOCAL_FILES)


def lines(caplog, level=None, name=LOGGER):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


def local(name="ds", split_config=None, **params):
    return DatasetConfig(name, LOCAL, params, split_config=split_config)


def split_reference(x, y, n_train, n_val_end, seed=42):
    """The documented split: RandomState(seed).permutation and plain slices."""
    perm = np.random.RandomState(seed).permutation(len(x))
    return x[perm][:n_train], y[perm][:n_train], x[perm][n_train:n_val_end], x[perm][n_val_end:]


@pytest.fixture
def registry():
    """Restores the process-wide registry after a test changes it."""
    saved = dict(DatasetLoader._adapters)
    yield DatasetLoader
    DatasetLoader._adapters.clear()
    DatasetLoader._adapters.update(saved)


class TestImport:
    def test_default_registration(self):
        assert DatasetLoader.get_registered_sources() == [KERAS, HF, BACKEND, LOCAL]
        kinds = [type(a).__name__ for a in DatasetLoader._adapters.values()]
        assert kinds == ["KerasSourceAdapter", "HuggingFaceSourceAdapter", "BackendAPISourceAdapter",
                         "LocalFilesSourceAdapter"]
        assert L.HF_AVAILABLE and L.PANDAS_AVAILABLE and L.H5PY_AVAILABLE and L.PARQUET_AVAILABLE and L.PIL_AVAILABLE
        assert L.logger.name == LOGGER

    @pytest.mark.parametrize("blocked, flag", [("datasets", "HF_AVAILABLE"), ("pandas", "PANDAS_AVAILABLE"),
                                               ("h5py", "H5PY_AVAILABLE"), ("pyarrow", "PARQUET_AVAILABLE"),
                                               ("PIL", "PIL_AVAILABLE"), ("tensorflow", None),
                                               ("lumenor.data.fennick", None)])
    def test_imports_without_an_optional_package(self, blocked, flag):
        code = textwrap.dedent(f"""
            import sys
            sys.modules[{blocked!r}] = None
            import lumenor.data.loaders as L
            print([s.value for s in L.DatasetLoader.get_registered_sources()])
            print({flag!r} and getattr(L, {flag!r}), {flag!r} == "HF_AVAILABLE" and hasattr(L, "hf_load_dataset"))
            print("tensorflow" in sys.modules and sys.modules["tensorflow"] is not None)
        """)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr[-2000:]
        listed, flag_line, tf_loaded = out.stdout.splitlines()
        assert listed == "['keras', 'huggingface', 'backend_api', 'local_files']"
        assert flag_line == ("False False" if flag else "None False")
        assert tf_loaded == "False"

    def test_backend_adapter_without_the_client_module(self):
        code = textwrap.dedent("""
            import sys
            sys.modules["lumenor.data.fennick"] = None
            import lumenor.data.loaders as L
            config = L.DatasetConfig("x", L.DatasetSource.BACKEND_API, {"dataset_id": "a"})
            try:
                L.BackendAPISourceAdapter().load(config)
            except ImportError as e:
                print(e)
            print(L.BackendAPISourceAdapter().list_datasets())
        """)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert out.stdout.splitlines() == [
            "fennick module is required for BackendAPISourceAdapter. Ensure fennick is available in lumenor.data/",
            "[]"]


class TestRecords:
    def test_source_is_a_plain_enum(self):
        assert [s.value for s in DatasetSource] == ["keras", "huggingface", "backend_api", "local_files"]
        assert KERAS != "keras" and str(KERAS) == "DatasetSource.KERAS"
        assert not isinstance(KERAS, str)

    @pytest.mark.parametrize("kwargs, message", [
        ({"name": "", "source": KERAS}, "Dataset name cannot be empty"),
        ({"name": None, "source": KERAS}, "Dataset name cannot be empty"),
        ({"name": "a", "source": "keras"}, "Invalid source type: keras"),
        ({"name": "a", "source": KERAS, "split_config": {"train": 0.8}}, "Split ratios must sum to 1.0, got 0.8"),
        ({"name": "a", "source": KERAS, "split_config": {"train": 0.5, "val": 0.4}},
         "Split ratios must sum to 1.0, got 0.9"),
    ])
    def test_config_validation(self, kwargs, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            DatasetConfig(**kwargs)

    @pytest.mark.parametrize("split", [{"train": 0.7, "val": 0.15, "test": 0.15}, {"train": 0.99}, {"train": 1.01},
                                       {"train": 1.5, "val": -0.5}, {}, None])
    def test_config_accepted_splits(self, split):
        assert DatasetConfig("a", KERAS, split_config=split).split_config == split

    def test_config_record(self):
        a, b = DatasetConfig("a", KERAS), DatasetConfig("a", KERAS, None)
        assert a.source_params == {} and b.source_params == {} and a.source_params is not b.source_params
        given = {"k": 1}
        assert DatasetConfig("a", KERAS, given).source_params is given
        assert a == b and dataclasses.is_dataclass(a)
        assert repr(a) == ("DatasetConfig(name='a', source=<DatasetSource.KERAS: 'keras'>, source_params={}, "
                           "preprocessing=None, split_config=None, cache_dir=None)")
        with pytest.raises(TypeError):
            hash(a)
        a.name = ""  # later assignments are not validated
        assert a.name == ""
        with pytest.raises(TypeError):
            DatasetConfig("a", KERAS, split_config={"train": "x"})

    def test_container_checks(self):
        x = np.zeros((10, 2))
        with pytest.raises(ValueError, match="^Training data and labels must have same length: 10 vs 9$"):
            Dataset("d", x, np.zeros(9))
        with pytest.raises(ValueError, match="^Validation data and labels must have same length: 2 vs 3$"):
            Dataset("d", x, np.zeros(10), x[:2], np.zeros(3))
        with pytest.raises(ValueError, match="^Test data and labels must have same length: 1 vs 2$"):
            Dataset("d", x, np.zeros(10), x_test=x[:1], y_test=np.zeros(2))
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            Dataset(None, x, np.zeros(10))
        with pytest.raises(TypeError, match="Argument 'metadata' has incorrect type"):
            Dataset("d", x, np.zeros(10), metadata=[])
        with pytest.raises(TypeError):
            Dataset("d", None, None)

    def test_container_facts_and_splits(self):
        x, y = np.zeros((10, 28, 28)), np.arange(10) % 3
        d = Dataset("d", x, y, x_val=x[:3])
        assert d.x_train is x and d.has_split("val") and d.get_split("val")[1] is None
        assert d.num_samples == 13 and d.input_shape == (28, 28) and d.num_features == 784 and d.num_classes == 3
        e = Dataset("e", np.zeros(4), np.array([0, 1, 1, 0]), y_val=np.array([5]))
        assert not e.has_split("val") and e.num_classes == 3 and e.input_shape == () and e.num_features == 1
        with pytest.raises(ValueError, match="^Validation split not available$"):
            e.get_split("val")
        with pytest.raises(ValueError, match="^Test split not available$"):
            e.get_split("test")
        with pytest.raises(ValueError, match=r"^Invalid split: TRAIN. Must be 'train', 'val', or 'test'$"):
            e.get_split("TRAIN")
        assert e.has_split("validation") is False and e.get_split("train")[0] is e.x_train
        with pytest.raises(TypeError, match="Argument 'split'"):
            e.has_split(None)
        onehot = Dataset("o", np.zeros((3, 2)), np.eye(3))
        assert onehot.num_classes == 2
        assert Dataset("m", x, y, metadata={}).metadata == {}
        meta = {"a": 1}
        assert Dataset("m", x, y, metadata=meta).metadata is meta

    def test_text_form(self):
        d = Dataset("toy", np.zeros((100, 4)), np.arange(100) % 3, x_test=np.zeros((20, 4)), y_test=np.arange(20) % 3)
        assert repr(d) == "Dataset(name='toy', samples=120, classes=3, input_shape=(4,), splits=(train=100, test=20))"


class TestSplit:
    adapter = LocalFilesSourceAdapter()

    @pytest.mark.parametrize("n, config, sizes", [
        (10, {"train": 0.7, "val": 0.15}, (7, 1, 2)),
        (29, {"train": 0.7, "val": 0.3}, (20, 8, 1)),
        (10, {"train": 0.8, "val": 0.2}, (8, 2, None)),
        (10, {"train": 1.0}, (10, None, None)),
        (10, {}, (7, None, 3)),
        (10, {"train": 0.5, "val": 0.1, "test": 0.1}, (5, 1, 4)),
        (3, {"train": 0.7, "val": 0.15}, (2, 0, 1)),
    ], ids=["10-70-15", "29-sum-1", "no-test", "all-train", "empty", "test-ignored", "empty-val"])
    def test_sizes_and_rows(self, n, config, sizes):
        x = np.arange(n * 3, dtype=np.float32).reshape(n, 3)
        y = np.arange(n)
        out = self.adapter._apply_split_config(x, y, config)
        assert len(out) == 6
        got = tuple(None if a is None else len(a) for a in out[0::2])
        assert got == sizes
        perm = np.random.RandomState(42).permutation(n)
        a = sizes[0]
        b = a + (sizes[1] or 0)
        np.testing.assert_array_equal(out[0], x[perm][:a])
        np.testing.assert_array_equal(out[1], y[perm][:a])
        if sizes[1] is not None:
            np.testing.assert_array_equal(out[2], x[perm][a:b])
            np.testing.assert_array_equal(out[3], y[perm][a:b])
        if sizes[2] is not None:
            np.testing.assert_array_equal(out[4], x[perm][b:])
            np.testing.assert_array_equal(out[5], y[perm][b:])

    @pytest.mark.parametrize("make", [
        lambda: np.arange(200, dtype=np.int16).reshape(20, 10)[:, ::2],      # not contiguous
        lambda: np.array([f"s{i}" for i in range(20)], dtype=object),         # objects
        lambda: np.arange(20 * 6, dtype=np.float64).reshape(20, 2, 3),        # three axes
        lambda: np.zeros((20, 0)),                                            # empty rows
        lambda: np.array([(i, float(i)) for i in range(20)], dtype=[("a", "i4"), ("b", "f8")]),
        lambda: list(range(20)),                                              # not an array
        lambda: np.arange(20).astype("datetime64[s]"),                       # no buffer format
        lambda: np.arange(20, dtype=">f8"),                                   # other byte order
    ], ids=["strided", "object", "3d", "empty-rows", "structured", "list", "dates", "big-endian"])
    def test_every_array_kind_matches_numpy(self, make):
        x = make()
        y = np.arange(20)
        before = np.array(x, copy=True)
        out = self.adapter._apply_split_config(np.asarray(x) if isinstance(x, list) else x, y,
                                               {"train": 0.6, "val": 0.25})
        ref = np.asarray(x)[np.random.RandomState(42).permutation(20)]
        np.testing.assert_array_equal(out[0], ref[:12])
        np.testing.assert_array_equal(out[2], ref[12:17])
        np.testing.assert_array_equal(out[4], ref[17:])
        np.testing.assert_array_equal(np.asarray(x), before)

    def test_inputs_untouched_and_repeatable(self):
        x = np.random.default_rng(1).normal(size=(50, 4))
        copy = x.copy()
        one = self.adapter._apply_split_config(x, np.arange(50), {"train": 0.7, "val": 0.1})
        two = self.adapter._apply_split_config(x, np.arange(50), {"train": 0.7, "val": 0.1})
        assert np.array_equal(x, copy)
        for a, b in zip(one, two):
            np.testing.assert_array_equal(a, b)

    def test_without_config_and_without_shuffle(self):
        x, y = np.arange(10), np.arange(10) * 2
        out = self.adapter._apply_split_config(x, y)
        assert len(out) == 4 and out[0] is x and out[1] is y and out[2] is None and out[3] is None
        kept = self.adapter._apply_split_config(x, y, {"train": 0.5, "val": 0.2}, shuffle=False)
        assert kept[0].tolist() == [0, 1, 2, 3, 4] and kept[4].tolist() == [7, 8, 9]
        seeded = self.adapter._apply_split_config(x, y, {"train": 0.5}, random_seed=7.9)
        assert seeded[0].tolist() == x[np.random.RandomState(7).permutation(10)][:5].tolist()

    def test_argument_checks(self):
        x = np.arange(4)
        with pytest.raises(TypeError, match=r"Argument 'random_seed' has incorrect type \(expected int, got str\)"):
            self.adapter._apply_split_config(x, x, {}, random_seed="1")
        with pytest.raises(TypeError, match="Argument 'split_config'"):
            self.adapter._apply_split_config(x, x, [0.5])
        with pytest.raises(TypeError):
            self.adapter._apply_split_config(x, x, None, seed=1)
        with pytest.raises(IndexError):
            self.adapter._apply_split_config(np.arange(6), np.arange(3), {"train": 0.5})


class TestFiles:
    def splits(self):
        rng = np.random.default_rng(2)
        return dict(x_train=rng.normal(size=(8, 3)), y_train=np.arange(8), x_val=rng.normal(size=(2, 3)),
                    y_val=np.arange(2), x_test=rng.integers(0, 9, (3, 3)).astype(np.uint8), y_test=np.arange(3))

    def test_npz_round_trip(self, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        d = Dataset("mnist", **self.splits(), metadata={"k": 1})
        d.save(str(tmp_path / "foo.npz"))
        assert lines(caplog)[-1] == f"Saved dataset to {tmp_path / 'foo.npz'}"
        with np.load(tmp_path / "foo.npz") as z:
            assert z.files == ["x_train", "y_train", "x_val", "y_val", "x_test", "y_test"]
        back = Dataset.load(str(tmp_path / "foo.npz"))
        assert back.name == "foo" and back.metadata == {}
        for key, value in self.splits().items():
            np.testing.assert_array_equal(getattr(back, key), value)
            assert getattr(back, key).dtype == value.dtype
        assert sorted(os.listdir(tmp_path)) == ["foo.npz"]

    def test_npz_without_ending_and_train_only(self, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        d = Dataset("d", np.zeros((2, 2)), np.zeros(2))
        d.save(str(tmp_path / "foo"))
        assert lines(caplog)[-1] == f"Saved dataset to {tmp_path / 'foo'}"
        assert sorted(os.listdir(tmp_path)) == ["foo.npz"]
        with np.load(tmp_path / "foo.npz") as z:
            assert z.files == ["x_train", "y_train"]
        back = Dataset.load(str(tmp_path / "foo.npz"))
        assert back.x_val is None and back.x_test is None
        with pytest.raises(ValueError, match="^Unsupported file format: $"):
            Dataset.load(str(tmp_path / "foo"))

    @pytest.mark.parametrize("ending", [".h5", ".hdf5"])
    def test_hdf5_round_trip(self, tmp_path, ending):
        path = str(tmp_path / f"run.b{ending}")
        Dataset("d", **self.splits(), metadata={"epochs": 3, "rate": 0.5, "label": "x", "shape": [1, 2]}).save(path, "hdf5")
        with h5py.File(path, "r") as f:
            assert list(f.keys()) == sorted(self.splits()) and f["x_train"].compression == "gzip"
        back = Dataset.load(path)
        assert back.name == "run.b" and set(back.metadata) == {"epochs", "rate", "label", "shape"}
        assert isinstance(back.metadata["epochs"], np.integer) and back.metadata["label"] == "x"
        np.testing.assert_array_equal(back.x_test, self.splits()["x_test"])
        train_only = str(tmp_path / "t.h5")
        Dataset("d", np.zeros((2, 2)), np.zeros(2)).save(train_only, "hdf5")
        assert Dataset.load(train_only).x_val is None

    @pytest.mark.parametrize("fmt", ["NPZ", "h5", ""])
    def test_unknown_formats_write_nothing(self, tmp_path, fmt):
        with pytest.raises(ValueError, match=f"^Unsupported format: {fmt}. Use 'npz' or 'hdf5'$"):
            Dataset("d", np.zeros(2), np.zeros(2)).save(str(tmp_path / "a"), fmt)
        assert os.listdir(tmp_path) == []
        (tmp_path / "b.NPZ").write_bytes(b"")
        with pytest.raises(ValueError, match=r"^Unsupported file format: \.NPZ$"):
            Dataset.load(str(tmp_path / "b.NPZ"))

    def test_argument_types_and_subclass(self, tmp_path):
        d = Dataset("d", np.zeros(2), np.zeros(2))
        for call in (lambda: d.save(None), lambda: d.save("a", None), lambda: Dataset.load(tmp_path)):
            with pytest.raises(TypeError, match="expected str"):
                call()

        class Mine(Dataset):
            pass

        d.save(str(tmp_path / "s.npz"))
        assert type(Mine.load(str(tmp_path / "s.npz"))) is Mine

    def test_failed_hdf5_save_keeps_the_old_file(self, tmp_path):
        path = str(tmp_path / "keep.h5")
        Dataset("d", np.ones((2, 2)), np.ones(2), metadata={"v": 1}).save(path, "hdf5")
        with pytest.raises(TypeError):
            Dataset("d", np.zeros((5, 5)), np.zeros(5), metadata={"bad": None}).save(path, "hdf5")
        back = Dataset.load(path)
        assert back.x_train.shape == (2, 2) and back.metadata == {"v": 1}
        assert os.listdir(tmp_path) == ["keep.h5"]

    def test_metadata_replaced_later_is_written_or_refused(self, tmp_path):
        d = Dataset("d", np.zeros((2, 1)), np.zeros(2))

        class Meta(dict):
            pass

        d.metadata = Meta(k=2)
        d.save(str(tmp_path / "m.h5"), "hdf5")
        with h5py.File(tmp_path / "m.h5", "r") as f:
            assert dict(f.attrs) == {"k": 2}
        d.metadata = [("k", 1)]  # not a mapping: no silent file without metadata
        with pytest.raises(AttributeError, match="items"):
            d.save(str(tmp_path / "m.h5"), "hdf5")
        with h5py.File(tmp_path / "m.h5", "r") as f:
            assert dict(f.attrs) == {"k": 2}

    def test_text_labels_load_back_as_texts(self, tmp_path):
        labels = np.array(["cat", "dog", "cat"], dtype=object)
        Dataset("d", np.zeros((3, 1)), labels).save(str(tmp_path / "t.npz"))
        back = Dataset.load(str(tmp_path / "t.npz"))
        assert back.y_train.tolist() == ["cat", "dog", "cat"] and back.y_train.dtype.kind == "U"

    @pytest.mark.parametrize("fmt, labels, message", [
        ("hdf5", np.array(["a", "b"], dtype=object), "Cannot save 'y_train' in HDF5"),
        ("hdf5", np.array(["a", "b"]), "Cannot save 'y_train' in HDF5"),
        ("npz", np.array(["a", 1], dtype=object), "Cannot save 'y_train'"),
        ("hdf5", np.array([{}, 1], dtype=object), "Cannot save 'y_train'"),
        # records with an object field pickle just the same
        ("npz", np.array([(1,), ("a",)], dtype=[("f", object)]), "Cannot save 'y_train'"),
    ])
    def test_unstorable_arrays_are_refused_before_writing(self, tmp_path, fmt, labels, message):
        path = str(tmp_path / ("old.h5" if fmt == "hdf5" else "old.npz"))
        Dataset("d", np.ones((2, 1)), np.ones(2)).save(path, fmt)
        before = open(path, "rb").read()
        with pytest.raises(ValueError, match=message):
            Dataset("d", np.zeros((2, 1)), labels).save(path, fmt)
        assert open(path, "rb").read() == before and len(os.listdir(tmp_path)) == 1


class TestTempFilesOfKilledSaves:
    """A save goes through a temp file naming its process; the next save of that file removes
    those whose process has ended."""

    @pytest.mark.parametrize("fmt, name", [("npz", "d.npz"), ("hdf5", "d.h5")])
    def test_the_next_save_removes_the_leftovers_of_ended_writers(self, tmp_path, fmt, name):
        from killed_writers import ended_writer_tag, live_writer_tag
        dead = ended_writer_tag()
        with live_writer_tag() as alive:
            gone = [f".{name}.{dead}-{'a' * 16}.tmp", f".{name}.{'0123456789abcdef'}.tmp"]
            kept = [f".{name}.{alive}-{'b' * 16}.tmp", f".other.npz.{dead}-{'c' * 16}.tmp"]
            for leftover in gone + kept:
                (tmp_path / leftover).write_bytes(b"partial")
            Dataset("d", np.ones((2, 2)), np.ones(2)).save(str(tmp_path / name), fmt)
            assert sorted(os.listdir(tmp_path)) == sorted(kept + [name])

    def test_kill_9_during_saves(self, tmp_path):
        from killed_writers import kill_while_writing, temp_files
        script = textwrap.dedent(f"""
            import numpy as np
            from lumenor.data.loaders import Dataset
            d = Dataset("d", np.random.default_rng(0).random((1000, 500)), np.zeros(1000))
            d.save({str(tmp_path / "d.npz")!r}, "npz")
            while True:
                d.save({str(tmp_path / "d.h5")!r}, "hdf5")
                d.save({str(tmp_path / "d.npz")!r}, "npz")
        """)
        kill_while_writing(script, tmp_path, "d.h5", rounds=2)
        for name, fmt in (("d.npz", "npz"), ("d.h5", "hdf5")):
            assert Dataset.load(str(tmp_path / name)).x_train.shape == (1000, 500)  # whole files only
            Dataset("d", np.ones((2, 2)), np.ones(2)).save(str(tmp_path / name), fmt)
        assert temp_files(tmp_path) == [] and sorted(os.listdir(tmp_path)) == ["d.h5", "d.npz"]


class FailingAdapter(SourceAdapter):
    def load(self, config, cache_dir=None):
        raise KeyError("boom")

    def list_datasets(self):
        raise OSError("listing down")


class EchoAdapter(SourceAdapter):
    def load(self, config, cache_dir=None):
        return Dataset(config.name + "|" + str(cache_dir), np.zeros(1), np.zeros(1))

    def list_datasets(self):
        return [{"name": "echo"}]


class TestRegistry:
    def test_abstract_base(self):
        with pytest.raises(TypeError):
            SourceAdapter()

        class Half(SourceAdapter):
            def load(self, config, cache_dir=None):
                return None

        with pytest.raises(TypeError):
            Half()
        with pytest.raises(TypeError, match="Argument 'cache_dir'"):
            L.KerasSourceAdapter().load(DatasetConfig("a", KERAS), 5)

    def test_unregistered_source(self, registry, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        registry.unregister_adapter(KERAS)
        assert lines(caplog) == ["Unregistered adapter for source: keras"]
        registry.unregister_adapter(KERAS)
        assert len(lines(caplog)) == 1
        with pytest.raises(ValueError) as info:
            registry.load(DatasetConfig("a", KERAS))
        assert str(info.value) == ("No adapter registered for source: DatasetSource.KERAS. Available sources: "
                                   "[<DatasetSource.HUGGINGFACE: 'huggingface'>, "
                                   "<DatasetSource.BACKEND_API: 'backend_api'>, "
                                   "<DatasetSource.LOCAL_FILES: 'local_files'>]")
        with pytest.raises(ValueError, match="^No adapter registered for source: DatasetSource.KERAS$"):
            registry.list_available_datasets(KERAS)

    def test_adapter_failure_is_wrapped_and_logged(self, registry, caplog):
        registry.register_adapter(KERAS, FailingAdapter())
        with pytest.raises(RuntimeError, match="^Failed to load dataset from keras: 'boom'$") as info:
            registry.load(DatasetConfig("a", KERAS))
        assert isinstance(info.value.__cause__, KeyError)
        assert lines(caplog, logging.ERROR) == ["Failed to load dataset: 'boom'"]

    def test_cache_dir_and_replacement(self, registry, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        registry.register_adapter(HF, EchoAdapter())
        assert registry.get_registered_sources() == [KERAS, HF, BACKEND, LOCAL]
        assert lines(caplog) == ["Registered adapter for source: huggingface"]
        config = DatasetConfig("n", HF, cache_dir="/from/config")
        assert registry.load(config, "").name == "n|/from/config"
        assert registry.load(config, "/given").name == "n|/given"
        assert lines(caplog)[-2:] == ["Loading dataset 'n' from source: huggingface",
                                      "Successfully loaded dataset: Dataset(name='n|/given', samples=1, classes=1, "
                                      "input_shape=(), splits=(train=1))"]
        with pytest.raises(TypeError, match="Argument 'cache_dir'"):
            registry.load(config, 3)

    def test_listing_absorbs_a_failing_source(self, registry, caplog):
        registry.register_adapter(KERAS, FailingAdapter())
        registry.register_adapter(LOCAL, EchoAdapter())
        registry.unregister_adapter(BACKEND)
        listed = registry.list_available_datasets()
        assert list(listed) == ["keras", "huggingface", "local_files"]
        assert listed["keras"] == [] and listed["local_files"] == [{"name": "echo"}] and len(listed["huggingface"]) == 6
        assert lines(caplog, logging.WARNING) == ["Failed to list datasets from keras: listing down"]
        with pytest.raises(OSError):
            registry.list_available_datasets(KERAS)
        assert registry.list_available_datasets(LOCAL) == {"local_files": [{"name": "echo"}]}

    def test_subclass_shares_the_registry(self, registry):
        class Mine(DatasetLoader):
            pass

        Mine.register_adapter(KERAS, EchoAdapter())
        assert isinstance(DatasetLoader._adapters[KERAS], EchoAdapter)


KERAS_MODULE = """
import numpy as np
PATH = {path!r}

def load_data():
    with np.load(PATH) as z:
        return (z["x_train"], z["y_train"]), (z["x_test"], z["y_test"])
"""


@pytest.fixture
def keras_module(tmp_path, monkeypatch):
    """A data-set module of the user's own, with Keras's load_data(), reading an archive."""
    rng = np.random.default_rng(3)
    archive = tmp_path / "digits.npz"
    np.savez(archive, x_train=rng.integers(0, 255, (60, 4, 4), dtype=np.uint8), y_train=np.arange(60) % 10,
             x_test=rng.integers(0, 255, (10, 4, 4), dtype=np.uint8), y_test=np.arange(10))
    (tmp_path / "my_digits.py").write_text(KERAS_MODULE.format(path=str(archive)))
    (tmp_path / "bad_digits.py").write_text("def load_data():\n    return 1, 2, 3\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with np.load(archive) as z:
        return {k: z[k] for k in z.files}


class TestKeras:
    adapter = L.KerasSourceAdapter()

    @pytest.mark.parametrize("params", [{}, {"dataset_module": ""}])
    def test_module_required(self, params):
        with pytest.raises(ValueError, match="^dataset_module required in source_params"):
            self.adapter.load(DatasetConfig("a", KERAS, params))

    def test_missing_module(self):
        with pytest.raises(ImportError, match=r"^Failed to import no.such.mod. Make sure TensorFlow is installed") as info:
            self.adapter.load(DatasetConfig("a", KERAS, {"dataset_module": "no.such.mod"}))
        assert isinstance(info.value.__cause__, ModuleNotFoundError)

    def test_own_module_without_split(self, keras_module, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        d = self.adapter.load(DatasetConfig("mnist", KERAS, {"dataset_module": "my_digits"}), "/ignored")
        assert d.name == "mnist" and d.x_val is None
        np.testing.assert_array_equal(d.x_test, keras_module["x_test"])
        assert d.metadata == {"source": "keras", "module": "my_digits", "original_train_size": 60}
        assert lines(caplog) == ["Loaded Keras dataset module: my_digits",
                                 "Loaded Keras dataset: train=(60, 4, 4), test=(10, 4, 4)"]

    @pytest.mark.parametrize("split, sizes, original", [({"train": 0.8, "val": 0.1, "test": 0.1}, (56, 7, 7), 70),
                                                        ({"train": 0.8, "test": 0.2}, (56, None, 14), 56)])
    def test_split_pools_train_and_test(self, keras_module, split, sizes, original):
        d = DatasetLoader.load(DatasetConfig("k", KERAS, {"dataset_module": "my_digits"}, split_config=split))
        assert (len(d.x_train), None if d.x_val is None else len(d.x_val), len(d.x_test)) == sizes
        pool = np.concatenate([keras_module["x_train"], keras_module["x_test"]])
        perm = np.random.RandomState(42).permutation(70)
        np.testing.assert_array_equal(d.x_train, pool[perm][:56])
        assert d.metadata["original_train_size"] == original

    def test_bad_load_data(self, keras_module):
        with pytest.raises(RuntimeError, match=r"^Failed to load Keras dataset: too many values to unpack \(expected 2\)$"):
            self.adapter.load(DatasetConfig("a", KERAS, {"dataset_module": "bad_digits"}))

    def test_listing(self):
        rows = self.adapter.list_datasets()
        assert [r["name"] for r in rows] == ["mnist", "fashion_mnist", "cifar10", "cifar100"]
        assert rows[2] == {"name": "cifar10", "source": "keras", "module": "tensorflow.keras.datasets.cifar10",
                           "description": "CIFAR-10 images (50k train, 10k test, 32x32 RGB)", "num_classes": 10,
                           "input_shape": (32, 32, 3)}
        assert rows is not self.adapter.list_datasets()

    def test_real_keras_module_without_network(self, tmp_path, closed_port):
        code = textwrap.dedent("""
            import lumenor.data.loaders as L
            config = L.DatasetConfig("m", L.DatasetSource.KERAS, {"dataset_module": "tensorflow.keras.datasets.mnist"})
            try:
                L.DatasetLoader.load(config)
            except RuntimeError as e:
                print(e)
                print(e.__cause__)
        """)
        proxy = f"http://127.0.0.1:{closed_port}"
        env = dict(os.environ, KERAS_HOME=str(tmp_path), https_proxy=proxy, HTTPS_PROXY=proxy,
                   TF_CPP_MIN_LOG_LEVEL="3")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
        first, cause = [line for line in out.stdout.splitlines() if line.startswith("Failed")][:2]
        assert first.startswith("Failed to load dataset from keras: Failed to load Keras dataset: URL fetch failure on ")
        assert cause.startswith("Failed to load Keras dataset: URL fetch failure on https://")


def write_png_folders(root, counts, size=(8, 6), mode="L"):
    """A folder of <split>/<label>/<n>.png images; returns the arrays by split in file order."""
    rng = np.random.default_rng(4)
    made = {}
    for split, n in counts.items():
        for i in range(n):
            label = i % 2
            folder = root / split / str(label)
            folder.mkdir(parents=True, exist_ok=True)
            shape = (size[1], size[0]) if mode == "L" else (size[1], size[0], 3)
            pixels = rng.integers(0, 255, shape, dtype=np.uint8)
            Image.fromarray(pixels, mode).save(folder / f"{i:03d}.png")
            made.setdefault(split, []).append((label, f"{i:03d}", pixels))
    return made


@pytest.fixture
def hub_cache(tmp_path, hub_offline):
    """A cache of "fashion_mnist" that the datasets library itself made from PNG folders."""
    from datasets import load_dataset

    source = tmp_path / "src" / "fashion_mnist"
    made = write_png_folders(source, {"train": 6, "test": 4})
    cache = tmp_path / "hf-cache"
    cwd = os.getcwd()
    os.chdir(source.parent)
    try:
        load_dataset("fashion_mnist", cache_dir=str(cache))
    finally:
        os.chdir(cwd)
    return str(cache), made


class TestHuggingFace:
    adapter = L.HuggingFaceSourceAdapter()

    def test_hub_name_from_the_cache(self, hub_cache, caplog):
        cache, made = hub_cache
        caplog.set_level(logging.INFO, LOGGER)
        config = DatasetConfig("fm", HF, {"dataset_name": "fashion_mnist"})
        d = DatasetLoader.load(config, cache)
        assert d.x_train.shape == (6, 6, 8) and d.x_train.dtype == np.uint8 and d.x_val is None
        hub = L.hf_load_dataset("fashion_mnist", cache_dir=cache)
        expected = np.stack([np.array(img) for img in hub["train"]["image"]])
        np.testing.assert_array_equal(d.x_train, expected)
        assert sorted(map(bytes, d.x_test.reshape(4, -1))) == sorted(bytes(p.reshape(-1)) for _, _, p in made["test"])
        assert d.metadata == {"source": "huggingface", "dataset_name": "fashion_mnist", "config_name": None,
                              "revision": None, "splits": ["train", "test"]}
        assert "HuggingFace dataset loaded. Available splits: ['train', 'test']" in lines(caplog)
        assert "Detected columns: data='image', label='label'" in lines(caplog)

    def test_split_config_pools_train_and_test(self, hub_cache):
        cache, _ = hub_cache
        d = self.adapter.load(DatasetConfig("fm", HF, {"dataset_name": "fashion_mnist"},
                                            split_config={"train": 0.8, "val": 0.2}), cache)
        assert (len(d.x_train), len(d.x_val), d.x_test) == (8, 2, None)

    def test_not_cached_fails_at_once(self, tmp_path, hub_offline):
        with pytest.raises(RuntimeError, match="^Failed to load dataset from huggingface: Failed to load HuggingFace "
                                               "dataset 'mnist': ") as info:
            DatasetLoader.load(DatasetConfig("m", HF, {"dataset_name": "mnist"}), str(tmp_path))
        assert isinstance(info.value.__cause__, RuntimeError)

    def test_local_directory_as_name(self, tmp_path, hub_offline):
        folder = tmp_path / "texts"
        folder.mkdir()
        pd.DataFrame({"sentence": ["a b", "c"], "label": [1, 0], "idx": [0, 1]}).to_csv(folder / "train.csv", index=False)
        d = self.adapter.load(DatasetConfig("t", HF, {"dataset_name": str(folder)}), str(tmp_path / "c"))
        assert d.x_train.tolist() == ["a b", "c"] and d.y_train.tolist() == [1, 0]

    def test_flag_and_parameters(self, monkeypatch):
        monkeypatch.setattr(L, "HF_AVAILABLE", False)
        with pytest.raises(ImportError, match="^HuggingFace datasets library is required"):
            self.adapter.load(DatasetConfig("a", HF))
        monkeypatch.setattr(L, "HF_AVAILABLE", True)
        for params in ({}, {"dataset_name": ""}):
            with pytest.raises(ValueError, match=r"^dataset_name required in source_params. Example: "):
                self.adapter.load(DatasetConfig("a", HF, params))

    def test_loader_is_read_from_the_module(self, monkeypatch, hub_offline):
        from datasets import Dataset as HubSet, DatasetDict

        calls = []

        def loader(path, **kwargs):
            calls.append((path, kwargs))
            return DatasetDict({"train": HubSet.from_dict({"x": [[1, 2], [3, 4]], "target": [0, 1]})})

        monkeypatch.setattr(L, "hf_load_dataset", loader)
        d = self.adapter.load(DatasetConfig("a", HF, {"dataset_name": "n", "config_name": "c", "revision": "r"}), "/d")
        assert calls == [("n", {"name": "c", "revision": "r", "cache_dir": "/d", "trust_remote_code": False})]
        assert d.x_train.tolist() == [[1, 2], [3, 4]] and d.y_train.tolist() == [0, 1]

    @pytest.mark.parametrize("columns, expected", [
        (["image", "label"], ("image", "label")), (["sentence", "label", "idx"], ("sentence", "label")),
        (["text", "labels", "label"], ("text", "label")), (["a", "b"], ("a", "b")), (["label", "x"], ("x", "label")),
        (["a"], ("a", "a")), (["tokens", "target", "class"], ("tokens", "target")), (["label", "target"], (None, "label")),
        (["text", "image", "label"], ("image", "label")),
    ])
    def test_column_detection(self, columns, expected, caplog):
        from datasets import Dataset as HubSet, DatasetDict

        hub = DatasetDict({"train": HubSet.from_dict({c: [0] for c in columns})})
        caplog.set_level(logging.INFO, LOGGER)
        assert self.adapter._detect_columns(hub) == expected
        assert lines(caplog)[-1] == f"Detected columns: data='{expected[0]}', label='{expected[1]}'"

    def test_conversion_rules(self, caplog):
        from datasets import Dataset as HubSet, DatasetDict

        arr = np.arange(3)
        assert self.adapter._convert_data_column(arr) is arr
        ragged = self.adapter._convert_data_column([[1, 2], [3]])
        assert ragged.dtype == object and ragged.shape == (2,)
        assert lines(caplog, logging.WARNING)[0].startswith("Failed to convert data column to numpy: ")
        assert self.adapter._convert_data_column([]).shape == (0,)
        three = DatasetDict({s: HubSet.from_dict({"text": [f"{s}{i}" for i in range(10)], "label": list(range(10))})
                             for s in ("validation", "train", "test")})
        out = self.adapter._convert_hf_dataset_to_numpy(three, DatasetConfig("a", HF, split_config={"train": 1.0}))
        assert [len(a) for a in out] == [10] * 6 and out[0][0] == "train0"
        odd = DatasetDict({"train": HubSet.from_dict({"text": ["a"] * 10, "label": list(range(10))}),
                           "val": HubSet.from_dict({"text": ["b"], "label": [0]})})
        out = self.adapter._convert_hf_dataset_to_numpy(odd, DatasetConfig("a", HF))
        assert out[2] is None and out[4] is None
        with pytest.raises(ValueError, match="^No 'train' split found in HuggingFace dataset$"):
            self.adapter._convert_hf_dataset_to_numpy(DatasetDict({"test": odd["train"]}), DatasetConfig("a", HF))

    def test_listing(self):
        rows = self.adapter.list_datasets()
        assert [r["name"] for r in rows] == ["fashion_mnist", "mnist", "cifar10", "cifar100", "imdb", "glue"]
        assert all(list(r) == ["name", "description", "tasks", "source"] and r["source"] == "huggingface" for r in rows)
        assert rows[4]["tasks"] == ["text-classification"] and rows[0]["tasks"] == ["image-classification"]


class TestLocalNumpy:
    def files(self, tmp_path, **arrays):
        paths = {}
        for key, arr in arrays.items():
            paths[key] = str(tmp_path / f"{key}.npy")
            np.save(paths[key], arr)
        return paths

    @pytest.mark.parametrize("params, message", [
        ({}, r"^LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: "
             r"\['numpy', 'csv', 'images', 'hdf5', 'parquet'\]$"),
        ({"format": ""}, "^LocalFilesSourceAdapter requires 'format'"),
        ({"format": "NumPy"}, r"^Unsupported format: NumPy. Supported formats: \['numpy'"),
        ({"format": "npz"}, "^Unsupported format: npz"),
        ({"format": "numpy", "train_data": "x.npy"}, r"^NumPy format requires 'train_data' and 'train_labels'"),
    ])
    def test_dispatch_errors(self, params, message):
        with pytest.raises(ValueError, match=message):
            LocalFilesSourceAdapter().load(local(**params))

    def test_separate_files_with_split(self, tmp_path, caplog):
        caplog.set_level(logging.DEBUG, LOGGER)
        x, y = np.arange(40.0).reshape(20, 2), np.arange(20)
        p = self.files(tmp_path, x=x, y=y, xv=x[:3], yv=y[:3])
        d = DatasetLoader.load(local(format="numpy", train_data=p["x"], train_labels=p["y"], val_data=p["xv"],
                                     val_labels=p["yv"], split_config={"train": 0.5, "val": 0.25, "test": 0.25}))
        assert (len(d.x_train), len(d.x_val), len(d.x_test)) == (10, 5, 5)
        np.testing.assert_array_equal(d.x_val, x[np.random.RandomState(42).permutation(20)][10:15])
        assert d.metadata == {"source": "local_files", "format": "numpy", "train_data": p["x"], "train_labels": p["y"]}
        assert f"Loading: {p['x']}" in lines(caplog, logging.DEBUG)
        assert "Loading dataset from local files (format: numpy)" in lines(caplog, logging.INFO)

    def test_separate_files_without_split(self, tmp_path):
        x, y = np.arange(10), np.arange(10)
        p = self.files(tmp_path, x=x, y=y, xv=x[:2])
        d = LocalFilesSourceAdapter().load(local(format="numpy", train_data=p["x"], train_labels=p["y"],
                                                 val_data=p["xv"]))
        assert d.x_val is None and d.x_test is None
        with pytest.raises(FileNotFoundError, match="^File not found: /nope.npy$"):
            LocalFilesSourceAdapter().load(local(format="numpy", train_data=p["x"], train_labels=p["y"],
                                                 test_data=p["x"], test_labels="/nope.npy"))

    def test_archive(self, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        path = str(tmp_path / "all.npz")
        np.savez(path, x_train=np.zeros((4, 2)), y_train=np.zeros(4), x_test=np.ones((2, 2)), y_test=np.ones(2),
                 y_val=np.ones(3))
        d = LocalFilesSourceAdapter().load(local(format="numpy", data_file=path, train_data="/absent",
                                                 split_config={"train": 0.5, "val": 0.5}))
        assert d.x_val is None and d.y_val.shape == (3,) and d.x_test.shape == (2, 2) and len(d.x_train) == 4
        assert d.metadata == {"source": "local_files", "format": "numpy_archive", "archive_path": path}
        assert f"Loading NumPy archive: {path}" in lines(caplog)
        bad = str(tmp_path / "bad.npz")
        np.savez(bad, x_train=np.zeros(2), other=np.zeros(1))
        with pytest.raises(ValueError, match=r"^Archive must contain 'x_train' and 'y_train'. Found keys: \['x_train', 'other'\]$"):
            LocalFilesSourceAdapter().load(local(format="numpy", data_file=bad))
        with pytest.raises(FileNotFoundError, match="^Archive file not found: /no.npz$"):
            LocalFilesSourceAdapter().load(local(format="numpy", data_file="/no.npz"))

    def test_reader_checks_and_extension(self, tmp_path):
        import pathlib

        adapter = LocalFilesSourceAdapter()
        with pytest.raises(TypeError, match="Argument 'file_path'"):
            adapter._load_npy_file(pathlib.Path("x.npy"))
        with pytest.raises(TypeError, match="Argument 'archive_path'"):
            adapter.load(local(format="numpy", data_file=pathlib.Path("x.npz")))
        assert adapter.list_datasets() == [] and adapter.list_datasets() is not adapter.list_datasets()

        class More(LocalFilesSourceAdapter):
            SUPPORTED_FORMATS = LocalFilesSourceAdapter.SUPPORTED_FORMATS + ["zarr"]

        with pytest.raises(ValueError, match="^Format handler not implemented: zarr$"):
            More().load(local(format="zarr"))


class TestTables:
    def frame(self, n=10):
        return pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.arange(n) * 2, "name": [f"n{i}" for i in range(n)],
                             "y": ["cat" if i % 2 else "dog" for i in range(n)]})

    @pytest.mark.parametrize("fmt", ["csv", "parquet"])
    def test_features_and_text_labels(self, tmp_path, fmt):
        path = str(tmp_path / f"t.{fmt}")
        f = self.frame()
        f.to_csv(path, index=False) if fmt == "csv" else f.to_parquet(path)
        d = LocalFilesSourceAdapter().load(local(format=fmt, train_file=path, label_column="y"))
        assert isinstance(d.y_train, np.ndarray) and d.y_train.dtype == object and d.y_train[0] == "dog"
        assert isinstance(d.x_train, np.ndarray) and d.x_train.dtype == object and d.x_train.shape == (10, 3)
        assert d.x_train[1].tolist() == [1.0, 2, "n1"]
        d = LocalFilesSourceAdapter().load(local(format=fmt, train_file=path, label_column="y",
                                                 feature_columns=["b", "a"]))
        assert d.x_train.dtype == np.float64 and d.x_train[3].tolist() == [6.0, 3.0]
        assert d.metadata == {"source": "local_files", "format": fmt, "train_file": path, "label_column": "y"}
        with pytest.raises(ValueError, match=r"^Feature columns not found: \{'z'\}$"):
            LocalFilesSourceAdapter().load(local(format=fmt, train_file=path, label_column="y", feature_columns=["z"]))
        what = "CSV" if fmt == "csv" else "Parquet file"
        with pytest.raises(ValueError, match=rf"^Label column 'q' not found in {what}. Available columns: "
                                             r"\['a', 'b', 'name', 'y'\]$"):
            LocalFilesSourceAdapter().load(local(format=fmt, train_file=path, label_column="q"))

    def test_text_labels_save_and_load_back(self, tmp_path):
        path = str(tmp_path / "t.csv")
        self.frame().to_csv(path, index=False)
        d = LocalFilesSourceAdapter().load(local(format="csv", train_file=path, label_column="y",
                                                 feature_columns=["a", "b"]))
        d.save(str(tmp_path / "back.npz"))
        assert Dataset.load(str(tmp_path / "back.npz")).y_train.tolist() == d.y_train.tolist()

    def test_csv_options_and_splits(self, tmp_path):
        path = str(tmp_path / "s.csv")
        with open(path, "w") as f:
            f.write("junk line\na;y\n1;0\n2;1\n3;0\n4;1\n")
        d = LocalFilesSourceAdapter().load(local(format="csv", train_file=path, label_column="y", sep=";", header=1.0))
        assert d.x_train.ravel().tolist() == [1, 2, 3, 4]
        for header in (None, "1"):
            with pytest.raises(TypeError, match="Argument 'header'"):
                LocalFilesSourceAdapter().load(local(format="csv", train_file=path, label_column="y", header=header))
        with pytest.raises(TypeError, match="Argument 'feature_columns'"):
            LocalFilesSourceAdapter().load(local(format="csv", train_file=path, label_column="y", feature_columns=("a",)))
        train, val = str(tmp_path / "tr.csv"), str(tmp_path / "va.csv")
        self.frame(20).to_csv(train, index=False)
        self.frame(4).to_csv(val, index=False)
        kept = LocalFilesSourceAdapter().load(local(format="csv", train_file=train, val_file=val, label_column="y"))
        assert (len(kept.x_train), len(kept.x_val), kept.x_test) == (20, 4, None)
        cut = LocalFilesSourceAdapter().load(local(format="csv", train_file=train, val_file=val, label_column="y",
                                                   split_config={"train": 0.5, "val": 0.5}))
        assert (len(cut.x_train), len(cut.x_val), cut.x_test) == (10, 10, None)
        both = LocalFilesSourceAdapter().load(local(format="csv", train_file=train, val_file=val, test_file=val,
                                                    label_column="y", split_config={"train": 0.5, "val": 0.5}))
        assert (len(both.x_train), len(both.x_val), len(both.x_test)) == (20, 4, 4)

    @pytest.mark.parametrize("fmt, flag, message", [
        ("csv", "PANDAS_AVAILABLE", "^pandas is required for CSV loading. Install with: pip install pandas$"),
        ("parquet", "PARQUET_AVAILABLE", "^pyarrow is required for Parquet loading. Install with: pip install pyarrow$")])
    def test_flags_and_required_keys(self, monkeypatch, fmt, flag, message):
        name = "CSV" if fmt == "csv" else "Parquet"
        with pytest.raises(ValueError, match=f"^{name} format requires 'train_file' and 'label_column' in source_params$"):
            LocalFilesSourceAdapter().load(local(format=fmt, train_file="x"))
        with pytest.raises(FileNotFoundError, match=f"^{name} file not found: /no$"):
            LocalFilesSourceAdapter().load(local(format=fmt, train_file="/no", label_column="y"))
        monkeypatch.setattr(L, flag, False)
        with pytest.raises(ImportError, match=message):
            LocalFilesSourceAdapter().load(local(format=fmt))


class TestImagesAndHdf5:
    def folder(self, tmp_path, names, labels, mode="RGB", sizes=None):
        image_dir = tmp_path / "imgs"
        image_dir.mkdir(exist_ok=True)
        rng = np.random.default_rng(5)
        pixels = {}
        for i, name in enumerate(dict.fromkeys(names)):
            w, h = sizes[i] if sizes else (5, 4)
            arr = rng.integers(0, 255, (h, w, 3) if mode == "RGB" else (h, w), dtype=np.uint8)
            Image.fromarray(arr, mode).save(image_dir / name)
            pixels[name] = arr
        labels_file = tmp_path / "labels.csv"
        pd.DataFrame({"filename": names, "label": labels}).to_csv(labels_file, index=False)
        return str(image_dir), str(labels_file), pixels

    def test_images_with_a_missing_file(self, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        image_dir, labels_file, pixels = self.folder(tmp_path, ["a.png", "b.png", "a.png"], ["cat", "dog", "cow"])
        os.remove(os.path.join(image_dir, "b.png"))
        d = DatasetLoader.load(local(format="images", image_dir=image_dir, labels_file=labels_file))
        assert d.x_train.shape == (2, 4, 5, 3) and d.y_train.tolist() == ["cat", "cow"]
        np.testing.assert_array_equal(d.x_train[1], pixels["a.png"])
        assert lines(caplog, logging.WARNING) == [f"Image not found: {os.path.join(image_dir, 'b.png')}, skipping"]
        assert "Loaded 2 images" in lines(caplog)
        assert d.metadata == {"source": "local_files", "format": "images", "image_dir": image_dir,
                              "labels_file": labels_file, "image_size": None, "color_mode": "rgb"}

    @pytest.mark.parametrize("mode, color_mode, shape", [("RGB", "grayscale", (4, 5)), ("L", "rgb", (4, 5, 3)),
                                                         ("L", "RGB", (4, 5)), ("RGB", None, (4, 5, 3))])
    def test_color_modes(self, tmp_path, mode, color_mode, shape):
        image_dir, labels_file, pixels = self.folder(tmp_path, ["a.png"], [1], mode=mode)
        d = LocalFilesSourceAdapter().load(local(format="images", image_dir=image_dir, labels_file=labels_file,
                                                 color_mode=color_mode))
        assert d.x_train.shape == (1,) + shape
        with Image.open(os.path.join(image_dir, "a.png")) as img:
            ref = {"grayscale": img.convert("L"), "rgb": img.convert("RGB")}.get(color_mode, img)
            np.testing.assert_array_equal(d.x_train[0], np.array(ref))

    def test_sizes_and_split(self, tmp_path, caplog):
        names = [f"{i}.png" for i in range(10)]
        image_dir, labels_file, _ = self.folder(tmp_path, names, list(range(10)), sizes=[(3 + i, 4) for i in range(10)])
        with pytest.raises(ValueError):
            LocalFilesSourceAdapter().load(local(format="images", image_dir=image_dir, labels_file=labels_file))
        d = LocalFilesSourceAdapter().load(local(format="images", image_dir=image_dir, labels_file=labels_file,
                                                 image_size=(64, 32), split_config={"train": 0.8, "val": 0.2}))
        assert d.x_train.shape == (8, 32, 64, 3) and len(d.x_val) == 2 and d.x_test is None
        assert d.y_train.tolist() == np.random.RandomState(42).permutation(10)[:8].tolist()

    def test_image_errors(self, tmp_path, monkeypatch, caplog):
        image_dir, labels_file, _ = self.folder(tmp_path, ["a.png"], [0])
        with pytest.raises(ValueError, match="^Images format requires 'image_dir' and 'labels_file' in source_params$"):
            LocalFilesSourceAdapter().load(local(format="images", image_dir=image_dir))
        with pytest.raises(FileNotFoundError, match="^Image directory not found: /none$"):
            LocalFilesSourceAdapter().load(local(format="images", image_dir="/none", labels_file=labels_file))
        with pytest.raises(FileNotFoundError, match="^Labels file not found: /none.csv$"):
            LocalFilesSourceAdapter().load(local(format="images", image_dir=image_dir, labels_file="/none.csv"))
        other = tmp_path / "other.csv"
        pd.DataFrame({"file": ["a.png"], "label": [0]}).to_csv(other, index=False)
        caplog.set_level(logging.INFO, LOGGER)
        with pytest.raises(ValueError, match="^Labels CSV must contain 'filename' and 'label' columns$"):
            LocalFilesSourceAdapter().load(local(format="images", image_dir=image_dir, labels_file=str(other)))
        assert lines(caplog)[-1] == f"Loading labels from: {other}"
        monkeypatch.setattr(L, "PANDAS_AVAILABLE", False)
        with pytest.raises(ImportError, match="^pandas is required for reading labels file"):
            LocalFilesSourceAdapter().load(local(format="images"))
        monkeypatch.setattr(L, "PIL_AVAILABLE", False)
        with pytest.raises(ImportError, match="^PIL/Pillow is required for image loading"):
            LocalFilesSourceAdapter().load(local(format="images"))

    def test_every_image_missing(self, tmp_path):
        image_dir, labels_file, _ = self.folder(tmp_path, ["a.png", "b.png"], [0, 1])
        for name in ("a.png", "b.png"):
            os.remove(os.path.join(image_dir, name))
        d = LocalFilesSourceAdapter().load(local(format="images", image_dir=image_dir, labels_file=labels_file))
        assert d.x_train.shape == (0,) and d.y_train.shape == (0,)

    def h5(self, tmp_path, attrs=None, **arrays):
        path = str(tmp_path / "d.h5")
        with h5py.File(path, "w") as f:
            for k, v in arrays.items():
                f[k] = v
            for k, v in (attrs or {}).items():
                f.attrs[k] = v
        return path

    def test_hdf5_reader(self, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        x = np.arange(20.0).reshape(10, 2)
        path = self.h5(tmp_path, {"source": "keras", "epochs": 2}, x_train=x, y_train=np.arange(10), x_val=x[:2],
                       y_val=np.arange(2), x_test=x[:3], y_test=np.arange(3))
        d = DatasetLoader.load(local(format="hdf5", hdf5_file=path, split_config={"train": 0.5, "val": 0.5}))
        assert (len(d.x_train), len(d.x_val), len(d.x_test)) == (10, 2, 3)
        assert list(d.metadata.items()) == [("epochs", 2), ("source", "local_files"), ("format", "hdf5"),
                                            ("hdf5_file", path)]
        assert f"Loading HDF5 file: {path}" in lines(caplog)
        d = LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=path, train_data_key="x_test",
                                                 train_labels_key="y_test"))
        assert len(d.x_train) == 3

    def test_hdf5_partial_pairs_and_errors(self, tmp_path):
        x = np.arange(20.0).reshape(10, 2)
        path = self.h5(tmp_path, x_train=x, y_train=np.arange(10), x_val=x[:2])
        d = LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=path))
        assert d.x_val is None and d.x_test is None and list(d.metadata) == ["source", "format", "hdf5_file"]
        cut = LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=path, split_config={"train": 0.7, "test": 0.3}))
        assert (len(cut.x_train), cut.x_val, len(cut.x_test)) == (7, None, 3)
        bad = str(tmp_path / "bad.h5")
        with h5py.File(bad, "w") as f:
            f["x_train"] = x
            f["other"] = x
        with pytest.raises(ValueError, match=r"^Training data keys not found in HDF5 file. Expected: 'x_train', "
                                             r"'y_train'. Available keys: \['other', 'x_train'\]$"):
            LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=bad))
        with h5py.File(bad, "w"):  # the reader closed it: it can be opened for writing again
            pass
        with pytest.raises(ValueError, match="^HDF5 format requires 'hdf5_file' in source_params$"):
            LocalFilesSourceAdapter().load(local(format="hdf5"))
        with pytest.raises(FileNotFoundError, match="^HDF5 file not found: /no.h5$"):
            LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file="/no.h5"))

    def test_saved_hdf5_loads_through_the_reader(self, tmp_path):
        path = str(tmp_path / "saved.h5")
        Dataset("s", np.zeros((4, 2)), np.arange(4), metadata={"note": "kept"}).save(path, "hdf5")
        d = LocalFilesSourceAdapter().load(local(format="hdf5", hdf5_file=path))
        assert d.metadata["note"] == "kept" and d.y_train.tolist() == [0, 1, 2, 3]


def pillow_images(paths, mode):
    out = []
    for path in paths:
        with Image.open(path) as img:
            out.append(np.array(img.convert(mode) if mode else img))
    return np.array(out)


class TestImageFiles:
    """Every kind of image file loads to exactly what Pillow makes of it."""

    def load(self, tmp_path, names, color_mode="rgb", **extra):
        labels = tmp_path / "labels.csv"
        pd.DataFrame({"filename": names, "label": range(len(names))}).to_csv(labels, index=False)
        params = dict(format="images", image_dir=str(tmp_path), labels_file=str(labels), color_mode=color_mode, **extra)
        return LocalFilesSourceAdapter().load(local(**params)).x_train

    @pytest.mark.parametrize("mode", ["RGB", "L"])
    @pytest.mark.parametrize("color_mode", ["rgb", "grayscale"])
    @pytest.mark.parametrize("content", ["noise", "smooth", "flat"])
    def test_plain_pngs(self, tmp_path, mode, color_mode, content):
        rng = np.random.default_rng(7)
        names = []
        for i, (h, w) in enumerate([(17, 23)] * 5):
            shape = (h, w, 3) if mode == "RGB" else (h, w)
            if content == "noise":
                arr = rng.integers(0, 256, shape, dtype=np.uint8)
            elif content == "smooth":  # gradients: PNG's up, average and Paeth filters win here
                grid = np.add.outer(np.arange(h), np.arange(w) * (i + 1)) % 256
                arr = np.broadcast_to(grid[..., None] if mode == "RGB" else grid, shape).astype(np.uint8)
            else:
                arr = np.full(shape, 200, np.uint8)
            names.append(f"{i}.png")
            Image.fromarray(np.ascontiguousarray(arr), mode).save(tmp_path / names[-1], optimize=(i % 2 == 0))
        got = self.load(tmp_path, names, color_mode)
        want = pillow_images([tmp_path / n for n in names], "RGB" if color_mode == "rgb" else "L")
        assert got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)

    def test_other_files_and_a_mixture(self, tmp_path):
        rng = np.random.default_rng(8)
        rgb = rng.integers(0, 256, (9, 11, 3), dtype=np.uint8)
        Image.fromarray(rgb).save(tmp_path / "plain.png")
        Image.fromarray(rgb).convert("P").save(tmp_path / "palette.png")
        Image.fromarray(np.dstack([rgb, rgb[..., :1]])).save(tmp_path / "alpha.png")
        Image.fromarray((rng.integers(0, 65535, (9, 11))).astype(np.uint16)).save(tmp_path / "deep.png")
        Image.fromarray(rgb[..., 0]).save(tmp_path / "grey.png", transparency=3)
        Image.fromarray(rgb).save(tmp_path / "photo.jpg", quality=90)
        names = ["plain.png", "palette.png", "alpha.png", "deep.png", "grey.png", "photo.jpg", "plain.png"]
        for color_mode, mode in (("rgb", "RGB"), ("grayscale", "L")):
            got = self.load(tmp_path, names, color_mode)
            np.testing.assert_array_equal(got, pillow_images([tmp_path / n for n in names], mode))
        with pytest.raises(ValueError):  # modes kept: an RGB and a grey image do not stack
            self.load(tmp_path, ["plain.png", "grey.png"], None)
        kept = self.load(tmp_path, ["palette.png", "grey.png"], None)
        np.testing.assert_array_equal(kept, pillow_images([tmp_path / "palette.png", tmp_path / "grey.png"], None))
        sized = self.load(tmp_path, ["plain.png", "palette.png"], "rgb", image_size=(5, 4))
        assert sized.shape == (2, 4, 5, 3)

    def test_damaged_file_fails_as_pillow_does(self, tmp_path):
        rgb = np.random.default_rng(9).integers(0, 256, (30, 30, 3), dtype=np.uint8)
        Image.fromarray(rgb).save(tmp_path / "a.png")
        data = (tmp_path / "a.png").read_bytes()
        (tmp_path / "cut.png").write_bytes(data[: len(data) // 2])
        (tmp_path / "text.png").write_text("not an image")
        for name in ("cut.png", "text.png"):
            with pytest.raises(Exception) as ours:
                self.load(tmp_path, ["a.png", name])
            with pytest.raises(Exception) as pillow:
                pillow_images([tmp_path / name], "RGB")
            assert type(ours.value) is type(pillow.value) and str(ours.value) == str(pillow.value)

    def test_pillow_pixel_limit_holds(self, tmp_path, monkeypatch):
        Image.fromarray(np.zeros((40, 40, 3), np.uint8)).save(tmp_path / "a.png")
        monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 700)  # 1600 pixels: more than twice the limit
        with pytest.raises(Image.DecompressionBombError) as pillow:
            pillow_images([tmp_path / "a.png"], "RGB")
        with pytest.raises(Image.DecompressionBombError) as ours:
            self.load(tmp_path, ["a.png"])
        assert str(ours.value) == str(pillow.value)
        monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)  # over the limit: Pillow's warning
        with pytest.warns(Image.DecompressionBombWarning):
            assert self.load(tmp_path, ["a.png"]).shape == (1, 40, 40, 3)


class TestBackendAdapter:
    adapter = BackendAPISourceAdapter()

    @pytest.fixture
    def served(self, service_default):
        rng = np.random.default_rng(6)
        x = rng.normal(size=(100, 3)).astype(np.float32)
        service_default.add_dataset("tt", {"train": (x, np.arange(100) % 4), "test": (x[:10], np.arange(10) % 4)},
                                    name="Train-test", source="upload", description="d", metadata={"m": 1})
        service_default.add_dataset("three", {"train": (x[:20], np.arange(20)), "val": (x[:5], np.arange(5)),
                                              "test": (x[:4], np.arange(4))})
        service_default.add_dataset("only", {"train": (x, np.arange(100))})
        service_default.add_dataset("extra", {"train": (x[:6], np.arange(6)), "extra": (x[:2], np.arange(2))})
        return service_default, x

    def test_load_with_its_own_client(self, served, caplog):
        service, x = served
        caplog.set_level(logging.INFO)
        d = DatasetLoader.load(DatasetConfig("mine", BACKEND, {"dataset_id": "tt"},
                                             split_config={"train": 0.8, "val": 0.2}))
        assert (len(d.x_train), len(d.x_val), len(d.x_test)) == (80, 20, 10)
        np.testing.assert_array_equal(d.x_train, x[np.random.RandomState(42).permutation(100)][:80])
        assert d.name == "mine"
        assert d.metadata == {"source": "backend_api", "dataset_id": "tt", "backend_source": "upload",
                              "description": "d", "backend_metadata": {"m": 1}}
        mine = lines(caplog)
        assert mine[1] == f"Created BackendAPIClient for {service.url}"
        assert "No validation split found, applying split_config to training data" in mine
        assert "Downloading test split for dataset tt" in mine
        both = [r.getMessage() for r in caplog.records if r.name in (LOGGER, "lumenor.data.fennick")]
        assert both.index("Closed BackendAPIClient session") > both.index(
            next(m for m in both if m.startswith("Successfully loaded dataset from backend: ")))

    @pytest.mark.parametrize("dataset_id, split, sizes", [
        ("three", {"train": 0.5, "val": 0.5}, (20, 5, 4)),
        ("only", {"train": 0.7, "val": 0.15, "test": 0.15}, (70, 15, 15)),
        ("tt", {"train": 0.7, "val": 0.15, "test": 0.15}, (70, 15, 10)),
        ("extra", None, (6, None, None)),
    ])
    def test_splits(self, served, dataset_id, split, sizes):
        d = self.adapter.load(DatasetConfig("n", BACKEND, {"dataset_id": dataset_id}, split_config=split))
        assert tuple(None if a is None else len(a) for a in (d.x_train, d.x_val, d.x_test)) == sizes

    def test_given_client_is_used_and_kept(self, served, caplog):
        from lumenor.data.fennick import BackendAPIClient

        service, _ = served
        client = BackendAPIClient(service.url)
        caplog.set_level(logging.INFO)
        d = self.adapter.load(DatasetConfig("n", BACKEND, {"dataset_id": "only", "api_client": client,
                                                           "base_url": 5}))
        assert len(d.x_train) == 100
        assert not any(m.startswith("Created BackendAPIClient") for m in lines(caplog))
        assert "Closed BackendAPIClient session" not in lines(caplog, name="lumenor.data.fennick")
        assert client.health_check() is True

    def test_failed_downloads(self, odd_server, caplog):
        import io

        from lumenor.data.fennick import BackendAPIClient

        buf = io.BytesIO()
        np.savez(buf, x=np.zeros((4, 1)), y=np.arange(4))
        odd_server.answers[("GET", "/datasets/nt")] = (200, {"id": "nt", "name": "NT", "splits": ["train", "test"]})
        odd_server.answers[("GET", "/datasets/nt/download?split=train&format=numpy")] = (200, buf.getvalue())
        client = BackendAPIClient(odd_server.url)
        d = self.adapter.load(DatasetConfig("n", BACKEND, {"dataset_id": "nt", "api_client": client}))
        assert len(d.x_train) == 4 and d.x_test is None
        assert lines(caplog, logging.WARNING)[0].startswith("Failed to download test split: 404 Client Error")
        odd_server.answers[("GET", "/datasets/nt")] = (200, {"id": "nt", "name": "NT", "splits": ["test"]})
        caplog.set_level(logging.INFO)
        with pytest.raises(TypeError):
            self.adapter.load(DatasetConfig("n", BACKEND, {"dataset_id": "nt", "base_url": odd_server.url}))
        assert "Closed BackendAPIClient session" in lines(caplog, name="lumenor.data.fennick")

    def test_required_id_and_missing_service(self, closed_port, caplog):
        with pytest.raises(ValueError, match="^BackendAPISourceAdapter requires 'dataset_id' in source_params"):
            self.adapter.load(DatasetConfig("n", BACKEND, {"dataset_id": ""}))
        caplog.set_level(logging.INFO)
        import requests

        with pytest.raises(requests.ConnectionError):
            self.adapter.load(DatasetConfig("n", BACKEND, {"dataset_id": "a", "base_url": f"http://127.0.0.1:{closed_port}"}))
        assert "Closed BackendAPIClient session" in lines(caplog, name="lumenor.data.fennick")

    def test_listing(self, served, caplog):
        caplog.set_level(logging.INFO)
        rows = DatasetLoader.list_available_datasets(BACKEND)["backend_api"]
        assert [r["id"] for r in rows] == ["extra", "only", "three", "tt"]
        assert list(rows[3]) == ["name", "id", "source", "description", "num_samples", "num_classes", "splits"]
        assert rows[3]["splits"] == ["train", "test"] and rows[3]["num_samples"] == 110
        assert "Listed 4 datasets from backend" in lines(caplog)
        assert "Listed 4 datasets from backend" in lines(caplog, name="lumenor.data.fennick")

    def test_listing_with_nothing_listening(self, monkeypatch, closed_port, caplog):
        import lumenor.data.fennick as fennick

        monkeypatch.setattr(fennick, "DEFAULT_BASE_URL", f"http://127.0.0.1:{closed_port}")
        assert self.adapter.list_datasets() == []
        assert lines(caplog, logging.WARNING, LOGGER)[0].startswith("Failed to list datasets from backend: ")
        assert lines(caplog, logging.ERROR, "lumenor.data.fennick")[0].startswith("Connection error for GET")
