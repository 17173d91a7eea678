"""The four tuners on one small problem: the two angles of a two-qubit ansatz, RY(a) on qubit 0,
RY(b) on qubit 1 and a CNOT, chosen to minimise the energy of H = Z0 Z1 + 0.5 (X0 + X1), with
the state vector from the qsim backend. The Optuna tuner keeps its study in a SQLite file.

    make build && PYTHONPATH=build/dev/stage python examples/demo_tuning.py
"""

import asyncio
import contextlib
import io
import math
from pathlib import Path

import numpy as np

from lumenor.backends.tellumar import QsimBackend
from lumenor.core import GateType, UnifiedCircuit
from lumenor.ml.tuning.ambrevin import BayesianOptimizer
from lumenor.ml.tuning.bricanel import RandomSearch
from lumenor.ml.tuning.elstrove import OptunaConfig, OptunaTuner
from lumenor.ml.tuning.hovrane import GridSearch

STUDY_FILE = Path(__file__).resolve().parents[1] / "build" / "demo_tuning.db"
X = np.array([[0, 1], [1, 0]])
Z = np.diag([1, -1])
I2 = np.eye(2)
# Qubit 0 is the most significant index bit of the simulator's state.
HAMILTONIAN = np.kron(Z, Z) + 0.5 * (np.kron(X, I2) + np.kron(I2, X))


class Energy:
    """⟨ψ(a, b)|H|ψ(a, b)⟩ on the qsim backend, counting its evaluations."""

    def __init__(self, backend):
        self.backend = backend
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        circuit = UnifiedCircuit(n_qubits=2)
        circuit.add_gate(GateType.RY, targets=[0], parameters={"angle": float(a)})
        circuit.add_gate(GateType.RY, targets=[1], parameters={"angle": float(b)})
        circuit.add_gate(GateType.CNOT, targets=[0, 1])
        state = np.asarray(self.backend.get_state_vector(circuit), dtype=complex)
        return float(np.real(np.vdot(state, HAMILTONIAN @ state)))


def show(name, energy, params, score, calls):
    a, b = params["a"], params["b"]
    print(f"  {name:<18} a = {a:+.4f}, b = {b:+.4f}   energy {score:+.6f}   ({calls} evaluations)")


def main():
    backend = QsimBackend()
    exact = float(np.linalg.eigvalsh(HAMILTONIAN)[0])
    print(f"Two-qubit ansatz RY(a) x RY(b) then CNOT, H = Z0 Z1 + 0.5 (X0 + X1); exact ground energy {exact:+.6f}")

    energy = Energy(backend)
    angles = [i * math.pi / 8 for i in range(-8, 9)]
    params, score = GridSearch({"a": angles, "b": angles}, verbose=False).search(lambda p: energy(p["a"], p["b"]))
    show("GridSearch", energy, params, score, energy.calls)

    energy = Energy(backend)
    search = RandomSearch({"a": ("uniform", -math.pi, math.pi), "b": ("uniform", -math.pi, math.pi)},
                          random_seed=7, verbose=False)
    params, score = search.search(lambda p: energy(p["a"], p["b"]), 200)
    show("RandomSearch", energy, params, score, energy.calls)

    energy = Energy(backend)
    bayes = BayesianOptimizer({"a": (-math.pi, math.pi), "b": (-math.pi, math.pi)}, scoring="min",
                              random_seed=3, verbose=0, n_init_points=8)
    params, score = bayes.optimize(lambda p: energy(p["a"], p["b"]), 30)
    show("BayesianOptimizer", energy, params, score, energy.calls)

    energy = Energy(backend)
    STUDY_FILE.parent.mkdir(parents=True, exist_ok=True)
    config = OptunaConfig(study_name="demo_tuning", storage=f"sqlite:///{STUDY_FILE}", load_if_exists=True,
                          n_trials=40, sampler_kwargs={"seed": 11})
    tuner = OptunaTuner(config)
    before = len(tuner.get_trials())
    with contextlib.redirect_stderr(io.StringIO()):  # Optuna's progress bar
        params = tuner.optimize(lambda t: energy(t.suggest_float("a", -math.pi, math.pi),
                                                 t.suggest_float("b", -math.pi, math.pi)))
    show("OptunaTuner (TPE)", energy, params, tuner.get_best_value(), energy.calls)
    print(f"  the study in {STUDY_FILE.name} holds {len(tuner.get_trials())} trials ({before} from earlier runs)")

    asyncio.run(backend.close())


if __name__ == "__main__":
    main()
