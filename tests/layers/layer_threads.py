"""Calls of the layers made on a thread of their own, which starts without an event loop."""

import asyncio
import threading

import pytest


def run_in_thread(fn, timeout=20):
    """`fn()` on a new thread: its value, or its exception raised here; fails if it hangs."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001
            out["error"] = e
    t = threading.Thread(target=body)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "the call hung"
    if "error" in out:
        raise out["error"]
    return out["value"]


def refuses_closed_loop(call):
    """On a new thread whose event loop is installed and closed: True when `call()` raises the
    RuntimeError of a closed loop and the loop is still the thread's (not replaced)."""
    def body():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        loop.close()
        with pytest.raises(RuntimeError, match="closed"):
            call()
        return asyncio.get_event_loop_policy().get_event_loop() is loop
    return run_in_thread(body)
