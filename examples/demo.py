"""The main job: circuits built with CircuitBuilder, then run on the mock backend, on the qsim
and Lightning simulators, and through the IonQ hardware backend on the local IonQ emulator.

    make demo
"""

import demo_adaptive
import demo_algorithms
import demo_analysis
import demo_batch_managers
import demo_datasets
import demo_entanglement
import demo_gradients
import demo_ionq
import demo_kernels
import demo_management
import demo_routing
import demo_runtime
import demo_simulators
import demo_state_store
import demo_storage
import demo_templates
import demo_tracking
import demo_tuning
import demo_verification
from lumenor.backends.korvain import CircuitBuilder


def section(title):
    print()
    print(f"== {title} " + "=" * max(0, 72 - len(title)))


def describe(title, circuit):
    print(f"{title}: {circuit!r}")
    print("  gates: " + " ".join(repr(g) for g in circuit.gates))
    counts = ", ".join(f"{kind.name}={n}" for kind, n in circuit.gate_count().items())
    print(f"  gate counts: {counts}")


def main():
    section("Circuits")
    bell = CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build()
    ghz = CircuitBuilder(5).h(0)
    for q in range(4):
        ghz.cnot(q, q + 1)
    describe("Bell", bell)
    describe("GHZ(5)", ghz.measure_all().build())

    section("The default manager's mock backend")
    demo_management.main()

    section("Local simulators")
    demo_simulators.main()

    section("IonQ hardware backend on the local IonQ emulator")
    demo_ionq.main()

    section("Batched IonQ submission on the local IonQ emulator")
    demo_batch_managers.main()

    section("Routing, orchestration and monitoring")
    demo_routing.main()

    section("Circuit templates: search on qsim, phase estimation on Lightning")
    demo_templates.main()

    section("Entanglement and tomography")
    demo_entanglement.main()

    section("Circuit analysis, profiling and text renderings")
    demo_analysis.main()

    section("Verifying an optimised circuit")
    demo_verification.main()

    section("Asynchronous execution of layer circuits")
    demo_runtime.main()

    section("Parameter-shift and SPSA gradients on Lightning")
    demo_gradients.main()

    section("Variational algorithms on Lightning")
    demo_algorithms.main()

    section("A trained quantum kernel")
    demo_kernels.main()

    section("Adaptive training control")
    demo_adaptive.main()

    section("The quantum state store")
    demo_state_store.main()

    section("Metrics and checkpoints")
    demo_storage.main()

    section("Data sets from files and the local dataset service")
    demo_datasets.main()

    section("Metrics, performance tracking and an MLflow run")
    demo_tracking.main()

    section("Hyperparameter tuning of a two-qubit ansatz")
    demo_tuning.main()


if __name__ == "__main__":
    main()
