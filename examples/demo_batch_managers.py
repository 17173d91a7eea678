"""The two circuit batch managers: the native-gate manager's own demonstration (nolvane.main)
on the local IonQ emulator, and the manager over any backend running a batch on the mock
backend and, job by job, through the Cirq IonQ backend on the same emulator.

    PYTHONPATH=build/dev/stage:tools python examples/demo_batch_managers.py
"""

import asyncio
import logging
import os
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

from ionq_emulator import IonQEmulator  # noqa: E402

from lumenor.backends.jeskal import CirqIonQBackend  # noqa: E402
from lumenor.backends.korvain import create_bell_state_circuit, create_ghz_state_circuit  # noqa: E402
from lumenor.backends.lithmar import MockQuantumBackend  # noqa: E402
from lumenor.ml import dovrik, nolvane  # noqa: E402
from lumenor.ml.vandrel import CircuitBatchManager  # noqa: E402

SETTINGS = ("IONQ_API_KEY", "IONQ_REMOTE_HOST")


def show(name, results):
    for i, r in enumerate(results):
        counts = ", ".join(f"{bits}: {n}" for bits, n in sorted(r.counts.items()))
        print(f"  {name} circuit {i}: {counts}")


async def any_backend(emulator):
    circuits = [create_bell_state_circuit(), create_ghz_state_circuit(3)]
    mock = CircuitBatchManager(MockQuantumBackend())
    show("mock", await mock.execute_batch(circuits, shots=500))
    print(f"  mock statistics: {mock.get_stats()}")
    jobs = CircuitBatchManager(CirqIonQBackend(emulator.api_key), polling_interval=0.1)
    show("IonQ job", await jobs.execute_batch(circuits, shots=500))
    print(f"  job statistics: circuits submitted {jobs.get_stats()['circuits_submitted']}, "
          f"completed {jobs.get_stats()['circuits_completed']}")


def main():
    with IonQEmulator(api_key="demo-key") as emulator:
        saved = {name: os.environ.get(name) for name in SETTINGS}
        root = dovrik.IONQ_API_ROOT
        os.environ["IONQ_API_KEY"] = emulator.api_key
        os.environ["IONQ_REMOTE_HOST"] = emulator.url  # cirq-ionq's host setting
        dovrik.IONQ_API_ROOT = emulator.url
        logger = logging.getLogger("lumenor.ml.nolvane")
        handler = logging.StreamHandler(sys.stdout)
        handler.setFormatter(logging.Formatter("  %(message)s"))
        level, logger.level = logger.level, logging.INFO
        logger.addHandler(handler)
        try:
            print(f"IonQ emulator at {emulator.url}")
            print("Native-gate batch manager (nolvane.main):")
            nolvane.main()
            print("  (Gate Reduction compares the native gates with the gates written: it is negative when\n"
                  "   compiling to IonQ's GPI, GPI2 and MS gates takes more of them, as a CNOT does. The\n"
                  "   throughput is this one run's circuits over the summed time of its batches, the\n"
                  "   local emulator included: a figure of this run, not a sustained rate.)")
            logger.removeHandler(handler)
            print("Batch manager over any backend:")
            asyncio.run(any_backend(emulator))
        finally:
            logger.removeHandler(handler)
            logger.setLevel(level)
            dovrik.IONQ_API_ROOT = root
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


if __name__ == "__main__":
    main()
