"""Data sets end to end: a local dataset service over a folder of NumPy archives, listed and
loaded through DatasetLoader (with a split cut from the training data), and the same data set
saved to a NumPy archive, reloaded and read back as local files."""

import os
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))

from dataset_service import DatasetService  # noqa: E402

import lumenor.data.fennick as fennick  # noqa: E402
from lumenor.data.loaders import Dataset, DatasetConfig, DatasetLoader, DatasetSource  # noqa: E402


def digits(n, rng):
    """Small 8x8 'digits': a bright bar whose row is the label, with noise."""
    labels = rng.integers(0, 8, n)
    images = rng.integers(0, 40, (n, 8, 8)).astype(np.uint8)
    images[np.arange(n), labels, :] = 255
    return images, labels


def main():
    rng = np.random.default_rng(11)
    with tempfile.TemporaryDirectory(prefix="lumenor_datasets_") as tmp:
        with DatasetService(os.path.join(tmp, "service")) as service:
            service.add_dataset("bars-8x8", {"train": digits(400, rng), "test": digits(100, rng)},
                                name="Bars 8x8", source="synthetic", description="a bar on the label's row")
            print("dataset service at", service.url)
            saved_default = fennick.DEFAULT_BASE_URL
            fennick.DEFAULT_BASE_URL = service.url  # the listing asks the default service
            try:
                for row in DatasetLoader.list_available_datasets(DatasetSource.BACKEND_API)["backend_api"]:
                    print(f"  {row['id']}: {row['name']} ({row['num_samples']} samples, {row['num_classes']} classes, "
                          f"splits {row['splits']})")
                config = DatasetConfig("bars", DatasetSource.BACKEND_API, {"dataset_id": "bars-8x8"},
                                       split_config={"train": 0.8, "val": 0.2})
                dataset = DatasetLoader.load(config)
            finally:
                fennick.DEFAULT_BASE_URL = saved_default
            print("loaded:", dataset)
            x_val, y_val = dataset.get_split("val")
            # A nearest-row classifier: the brightest row of each image is its label.
            accuracy = float(np.mean(x_val.mean(axis=2).argmax(axis=1) == y_val))
            print(f"  validation rows {len(x_val)}, brightest-row accuracy {accuracy:.2f}")

        # The service's metadata holds a dictionary, which HDF5 attributes cannot: keep it as npz.
        path = os.path.join(tmp, "bars.npz")
        dataset.save(path)
        again = Dataset.load(path)
        print("reloaded from the archive:", again)
        local = DatasetLoader.load(DatasetConfig("bars-local", DatasetSource.LOCAL_FILES,
                                                 {"format": "numpy", "data_file": path}))
        print("read as local files:", local, "splits:", [s for s in ("train", "val", "test") if local.has_split(s)])

if __name__ == "__main__":
    main()
