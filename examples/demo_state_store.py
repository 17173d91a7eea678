"""State vectors of three small circuits kept in the in-memory state store: stored with
contexts, measured, one left to expire and removed by a running sweep, and the ids grouped in
the entanglement registry.

    make build && PYTHONPATH=build/dev/stage python examples/demo_state_store.py
"""

import asyncio
import types

import numpy as np

from lumenor.backends.tellumar import QsimBackend
from lumenor.core import GateType, UnifiedCircuit
from lumenor.core.abrinth import StateManager
from lumenor.core.lavendrik import EntanglementRegistry


def circuits():
    bell = UnifiedCircuit(2)
    bell.add_gate(GateType.H, targets=[0])
    bell.add_gate(GateType.CNOT, targets=[0, 1])
    ghz = UnifiedCircuit(3)
    ghz.add_gate(GateType.H, targets=[0])
    ghz.add_gate(GateType.CNOT, targets=[0, 1])
    ghz.add_gate(GateType.CNOT, targets=[1, 2])
    plus = UnifiedCircuit(1)
    plus.add_gate(GateType.H, targets=[0])
    return {"bell": bell, "ghz": ghz, "plus": plus}


async def store(vectors):
    config = types.SimpleNamespace(max_quantum_states=10, default_coherence_time=5000.0,
                                   decoherence_check_interval=0.1)
    manager = StateManager(config)
    for name, vector in vectors.items():
        window = 150.0 if name == "plus" else None       # "plus" is left to expire
        await manager.create_superposition(name, [vector], ["train", "eval"], coherence_time=window)
    print(f"  stored {list(manager.states)}; coherent: {manager.get_active_count()}")
    measured = await manager.measure_with_context("bell", "eval")
    print(f"  measured bell: {np.round(measured, 3)} (status {manager.states['bell'].status.value})")
    await manager.start()
    await asyncio.sleep(0.35)
    await manager.stop()
    print(f"  after the sweep: {list(manager.states)}")


def main():
    backend = QsimBackend()
    vectors = {name: backend.get_state_vector(c) for name, c in circuits().items()}
    asyncio.run(store(vectors))
    registry = EntanglementRegistry()
    registry.create_entangled_group("pair", ["bell", "ghz"], 0.9)
    registry.create_entangled_group("all", ["bell", "ghz", "plus"], 0.4)
    print(f"  partners of bell: {sorted(registry.get_entangled_partners('bell'))}")
    print(f"  correlation bell-ghz: {registry.measure_correlation('bell', 'ghz')}, "
          f"bell-plus: {registry.measure_correlation('bell', 'plus')}")


if __name__ == "__main__":
    main()
