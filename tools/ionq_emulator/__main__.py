"""Run the IonQ emulator in the foreground: ``python -m ionq_emulator``.

The first line printed on stdout is the server's URL (without a version path).
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading

from .server import IonQEmulator


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m ionq_emulator", description=__doc__)
    parser.add_argument(
        "--port", type=int, default=0, help="port on 127.0.0.1 (0: pick a free one)"
    )
    parser.add_argument(
        "--api-key",
        action="append",
        dest="api_keys",
        metavar="KEY",
        help="accepted API key; repeat for several (default: test-key)",
    )
    parser.add_argument("--ready-delay", type=float, default=0.0, help="seconds a job stays ready")
    parser.add_argument("--run-delay", type=float, default=0.0, help="seconds a job runs")
    parser.add_argument("--seed", type=int, default=0, help="seed for shot sampling")
    args = parser.parse_args(argv)

    emulator = IonQEmulator(
        api_key=args.api_keys or "test-key",
        port=args.port,
        ready_delay=args.ready_delay,
        run_delay=args.run_delay,
        seed=args.seed,
    ).start()
    print(emulator.url, flush=True)
    print(
        f"IonQ emulator: API at {emulator.base_url('v0.4')} and {emulator.base_url('v0.3')}; "
        "Ctrl-C stops it",
        file=sys.stderr,
        flush=True,
    )
    stopping = threading.Event()
    # Handle SIGINT explicitly too: a shell starts background jobs with it ignored.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())
    try:
        while not stopping.wait(0.2):
            pass
    finally:
        emulator.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
