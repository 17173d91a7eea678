"""Speed of the quantum state store and the entanglement registry, printed as ratios.

    PYTHONPATH=build/dev/stage:tools python bench/bench_state_store.py [--quick]

Against a plain-Python transcription of the store and the registry (a dict, asyncio.Lock and
the scans as written), cachetools.TTLCache (capacity plus time-to-live) and networkx (groups
as cliques). Targets: creation at capacity at least 20x the transcription and ahead of
TTLCache; sweeps and counts at least 5x; registry queries at least 3x and ahead of networkx.
"""

import argparse
import asyncio
import os
import random
import sys
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(__file__))

from timing import best_of, pin_threads, print_header  # noqa: E402

THREADS = pin_threads()  # before numpy and the peers start their pools

import cachetools  # noqa: E402
import networkx as nx  # noqa: E402
import numpy as np  # noqa: E402

from lumenor.core.abrinth import QuantumState, StateManager, StateStatus  # noqa: E402
from lumenor.core.lavendrik import EntanglementRegistry  # noqa: E402


@dataclass
class PyState:
    state_id: str
    vector: object
    contexts: list
    coherence_time: float
    creation_time: float
    status: str = "created"
    measurement_count: int = 0
    last_measured: object = None

    def is_coherent(self, current_time):
        return (current_time - self.creation_time) * 1000 < self.coherence_time and self.status != "decohered"


class PyManager:
    def __init__(self, capacity=None):
        self.capacity, self.states, self._lock = capacity, {}, asyncio.Lock()

    async def create_superposition(self, state_id, vectors, contexts, coherence_time=None):
        async with self._lock:
            if self.capacity is not None and len(self.states) >= self.capacity:
                await self._evict_oldest_state()
            p = 1.0 / len(contexts)
            s = PyState(state_id, vectors[0], [(c, p) for c in contexts], coherence_time or 1000.0, time.time(),
                        "active")
            self.states[state_id] = s
            return s

    async def _evict_oldest_state(self):
        if self.states:
            oldest = min(self.states.items(), key=lambda kv: kv[1].creation_time)[0]
            del self.states[oldest]

    async def apply_decoherence(self):
        async with self._lock:
            now, removed = time.time(), []
            for sid, s in list(self.states.items()):
                if not s.is_coherent(now):
                    s.status = "decohered"
                    del self.states[sid]
                    removed.append(sid)
            return removed

    def get_active_count(self):
        now = time.time()
        return sum(1 for s in self.states.values() if s.is_coherent(now))

    def get_coherent_states(self):
        now = time.time()
        return [s for s in self.states.values() if s.is_coherent(now)]


@dataclass
class PyGroup:
    group_id: str
    entity_ids: set
    correlation_strength: float
    metadata: dict = field(default_factory=dict)


class PyRegistry:
    def __init__(self):
        self.groups, self.entity_to_groups = {}, {}

    def create_entangled_group(self, group_id, entity_ids, correlation_strength=0.85):
        self.groups[group_id] = PyGroup(group_id, set(entity_ids), correlation_strength)
        for e in entity_ids:
            self.entity_to_groups.setdefault(e, set()).add(group_id)

    def get_entangled_partners(self, entity_id):
        partners = set()
        for gid in self.entity_to_groups.get(entity_id, set()):
            partners.update(self.groups[gid].entity_ids)
        partners.discard(entity_id)
        return list(partners)

    def measure_correlation(self, a, b):
        common = self.entity_to_groups.get(a, set()) & self.entity_to_groups.get(b, set())
        if not common:
            return None
        best = 0.0
        for gid in common:
            s = self.groups[gid].correlation_strength
            if s > best:
                best = s
        return float(best)

    def get_groups_for_entity(self, entity_id):
        return [self.groups[g] for g in self.entity_to_groups.get(entity_id, set()) if g in self.groups]


def row(label, ours, *peers):
    text = f"   {label:<44}{ours * 1e6:>10.2f}"
    for name, t in peers:
        text += f"   {name} {t * 1e6:.2f} (x{t / ours:.1f})"
    print(text)


def creation(n_create, capacity):
    vec = np.zeros(2)

    async def fill(manager):
        for i in range(n_create):
            await manager.create_superposition(f"s{i}", [vec], ["a", "b"])

    def ours():
        asyncio.run(fill(StateManager(type("C", (), {"max_quantum_states": capacity, "default_coherence_time": 1000.0,
                                                     "decoherence_check_interval": 60})())))

    def transcription():
        asyncio.run(fill(PyManager(capacity)))

    def ttl():
        cache = cachetools.TTLCache(maxsize=capacity, ttl=1.0)
        for i in range(n_create):
            cache[f"s{i}"] = vec

    t_ours, t_py, t_ttl = (best_of(f, repeat=3) / n_create for f in (ours, transcription, ttl))
    print(f"1. {n_create} creations at capacity {capacity} (us per creation)")
    row("create_superposition", t_ours, ("transcription", t_py), ("TTLCache", t_ttl))


def fill_states(manager, n, make):
    now = time.time()
    for i in range(n):
        expired = i % 2 == 0
        manager.states[f"s{i}"] = make(f"s{i}", 0, [("a", 1.0)], 1000.0, now - (5.0 if expired else 0.0))


def sweeps(n):
    print(f"\n2. sweeps and counts over {n} states, half expired (us per call)")
    results = {}
    for name, cls, rec in (("ours", StateManager, lambda *a: QuantumState(*a, status=StateStatus.ACTIVE)),
                           ("py", PyManager, lambda *a: PyState(*a, status="active"))):
        def sweep():
            m = cls()
            fill_states(m, n, rec)
            t0 = time.perf_counter()
            asyncio.run(m.apply_decoherence())
            return time.perf_counter() - t0

        m = cls()
        fill_states(m, n, rec)
        results[name] = (min(sweep() for _ in range(3)), best_of(m.get_active_count, 3),
                         best_of(m.get_coherent_states, 3))
    ttl = cachetools.TTLCache(maxsize=n, ttl=1.0)
    for i in range(n):
        ttl[f"s{i}"] = i
    t_ttl = best_of(lambda: ttl.expire(time.time() + 0.5), 3)
    for i, label in enumerate(["apply_decoherence", "get_active_count", "get_coherent_states"]):
        peers = [("transcription", results["py"][i])]
        if i == 0:
            peers.append(("TTLCache.expire (nothing due)", t_ttl))
        row(label, results["ours"][i], *peers)


def registry(n_entities, n_groups, n_queries):
    rng = random.Random(0)
    entities = [f"e{i}" for i in range(n_entities)]
    memberships = [rng.sample(entities, rng.randint(2, 8)) for _ in range(n_groups)]
    ours, py, graph = EntanglementRegistry(), PyRegistry(), nx.Graph()
    for g, members in enumerate(memberships):
        strength = rng.random()
        ours.create_entangled_group(f"g{g}", members, strength)
        py.create_entangled_group(f"g{g}", members, strength)
        graph.add_edges_from((a, b, {"w": strength}) for a in members for b in members if a < b)
    queries = [rng.choice(entities) for _ in range(n_queries)]
    pairs = [(rng.choice(entities), rng.choice(entities)) for _ in range(n_queries)]
    for g, members in enumerate(memberships[: n_queries // 10]):
        pairs.append((members[0], members[1]))

    def each(fn):
        return lambda: [fn(q) for q in queries]

    def each_pair(fn):
        return lambda: [fn(a, b) for a, b in pairs]

    def nx_correlation(a, b):
        data = graph.get_edge_data(a, b)
        return None if data is None else data["w"]

    print(f"\n3. registry queries: {n_entities} entities in {n_groups} groups (us per query)")
    t = lambda f, k=len(queries): best_of(f, 3) / k  # noqa: E731
    row("get_entangled_partners", t(each(ours.get_entangled_partners)),
        ("transcription", t(each(py.get_entangled_partners))),
        ("networkx neighbors", t(each(lambda q: list(graph.neighbors(q)) if q in graph else []))))
    row("measure_correlation", t(each_pair(ours.measure_correlation), len(pairs)),
        ("transcription", t(each_pair(py.measure_correlation), len(pairs))),
        ("networkx edge data", t(each_pair(nx_correlation), len(pairs))))
    row("get_groups_for_entity", t(each(ours.get_groups_for_entity)),
        ("transcription", t(each(py.get_groups_for_entity))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    quick = parser.parse_args().quick
    print_header(__doc__.splitlines()[0], peers=["numpy", "networkx", "cachetools"], threads=THREADS)
    scale = 10 if quick else 1
    creation(20_000 // scale, 5_000 // scale)
    sweeps(100_000 // scale)
    registry(100_000 // scale, 20_000 // scale, 20_000 // scale)


if __name__ == "__main__":
    main()
