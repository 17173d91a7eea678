"""Run the dataset service in the foreground: ``python -m dataset_service --data-dir DIR``.

The first line printed on stdout is the server's URL.
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading

from .server import DatasetService


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m dataset_service", description=__doc__)
    parser.add_argument("--data-dir", required=True, help="folder of <id>.npz data sets")
    parser.add_argument("--port", type=int, default=8000, help="port to listen on (0: pick a free one)")
    parser.add_argument("--api-key", action="append", dest="api_keys", metavar="KEY",
                        help="accepted key (X-API-Key or bearer token); repeat for several; default: none needed")
    parser.add_argument("--hf-cache-dir", default=None, help="cache folder of the datasets library for imports")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1; on a loopback address only requests "
                             "naming a loopback host are answered)")
    parser.add_argument("--idle-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="drop a connection after this long without data (default 30)")
    parser.add_argument("--max-body-bytes", type=int, default=1 << 20, metavar="N",
                        help="refuse request bodies above N bytes with 413 (default 1 MiB)")
    parser.add_argument("--request-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="drop a connection whose request has not fully arrived this long after its first byte "
                             "(default 30)")
    parser.add_argument("--max-connections", type=int, default=64, metavar="N",
                        help="hold at most N connections; one more drops the one waiting longest (default 64)")
    args = parser.parse_args(argv)
    try:
        service = DatasetService(args.data_dir, port=args.port, api_keys=args.api_keys,
                                 hf_cache_dir=args.hf_cache_dir, host=args.host, idle_timeout=args.idle_timeout,
                                 max_body_bytes=args.max_body_bytes, request_timeout=args.request_timeout,
                                 max_connections=args.max_connections).start()
    except ValueError as e:
        parser.error(str(e))
    print(service.url, flush=True)
    print(f"Dataset service over {args.data_dir}; Ctrl-C stops it", file=sys.stderr, flush=True)
    stopping = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.set())
    try:
        while not stopping.wait(0.2):
            pass
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
