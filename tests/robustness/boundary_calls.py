"""Drives every entry point of one backend at the boundaries of what it hands its dependencies:
shot counts of 0, 1, 2, 2**31 and 2**63, registers of 0 to 64 qubits, circuits without gates
and circuits with a gate on the last qubit only.

    python boundary_calls.py mock|lightning|qsim|brastel|jeskal|istrane|hestrel

Prints "run <case>" before each case and "<case> -> <outcome>" after it, the outcome being
"result <summary>", "raises <type>: <message>" or "interrupted" (the case ran longer than a
few seconds and stopped at a signal, as Ctrl-C stops it). The IonQ backends run against the
local IonQ emulator, started in this process. A case that ends the process leaves its "run"
line last.
"""

import asyncio
import inspect
import logging
import os
import signal
import sys
import warnings

warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)

REGISTERS = [0, 1, 2, 24, 31, 40, 64]
SHOTS = [0, 1, 2, 2**31, 2**63]
SECONDS = float(os.environ.get("BOUNDARY_CASE_SECONDS", "3"))


class Interrupted(Exception):
    """Raised by the alarm that ends a case running past its time."""


def _alarm(signum, frame):
    raise Interrupted()


def summary(value):
    if hasattr(value, "counts") and hasattr(value, "total_shots"):
        counts = value.counts
        widths = sorted({len(k) for k in counts})
        return (f"total_shots={value.total_shots} keys={len(counts)} widths={widths} "
                f"sum={sum(counts.values())} counts={dict(list(counts.items())[:4])}")
    if hasattr(value, "shape"):
        flat = value.reshape(-1)
        top = int(abs(flat).argmax()) if flat.size else None
        return f"shape={tuple(value.shape)} top={top}"
    if isinstance(value, list):
        return f"list of {len(value)}: " + "; ".join(summary(v) for v in value[:2])
    return repr(value)[:200]


async def _awaited(awaitable):
    return await awaitable


def case(name, call):
    print(f"run {name}", flush=True)
    signal.setitimer(signal.ITIMER_REAL, SECONDS)
    try:
        value = call()
        if inspect.isawaitable(value):
            value = asyncio.run(_awaited(value))
        outcome = "result " + summary(value)
    except Interrupted:
        outcome = "interrupted"
    except Exception as error:
        outcome = f"raises {type(error).__name__}: " + str(error).replace("\n", " ")[:300]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    print(f"{name} -> {outcome}", flush=True)


def shapes(make):
    """(name, circuit) for every register: without gates, and with one gate on the last qubit."""
    for n in REGISTERS:
        yield f"n={n} empty", make(n, False)
        if n:
            yield f"n={n} last", make(n, True)


def table(run, make, shot_entries, plain_entries):
    """Every shot count on a two-qubit circuit and on one without qubits, every register with
    two shots, through each entry point that takes shots; every register through the others."""
    small = [("n=2 last", make(2, True)), ("n=0 empty", make(0, False))]
    for entry, call in shot_entries.items():
        for label, circuit in small:
            for shots in SHOTS:
                run(f"{entry} {label} shots={shots}", lambda: call(circuit, shots))
        for label, circuit in shapes(make):
            run(f"{entry} {label} shots=2", lambda: call(circuit, 2))
    for entry, call in plain_entries.items():
        for label, circuit in shapes(make):
            run(f"{entry} {label}", lambda: call(circuit))


# ---------------------------------------------------------------------------------------------
# Circuits of each kind

def core_circuit(n, last):
    from lumenor.core import GateType, UnifiedCircuit
    c = UnifiedCircuit(n)
    if last:
        c.add_gate(GateType.X, targets=[n - 1])
    return c


def interface_circuit(n, last):
    from lumenor.backends.korvain import GateType, QuantumCircuit, QuantumGate
    return QuantumCircuit(n, [QuantumGate(GateType.PAULI_X, [n - 1])] if last else [])


def cirq_circuit(n, last):
    import cirq
    if not last:
        return cirq.Circuit()
    q = cirq.LineQubit(n - 1)
    return cirq.Circuit(cirq.X(q), cirq.measure(q, key="result"))


# ---------------------------------------------------------------------------------------------
# Backends

def simulator(backend):
    table(case, core_circuit, {
        "execute": lambda c, s: backend.execute(c, shots=s),
        "execute_batch": lambda c, s: backend.execute_batch([c, c], shots=s),
        "execute_circuit": lambda c, s: backend.execute_circuit(c, shots=s),
        "estimate_cost": lambda c, s: backend.estimate_cost(c, s),
    }, {
        "get_state_vector": backend.get_state_vector,
        "compute_expectation": lambda c: backend.compute_expectation(c, "Z"),
        "validate_circuit": backend.validate_circuit,
    })


def mock():
    from lumenor.backends.lithmar import MockQuantumBackend
    for noise in (0.0, 0.5):
        backend = MockQuantumBackend(noise_level=noise)
        table(lambda name, call: case(f"noise={noise} {name}", call), interface_circuit, {
            "execute_circuit": lambda c, s: backend.execute_circuit(c, shots=s),
            "estimate_cost": lambda c, s: backend.estimate_cost(c, s),
        }, {"validate_circuit": backend.validate_circuit})


def ionq(name):
    from ionq_emulator import IonQEmulator
    with IonQEmulator() as emulator:
        os.environ["IONQ_REMOTE_HOST"] = emulator.url
        os.environ["IONQ_API_URL"] = os.environ["QISKIT_IONQ_API_URL"] = emulator.base_url("v0.4")
        for variable in ("CIRQ_IONQ_REMOTE_HOST", "IONQ_API_KEY", "CIRQ_IONQ_API_KEY"):
            os.environ.pop(variable, None)
        key = emulator.api_key
        if name == "brastel":
            from lumenor.backends.brastel import IonQHardwareBackend
            backend = IonQHardwareBackend(key, poll_interval=0.01, timeout=20)
            table(case, core_circuit, {
                "execute": lambda c, s: backend.execute(c, shots=s),
                "execute_batch": lambda c, s: backend.execute_batch([c, c], shots=s),
                "execute_batch serial": lambda c, s: backend.execute_batch([c], shots=s, use_parallel=False),
                "execute_circuit": lambda c, s: backend.execute_circuit(c, shots=s),
                "estimate_cost": lambda c, s: backend.estimate_cost(c, s),
            }, {"validate_circuit": backend.validate_circuit})
        elif name == "jeskal":
            from lumenor.backends.jeskal import CirqIonQBackend
            backend = CirqIonQBackend(key)
            asyncio.run(backend.initialize())
            table(case, interface_circuit, {
                "execute_circuit": lambda c, s: backend.execute_circuit(c, shots=s),
                "submit_job_async": lambda c, s: backend.submit_job_async(c, shots=s),
                "execute_circuit_sync": lambda c, s: backend.execute_circuit_sync(c, shots=s),
                "estimate_cost": lambda c, s: backend.estimate_cost(c, s),
            }, {"validate_circuit": backend.validate_circuit})
        elif name == "istrane":
            from lumenor.backends.istrane import QiskitIonQBackend
            backend = QiskitIonQBackend(key)
            asyncio.run(backend.initialize())
            table(case, interface_circuit, {
                "execute_circuit": lambda c, s: backend.execute_circuit(c, shots=s),
                "estimate_cost": lambda c, s: backend.estimate_cost(c, s),
            }, {"validate_circuit": backend.validate_circuit})
        elif name == "hestrel":
            from lumenor.backends.hestrel import IonQQuantumBackend
            backend = IonQQuantumBackend(key)
            table(case, cirq_circuit, {
                "execute_circuit": lambda c, s: backend.execute_circuit(c.copy(), repetitions=s),
            }, {"measure_in_basis": lambda c: backend.measure_in_basis(c.copy(), "hadamard")})
            # The state builders take their register from a vector's length.
            for n in (0, 1, 2, 3):
                vector = [1.0] * (2**n)
                case(f"amplitude_encode n={n}", lambda: backend.amplitude_encode(vector))
                case(f"create_entangled_state n={n}", lambda: backend.create_entangled_state([vector, vector]))
                case(f"quantum_tunneling_circuit n={n}", lambda: backend.quantum_tunneling_circuit(vector, 0.5))


def limit_memory(headroom=8 << 30):
    """Caps this process's address space a few GiB above what it maps already, which the
    backends count as the memory they may use: registers of 31 qubits and more, and lengths of
    2**31 taken at their word, are then refused (MemoryError) on every machine rather than
    allocated for real where memory abounds. Not under the sanitizer, whose runtime reserves
    far more address space than it uses."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return
    import resource
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = mapped + headroom
    resource.setrlimit(resource.RLIMIT_AS, (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))


def main(name):
    signal.signal(signal.SIGALRM, _alarm)
    limit_memory()
    if name == "mock":
        mock()
    elif name == "lightning":
        from lumenor.backends.marbrel import LightningBackend
        simulator(LightningBackend())
    elif name == "qsim":
        from lumenor.backends.tellumar import QsimBackend
        simulator(QsimBackend())
    else:
        ionq(name)
    print("done", flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
