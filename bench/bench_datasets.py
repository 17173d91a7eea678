"""Speed of the data-set loaders, printed as ratios side by side (ratio = peer time / ours).

    PYTHONPATH=build/dev/stage:tools python bench/bench_datasets.py [--quick]

1. The split of 10^6 x 64 float32 rows (train 0.7, val 0.15) against the numpy transcription
   (RandomState(42).permutation and fancy indexing; rows must be identical), scikit-learn's
   train_test_split (twice) and torch.utils.data.random_split materialised. Target: at least
   1.2x the transcription, ahead of scikit-learn and torch.
2. An image folder of 5,000 32x32 PNGs with its labels CSV against the transcription (pandas
   iterrows, Pillow), tf.keras.utils.image_dataset_from_directory materialised to numpy and a
   torch DataLoader over a Pillow dataset (batch 256). Target: at least 2x the transcription,
   ahead of tf.data and the DataLoader.
3. CSV and Parquet tables of 10^6 x 16 against pandas read_csv / read_parquet with to_numpy,
   and tf.data make_csv_dataset. Target: within 0.9x of pandas, ahead of tf.data.
4. Dataset.save / Dataset.load of 200 MB (npz and hdf5) against np.savez_compressed / np.load
   and h5py with gzip. Target: within 0.9x.
5. A 100 MB split downloaded from the local dataset service against requests.get and np.load.
   Target: within 0.9x.
"""

import argparse
import io
import os
import sys
import tempfile

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
os.environ.setdefault("HF_HUB_OFFLINE", "1")
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))

from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import numpy as np  # noqa: E402

from lumenor.data.loaders import Dataset, DatasetConfig, DatasetSource, LocalFilesSourceAdapter  # noqa: E402

ADAPTER = LocalFilesSourceAdapter()


def interleaved(fns, repeat):
    """Best time of each callable, the callables taking turns so that a busy machine slows
    them alike."""
    best = {}
    for _ in range(repeat):
        for name, fn in fns.items():
            best[name] = min(best.get(name, float("inf")), best_of(fn, 1))
    return best


def row(label, ours, peers):
    cells = "".join(f"{name} {t * 1e3:9.1f} ms (x{t / ours:5.2f})   " for name, t in peers)
    print(f"   {label:<26} ours {ours * 1e3:9.1f} ms   {cells}")


def bench_split(n, repeat):
    x = np.random.default_rng(0).normal(size=(n, 64)).astype(np.float32)
    y = np.arange(n)
    config = {"train": 0.7, "val": 0.15}
    a, b = int(n * 0.7), int(n * 0.7) + int(n * 0.15)

    def transcription():
        perm = np.random.RandomState(42).permutation(n)
        xs, ys = x[perm], y[perm]
        return xs[:a], ys[:a], xs[a:b], ys[a:b], xs[b:], ys[b:]

    ours = ADAPTER._apply_split_config(x, y, config)
    for got, want in zip(ours, transcription()):
        assert np.array_equal(got, want), "the split differs from the transcription"
    fns = {"ours": lambda: ADAPTER._apply_split_config(x, y, config), "numpy": transcription}
    try:
        from sklearn.model_selection import train_test_split

        def sklearn():
            x_tr, x_rest, y_tr, y_rest = train_test_split(x, y, train_size=0.7, random_state=42)
            return train_test_split(x_rest, y_rest, train_size=0.5, random_state=42)

        fns["sklearn"] = sklearn
    except ImportError:
        pass
    try:
        import torch
        from torch.utils.data import random_split

        tx, ty = torch.from_numpy(x), torch.from_numpy(y)

        def torch_split():
            parts = random_split(range(n), [a, b - a, n - b], generator=torch.Generator().manual_seed(42))
            return [(tx[torch.as_tensor(p.indices)].numpy(), ty[torch.as_tensor(p.indices)].numpy()) for p in parts]

        fns["torch"] = torch_split
    except ImportError:
        pass
    times = interleaved(fns, repeat)
    print(f"1. split of {n} x 64 float32 rows, 0.7 / 0.15 (identical rows to the transcription)")
    row("split", times.pop("ours"), list(times.items()))


def bench_images(folder, n, repeat):
    import pandas as pd
    from PIL import Image

    image_dir = os.path.join(folder, "images")
    os.makedirs(image_dir)
    rng = np.random.default_rng(1)
    names = [f"img{i:05d}.png" for i in range(n)]
    for name in names:
        Image.fromarray(rng.integers(0, 255, (32, 32, 3), dtype=np.uint8)).save(os.path.join(image_dir, name))
    labels = rng.integers(0, 10, n)
    labels_file = os.path.join(folder, "labels.csv")
    pd.DataFrame({"filename": names, "label": labels}).to_csv(labels_file, index=False)
    config = DatasetConfig("images", DatasetSource.LOCAL_FILES,
                           {"format": "images", "image_dir": image_dir, "labels_file": labels_file})

    def transcription():
        table = pd.read_csv(labels_file)
        images, found = [], []
        for _, r in table.iterrows():
            path = os.path.join(image_dir, r["filename"])
            if not os.path.exists(path):
                continue
            images.append(np.array(Image.open(path).convert("RGB")))
            found.append(r["label"])
        return np.array(images), np.array(found)

    ours = ADAPTER.load(config)
    ref_x, ref_y = transcription()
    assert np.array_equal(ours.x_train, ref_x) and np.array_equal(ours.y_train, ref_y)
    fns = {"ours": lambda: ADAPTER.load(config), "transcription": transcription}
    try:
        import tensorflow as tf

        def tf_data():
            ds = tf.keras.utils.image_dataset_from_directory(
                image_dir, labels=[int(v) for v in labels], label_mode="int", image_size=(32, 32), batch_size=256,
                shuffle=False, verbose=False)
            xs, ys = zip(*[(bx.numpy(), by.numpy()) for bx, by in ds])
            return np.concatenate(xs), np.concatenate(ys)

        fns["tf.data"] = tf_data
    except ImportError:
        pass
    try:
        import torch
        from torch.utils.data import DataLoader

        class Folder(torch.utils.data.Dataset):
            def __len__(self):
                return n

            def __getitem__(self, i):
                with Image.open(os.path.join(image_dir, names[i])) as img:
                    return np.array(img.convert("RGB")), int(labels[i])

        def torch_loader():
            xs, ys = zip(*[(bx.numpy(), by.numpy()) for bx, by in DataLoader(Folder(), batch_size=256)])
            return np.concatenate(xs), np.concatenate(ys)

        fns["DataLoader"] = torch_loader
    except ImportError:
        pass
    times = interleaved(fns, repeat)
    print(f"\n2. image folder of {n} PNGs 32x32 RGB with a labels CSV")
    row("images", times.pop("ours"), list(times.items()))


def bench_tables(folder, n, repeat):
    import pandas as pd

    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(size=(n, 15)).round(5), columns=[f"f{i}" for i in range(15)])
    frame["label"] = rng.integers(0, 10, n)
    csv, parquet = os.path.join(folder, "t.csv"), os.path.join(folder, "t.parquet")
    frame.to_csv(csv, index=False)
    frame.to_parquet(parquet)
    print(f"\n3. tables of {n} x 16 (15 features and a label)")
    for fmt, path in (("csv", csv), ("parquet", parquet)):
        config = DatasetConfig("t", DatasetSource.LOCAL_FILES, {"format": fmt, "train_file": path, "label_column": "label"})
        reader = pd.read_csv if fmt == "csv" else pd.read_parquet

        def direct():
            f = reader(path)
            return f.drop(columns=["label"]).to_numpy(), f["label"].to_numpy()

        d = ADAPTER.load(config)
        ref_x, ref_y = direct()
        assert np.array_equal(d.x_train, ref_x) and np.array_equal(d.y_train, ref_y)
        # A Parquet read takes tens of milliseconds on every core (pyarrow's pool): more turns
        # keep a busy machine from deciding the ratio.
        turns = repeat if fmt == "csv" else 4 * repeat
        times = interleaved({"ours": lambda: ADAPTER.load(config), "pandas": direct}, turns)
        t_ours = times.pop("ours")
        peers = list(times.items())
        if fmt == "csv":
            try:
                import tensorflow as tf

                def tf_csv():
                    ds = tf.data.experimental.make_csv_dataset(csv, batch_size=8192, label_name="label", num_epochs=1,
                                                               shuffle=False)
                    xs, ys = [], []
                    for features, labels in ds:
                        xs.append(np.stack([v.numpy() for v in features.values()], axis=1))
                        ys.append(labels.numpy())
                    return np.concatenate(xs), np.concatenate(ys)

                peers.append(("tf.data", best_of(tf_csv, 1)))
            except ImportError:
                pass
        row(fmt, t_ours, peers)


def bench_files(folder, megabytes, repeat):
    import h5py

    rows = megabytes * 2**20 // (28 * 28)
    rng = np.random.default_rng(3)
    # Digit-like images: mostly dark background, some bright strokes, so they compress as such.
    x = np.where(rng.random((rows, 28, 28)) < 0.8, 0, rng.integers(1, 256, (rows, 28, 28))).astype(np.uint8)
    y = rng.integers(0, 10, rows)
    d = Dataset("big", x, y)
    print(f"\n4. Dataset.save / Dataset.load of {x.nbytes / 2**20:.0f} MB")
    npz, h5 = os.path.join(folder, "big.npz"), os.path.join(folder, "big.h5")
    ref_npz, ref_h5 = os.path.join(folder, "ref.npz"), os.path.join(folder, "ref.h5")

    def h5_save():
        with h5py.File(ref_h5, "w") as f:
            f.create_dataset("x_train", data=x, compression="gzip")
            f.create_dataset("y_train", data=y, compression="gzip")

    def h5_load():
        with h5py.File(ref_h5, "r") as f:
            return f["x_train"][()], f["y_train"][()]

    def npz_load():
        with np.load(ref_npz) as z:
            return z["x_train"], z["y_train"]

    cases = [("save npz", lambda: d.save(npz), "np.savez_compressed",
              lambda: np.savez_compressed(ref_npz, x_train=x, y_train=y)),
             ("load npz", lambda: Dataset.load(npz), "np.load", npz_load),
             ("save hdf5", lambda: d.save(h5, "hdf5"), "h5py", h5_save),
             ("load hdf5", lambda: Dataset.load(h5), "h5py", h5_load)]
    for label, ours, peer, direct in cases:
        # Loads are short against a busy machine's noise: more turns for them.
        times = interleaved({"ours": ours, peer: direct}, repeat if label.startswith("save") else 3 * repeat)
        row(label, times.pop("ours"), list(times.items()))


def bench_download(folder, megabytes, repeat):
    import requests

    from dataset_service import DatasetService
    from lumenor.data.fennick import BackendAPIClient

    rows = megabytes * 2**20 // (64 * 4)
    x = np.random.default_rng(4).normal(size=(rows, 64)).astype(np.float32)
    y = np.arange(rows)
    with DatasetService(os.path.join(folder, "service")) as service:
        service.add_dataset("big", {"train": (x, y)})
        client = BackendAPIClient(service.url)
        url = service.url + "/datasets/big/download"
        session = requests.Session()

        def direct():
            r = session.get(url, params={"split": "train", "format": "numpy"}, timeout=30)
            r.raise_for_status()
            with np.load(io.BytesIO(r.content), allow_pickle=False) as z:
                return z["x"], z["y"]

        got = client.download_dataset_data("big")
        assert np.array_equal(got[0], x)
        times = interleaved({"ours": lambda: client.download_dataset_data("big"), "direct": direct}, repeat)
        t_ours, t_direct = times["ours"], times["direct"]
        client.close()
        session.close()
    print(f"\n5. download of a {x.nbytes / 2**20:.0f} MB split from the local service")
    row("download", t_ours, [("requests+np.load", t_direct)])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes, one repetition")
    args = parser.parse_args(argv)
    print_header(__doc__.splitlines()[0], peers=["numpy", "pandas", "scikit-learn", "torch", "tensorflow-cpu"], threads=THREADS)
    scale, repeat = (10, 1) if args.quick else (1, 5)
    with tempfile.TemporaryDirectory() as folder:
        bench_split(10**6 // scale, repeat)
        bench_images(os.path.join(folder, "img"), 5000 // scale, repeat)
        bench_tables(folder, 10**6 // scale, repeat)
        bench_files(folder, 200 // scale, 1 if args.quick else 2)
        bench_download(folder, 100 // scale, repeat)


if __name__ == "__main__":
    main()
