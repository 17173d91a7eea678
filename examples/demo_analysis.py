"""Circuit analysis, profiling and renderings of a GHZ and a QFT-like circuit: complexity
summaries, the resource table on the four preset machines, optimisation suggestions, a gate
profile, an optimisation report for the landed optimizer, the text diagram, LaTeX lines, the
Bloch-sphere drawing and the state listings. Every rendering is text.

    make build && PYTHONPATH=build/dev/stage python examples/demo_analysis.py
"""

import numpy as np

from lumenor.analysis.complexity import CircuitComplexity
from lumenor.analysis.fostrain import HARDWARE_MODELS, estimate_resources
from lumenor.analysis.lunvick import CircuitMetrics
from lumenor.core import CircuitOptimizer, GateType, UnifiedCircuit
from lumenor.profiling.ilvarin import OptimizationProfiler
from lumenor.profiling.imbrelt import CircuitProfiler
from lumenor.profiling.korbanel import PerformanceAnalyzer
from lumenor.visualization.venmarch import CircuitVisualizer
from lumenor.visualization.yeltrane import StateVisualizer

G = GateType


def ghz(n=4):
    c = UnifiedCircuit(n)
    c.add_gate(G.H, [0])
    for q in range(n - 1):
        c.add_gate(G.CNOT, [q, q + 1])
    return c


def qft_like(n=4):
    """Hadamards, controlled phases written as CNOT-RZ-CNOT, a few T gates and redundant pairs
    the optimizer can remove."""
    c = UnifiedCircuit(n)
    for j in range(n):
        c.add_gate(G.H, [j])
        for k in range(j + 1, n):
            c.add_gate(G.CNOT, [k, j])
            c.add_gate(G.RZ, [j], {"angle": np.pi / 2 ** (k - j)})
            c.add_gate(G.CNOT, [k, j])
        c.add_gate(G.T, [j])
    c.add_gate(G.X, [0])
    c.add_gate(G.X, [0])
    c.add_gate(G.SWAP, [0, n - 1])
    return c


def section(title):
    print(f"\n--- {title} " + "-" * max(0, 66 - len(title)))


def resource_table(circuit):
    print(f"  {'preset':<12} {'time (us)':>10} {'error':>8} {'decoherence':>12} {'cost/shot':>10} {'total':>10} {'seconds':>10}")
    for key in HARDWARE_MODELS:
        s = estimate_resources(circuit, key)
        cost = s["cost_estimate"]
        print(f"  {key:<12} {s['execution_time_us']:>10.2f} {s['error_rate']:>8.4f} {s['decoherence_error']:>12.6f} "
              f"{cost['base_cost_per_shot']:>10.2f} {cost['total_cost']:>10.2f} {cost['execution_time_seconds']:>10.6f}")


def analyse(name, circuit):
    section(f"{name}: complexity")
    summary = CircuitComplexity(circuit).summary()
    for key, value in summary.items():
        if key == "gate_counts":
            value = ", ".join(f"{k.name} {v}" for k, v in value.items())
        print(f"  {key}: {value}")
    structure = CircuitMetrics(circuit).summary()
    print(f"  entangling gates: {structure['entangling_gates']}, parallelism score: {structure['parallelism_score']:.3f}, "
          f"connectivity pairs: {structure['connectivity_requirements']}")

    section(f"{name}: resources for 1024 shots")
    resource_table(circuit)

    section(f"{name}: suggestions")
    for text in PerformanceAnalyzer().suggest_optimizations(circuit) or ["(none)"]:
        print(f"  - {text}")

    section(f"{name}: gate profile")
    profiler = CircuitProfiler()
    profile = profiler.profile_circuit(circuit, execute_fn=lambda gate: None)
    summary = profiler.get_summary(profile)
    print(f"  {summary['n_gates']} gates in {summary['total_time'] * 1e6:.1f} us, "
          f"{summary['time_per_gate'] * 1e6:.2f} us per gate")
    for kind, seconds in profiler.get_gate_time_distribution(profile).items():
        print(f"  {kind.name:<5} {seconds * 1e6:8.2f} us")

    section(f"{name}: text diagram")
    visualizer = CircuitVisualizer()
    print(visualizer.visualize(circuit))

    section(f"{name}: LaTeX (quantikz)")
    print(visualizer.export_latex(circuit))


def main():
    circuits = {"GHZ": ghz(), "QFT-like": qft_like()}
    for name, circuit in circuits.items():
        analyse(name, circuit)

    section("QFT-like: optimisation report (CircuitOptimizer 'aggressive')")
    optimizer = CircuitOptimizer("aggressive")
    profiler = OptimizationProfiler()
    result = profiler.profile_optimization_with_timing(circuits["QFT-like"], optimizer.optimize)
    print(profiler.generate_report(result))

    section("states")
    viz = StateVisualizer()
    ghz_state = np.zeros(16, dtype=complex)
    ghz_state[0] = ghz_state[15] = 1 / np.sqrt(2)
    print(viz.visualize_statevector(ghz_state))
    print()
    print(viz.visualize_probabilities(np.array([0.6, 0.48j, 0.64, 0])))
    print()
    plus = np.array([1, 1]) / np.sqrt(2)
    print(viz.visualize_density_matrix(np.outer(plus, plus.conj())))
    print()
    sphere = viz.create_bloch_sphere(np.array([np.cos(np.pi / 8), np.exp(1j * np.pi / 4) * np.sin(np.pi / 8)]))
    sphere.add_state(plus, "+")
    print(sphere.get_ascii_representation())
    print()
    print(f"  |0> vs |+>: {viz.compare_states(np.array([1, 0]), plus)}")


if __name__ == "__main__":
    main()
