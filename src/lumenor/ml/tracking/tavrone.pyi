"""
Experiment tracking over MLflow, with a mock mode when MLflow is missing.
"""

import logging
from typing import Any, ClassVar, Union


logger: logging.Logger = ...

class MLflowConfig:
    """
    Configuration for MLflow tracking.

    The default tracking_uri "./mlruns" is a file store, which MLflow 3.x refuses unless the environment variable MLFLOW_ALLOW_FILE_STORE is true; a SQLite store ("sqlite:///path/to/mlflow.db") or a tracking server needs no such setting.
    """

    def __init__(self, tracking_uri: str = './mlruns', experiment_name: str = 'quantum_ml', registry_uri: Union[str, None] = None, artifact_location: Union[str, None] = None, run_name_prefix: str = 'run', auto_log_models: bool = False, log_system_metrics: bool = True, tags: dict[str, str] = ...) -> None: ...

    def __eq__(self, other: object, /) -> bool: ...

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __repr__(self, /): ...

    artifact_location: Any

    auto_log_models: bool

    experiment_name: str

    log_system_metrics: bool

    registry_uri: Any

    run_name_prefix: str

    tags: Any

    tracking_uri: str

class MLflowTracker:
    """
    MLflow experiment tracker: one experiment, runs with default and system tags, and guarded logging.

    Without an importable mlflow it runs in mock mode, where every operation does nothing. The default tracking location "./mlruns" is a file store: on MLflow 3.x it needs MLFLOW_ALLOW_FILE_STORE=true, otherwise no experiment is found and no run starts; prefer a "sqlite:///..." URI. The system tags of a run are "system", "python_version" (platform.python_version()), "cpu_count" and "memory_gb". A URI's credentials ("http://user:password@host" or "http://token@host") reach MLflow through MLFLOW_TRACKING_USERNAME and MLFLOW_TRACKING_PASSWORD, or MLFLOW_TRACKING_TOKEN, and the URI without them; they appear as *** in every message and text form.
    """

    def __init__(self, /, config=None) -> None: ...

    def start_run(self, /, run_name: str | None = None, tags: dict | None = None, nested: bool = False):
        """Start a run; its id, or None."""

    def end_run(self, /, status: str = 'FINISHED') -> None:
        """End the active run with a status."""

    def log_param(self, /, key: str, value) -> None:
        """Log one parameter."""

    def log_params(self, /, params: dict) -> None:
        """Log a dictionary of parameters."""

    def log_metric(self, /, key: str, value: float, step: int | None = None) -> None:
        """Log one metric."""

    def log_metrics(self, /, metrics: dict, step: int | None = None) -> None:
        """Log a dictionary of metrics."""

    def log_artifact(self, /, local_path: str, artifact_path: str | None = None) -> None:
        """Log a local file as an artifact."""

    def log_artifacts(self, /, local_dir: str, artifact_path: str | None = None) -> None:
        """Log the files of a local directory as artifacts."""

    def log_model(self, /, model, artifact_path: str = 'model', registered_model_name: str | None = None) -> None:
        """Log an mlflow.pyfunc.PythonModel."""

    def log_figure(self, /, figure, artifact_file: str) -> None:
        """Log a matplotlib or plotly figure."""

    def log_dict(self, /, dictionary: dict, artifact_file: str) -> None:
        """Log a dictionary as a JSON or YAML artifact."""

    def set_tag(self, /, key: str, value: str) -> None:
        """Set one tag on the active run."""

    def set_tags(self, /, tags: dict) -> None:
        """Set several tags on the active run."""

    def get_run_id(self, /):
        """The active run's id, or None."""

    def get_experiment_id(self, /):
        """The experiment's id, or None."""

    @property
    def is_active(self, /) -> bool: ...

    def __enter__(self, /): ...

    def __exit__(self, /, exc_type, exc_val, exc_tb) -> None: ...
