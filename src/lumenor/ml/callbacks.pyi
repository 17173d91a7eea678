"""
Training callbacks: the Callback base and CallbackList, ModelCheckpoint, CSVLogger, ProgressCallback, LearningRateLogger, TensorBoardCallback, MLflowCallback, WandBCallback and create_callback.
"""

import abc
import logging


logger: logging.Logger = ...

class Callback(abc.ABC):
    """
    Base of the training callbacks. Its six hooks (on_train_begin, on_train_end, on_epoch_begin, on_epoch_end, on_batch_begin, on_batch_end) check their arguments and do nothing; a subclass overrides the hooks it needs. `logs` is a dictionary or None; `epoch` and `batch` are integers.
    """

    def on_train_begin(self, /, logs: dict | None = None) -> None:
        """Called by the training loop; does nothing here."""

    def on_train_end(self, /, logs: dict | None = None) -> None:
        """Called by the training loop; does nothing here."""

    def on_epoch_begin(self, /, epoch: int, logs: dict | None = None) -> None:
        """Called by the training loop; does nothing here."""

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """Called by the training loop; does nothing here."""

    def on_batch_begin(self, /, batch: int, logs: dict | None = None) -> None:
        """Called by the training loop; does nothing here."""

    def on_batch_end(self, /, batch: int, logs: dict | None = None) -> None:
        """Called by the training loop; does nothing here."""

    __abstractmethods__: frozenset = ...

class CallbackList:
    """
    Holds callbacks (the caller's own list object when it is not empty) and calls each hook on all of them in list order, with one logs dictionary for the whole call; entries added to the list while a hook runs are reached in the same call.
    """

    def __init__(self, /, callbacks: list | None = None) -> None: ...

    def append(self, /, callback) -> None:
        """Adds a callback at the end of the list."""

    def on_train_begin(self, /, logs: dict | None = None) -> None:
        """
        Calls this hook of every held callback, in list order, with one logs dictionary.
        """

    def on_train_end(self, /, logs: dict | None = None) -> None:
        """
        Calls this hook of every held callback, in list order, with one logs dictionary.
        """

    def on_epoch_begin(self, /, epoch: int, logs: dict | None = None) -> None:
        """
        Calls this hook of every held callback, in list order, with one logs dictionary.
        """

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """
        Calls this hook of every held callback, in list order, with one logs dictionary.
        """

    def on_batch_begin(self, /, batch: int, logs: dict | None = None) -> None:
        """
        Calls this hook of every held callback, in list order, with one logs dictionary.
        """

    def on_batch_end(self, /, batch: int, logs: dict | None = None) -> None:
        """
        Calls this hook of every held callback, in list order, with one logs dictionary.
        """

class ModelCheckpoint(Callback):
    """
    Saves logs["model"] (or its get_weights()) at each epoch end whose logs hold the monitored metric, or only when it improved (save_best_only), to `filepath` formatted with the epoch and the logs entries. Each file is a pickle of {"model" or "weights", "metrics", "timestamp"}, written to a new file that then replaces the old one.

    Loading a checkpoint with pickle runs code stored in the file: load only files from a trusted source.
    """

    def __init__(self, /, filepath: str, monitor: str = 'val_loss', mode: str = 'min', save_best_only: bool = False, save_weights_only: bool = False, verbose: bool = True) -> None: ...

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """Saves the model when due."""

    __abstractmethods__: frozenset = ...

class CSVLogger(Callback):
    """
    Writes one CSV row per epoch (csv.DictWriter, CR LF line ends): "epoch" first, then the first epoch's int, float, str and bool logs entries. Each training opens the file anew (mode "a" with append) and starts with a header line.
    """

    def __init__(self, /, filename: str, separator: str = ',', append: bool = False) -> None: ...

    def on_train_begin(self, /, logs: dict | None = None) -> None:
        """Opens the file."""

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """Writes and flushes the epoch's row."""

    def on_train_end(self, /, logs: dict | None = None) -> None:
        """Closes the file."""

    __abstractmethods__: frozenset = ...

class ProgressCallback(Callback):
    """
    Logs the start, one line per reported epoch (epoch, duration, metrics) and the total time.
    """

    def __init__(self, /, print_freq: int = 1, metrics_to_display: list | None = None, verbose: int = 1) -> None: ...

    def on_train_begin(self, /, logs: dict | None = None) -> None:
        """Records the start time."""

    def on_epoch_begin(self, /, epoch: int, logs: dict | None = None) -> None:
        """Records the epoch's start time."""

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """Logs the epoch's line when due."""

    def on_train_end(self, /, logs: dict | None = None) -> None:
        """Logs the total time."""

    __abstractmethods__: frozenset = ...

class LearningRateLogger(Callback):
    """
    Records {"epoch", "lr"} for every epoch whose logs carry "lr" (or else "learning_rate"); the rate is kept as it was given.
    """

    def __init__(self, /, verbose: bool = True) -> None: ...

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """Records the epoch's rate."""

    def get_lr_history(self, /):
        """The history list itself (not a copy)."""

    __abstractmethods__: frozenset = ...

class TensorBoardCallback(Callback):
    """
    Writes each epoch's numeric logs entries as TensorBoard scalars through torch.utils.tensorboard.SummaryWriter; without it, warns once and does nothing.
    """

    def __init__(self, /, log_dir: str = './logs', write_graph: bool = False, update_freq='epoch') -> None: ...

    def on_train_begin(self, /, logs: dict | None = None) -> None:
        """Opens a writer (closing the previous training's writer)."""

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """One scalar per numeric entry, step = epoch."""

    def on_train_end(self, /, logs: dict | None = None) -> None:
        """Closes the writer."""

    __abstractmethods__: frozenset = ...

class MLflowCallback(Callback):
    """
    Makes each training one MLflow run: parameters from logs["params"], numeric metrics per epoch, and with log_models the model as an artifact (a path as it is, any other object pickled); without mlflow, warns once and does nothing. The run is ended even when logging the model fails.
    """

    def __init__(self, /, tracking_uri: str | None = None, experiment_name: str = 'quantum_ml', run_name: str | None = None, log_models: bool = False) -> None: ...

    def on_train_begin(self, /, logs: dict | None = None) -> None:
        """Starts the run."""

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """Logs the numeric metrics at step = epoch."""

    def on_train_end(self, /, logs: dict | None = None) -> None:
        """Logs the model when asked, then ends the run."""

    __abstractmethods__: frozenset = ...

class WandBCallback(Callback):
    """
    Makes each training one Weights & Biases run: config merged with logs["params"], numeric metrics with the epoch per epoch; without wandb, warns once and does nothing.
    """

    def __init__(self, /, project: str, entity: str | None = None, name: str | None = None, config: dict | None = None) -> None: ...

    def on_train_begin(self, /, logs: dict | None = None) -> None:
        """Starts the run."""

    def on_epoch_end(self, /, epoch: int, logs: dict | None = None) -> None:
        """Logs the numeric metrics and the epoch."""

    def on_train_end(self, /, logs: dict | None = None) -> None:
        """Finishes the run."""

    __abstractmethods__: frozenset = ...

def create_callback(callback_type: str, **kwargs):
    """
    Builds a callback by type name ("checkpoint", "csv", "tensorboard", "mlflow", "wandb", "progress", "lr_logger") from keyword settings.
    """
