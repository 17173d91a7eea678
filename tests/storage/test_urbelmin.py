"""AsyncBuffer: a bounded buffer whose push never waits and whose pop waits up to a time-out."""

import queue
import threading
import time

import pytest

from lumenor.storage.urbelmin import AsyncBuffer

STATS_KEYS = ["name", "size", "maxsize", "pushed", "popped", "dropped", "drop_rate", "utilization",
              "uptime_seconds"]


class TestConstruction:
    def test_fresh_buffer(self):
        before = time.time()
        buf = AsyncBuffer()
        stats = buf.stats()
        assert list(stats) == STATS_KEYS
        assert stats["name"] == "urbelmin" and buf.name == "urbelmin"
        assert stats["size"] == 0 and stats["maxsize"] == 10000 and buf.maxsize == 10000
        assert stats["drop_rate"] == 0 and type(stats["drop_rate"]) is int
        assert stats["utilization"] == 0.0 and type(stats["utilization"]) is float
        assert before <= buf.created_at <= time.time()
        assert 0.0 <= stats["uptime_seconds"] < 5.0
        assert (buf.pushed_count, buf.popped_count, buf.dropped_count) == (0, 0, 0)
        assert buf.is_empty() and not buf.is_full() and len(buf) == 0

    def test_times_come_from_time_time(self, monkeypatch):
        monkeypatch.setattr(time, "time", lambda: 1000.0)
        buf = AsyncBuffer()
        assert buf.created_at == 1000.0
        monkeypatch.setattr(time, "time", lambda: 1002.5)
        assert buf.stats()["uptime_seconds"] == 2.5

    @pytest.mark.parametrize("name, expected", [(None, "urbelmin"), ("", "urbelmin"), ("metrics", "metrics")])
    def test_name(self, name, expected):
        assert AsyncBuffer(5, name).stats()["name"] == expected

    def test_keywords_and_truncated_capacity(self):
        buf = AsyncBuffer(name="b", maxsize=2.9)
        assert buf.maxsize == 2 and buf.name == "b"

    @pytest.mark.parametrize("args, message", [
        (("10",), "Argument 'maxsize' has incorrect type (expected int, got str)"),
        ((10, 3), "Argument 'name' has incorrect type (expected str, got int)"),
    ])
    def test_wrong_types(self, args, message):
        with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
            AsyncBuffer(*args)


class TestPushAndPop:
    def test_full_buffer_refuses_the_newest_items(self):
        buf = AsyncBuffer(maxsize=3)
        assert [buf.push(i) for i in range(5)] == [True, True, True, False, False]
        stats = buf.stats()
        assert (stats["pushed"], stats["dropped"], stats["drop_rate"], stats["utilization"]) == (3, 2, 0.4, 1.0)
        assert buf.is_full()
        assert [buf.pop(timeout=0) for _ in range(4)] == [0, 1, 2, None]
        assert buf.popped_count == 3 and buf.stats()["popped"] == 3

    def test_none_is_an_item(self):
        buf = AsyncBuffer(4)
        assert buf.push(None) is True
        assert buf.pop(0) is None
        assert (buf.pushed_count, buf.popped_count) == (1, 1)
        assert buf.pop(0) is None and buf.popped_count == 1

    def test_pop_zero_does_not_wait(self):
        buf = AsyncBuffer()
        start = time.monotonic()
        assert buf.pop(timeout=0) is None
        assert buf.pop(0.05) is None
        assert time.monotonic() - start < 1.0

    def test_pop_without_timeout_waits_for_a_push(self):
        buf = AsyncBuffer()
        timer = threading.Timer(0.1, buf.push, args=("late",))
        timer.start()
        assert buf.pop() == "late"
        timer.join()

    def test_pop_releases_the_interpreter_lock_while_waiting(self):
        buf = AsyncBuffer()
        got = []
        consumer = threading.Thread(target=lambda: got.append(buf.pop(timeout=5.0)))
        start = time.monotonic()
        consumer.start()
        spins = 0
        while time.monotonic() - start < 0.2:  # pure Python: runs only if pop let go of the lock
            spins += 1
        buf.push("item")
        consumer.join()
        assert got == ["item"]
        assert spins > 1000
        assert time.monotonic() - start < 2.0

    def test_negative_timeout_is_refused(self):
        with pytest.raises(ValueError, match="'timeout' must be a non-negative number"):
            AsyncBuffer().pop(timeout=-1)

    def test_timeout_type(self):
        with pytest.raises(TypeError):
            AsyncBuffer().pop("soon")


class TestOverflowLine:
    def test_every_hundredth_refusal_prints_one_line(self, capsys):
        buf = AsyncBuffer(1, "metrics")
        buf.push("kept")
        for _ in range(99):
            buf.push("x")
        assert capsys.readouterr().out == ""
        buf.push("x")
        assert capsys.readouterr().out == "\u26a0\ufe0f  metrics: Buffer full, dropped 100 items\n"
        for _ in range(99):
            buf.push("x")
        assert capsys.readouterr().out == ""
        buf.push("x")
        assert capsys.readouterr().out == "\u26a0\ufe0f  metrics: Buffer full, dropped 200 items\n"
        assert buf.dropped_count == 200 and buf.pop(0) == "kept"


class TestClearAndUnbounded:
    def test_clear_keeps_the_counters(self):
        buf = AsyncBuffer(2)
        for i in range(3):
            buf.push(i)
        buf.pop(0)
        buf.clear()
        stats = buf.stats()
        assert (stats["size"], stats["pushed"], stats["popped"], stats["dropped"]) == (0, 2, 1, 1)
        assert buf.is_empty() and buf.pop(0) is None
        buf.clear()  # an empty buffer clears quietly

    @pytest.mark.parametrize("capacity", [0, -5])
    def test_capacity_zero_or_less_has_no_bound(self, capacity):
        buf = AsyncBuffer(capacity)
        assert all(buf.push(i) for i in range(500))
        assert not buf.is_full() and len(buf) == 500
        stats = buf.stats()
        assert stats["utilization"] == 0.0 and stats["dropped"] == 0 and stats["maxsize"] == capacity

    def test_queue_attribute(self):
        buf = AsyncBuffer(2)
        buf.push("a")
        assert buf.queue.maxsize == 2 and buf.queue.qsize() == 1 and not buf.queue.empty()
        buf.queue.put_nowait("b")
        assert buf.queue.full()
        with pytest.raises(queue.Full):
            buf.queue.put_nowait("c")
        assert buf.queue.get_nowait() == "a" and buf.queue.get(timeout=0.01) == "b"
        with pytest.raises(queue.Empty):
            buf.queue.get_nowait()
        assert buf.pushed_count == 1 and buf.popped_count == 0


class TestGarbageCollection:
    def test_a_cycle_through_queued_items_is_collected(self):
        import gc
        import weakref

        class Box:
            pass

        buf, box = AsyncBuffer(), Box()
        box.buffer, box.view = buf, buf.queue
        buf.push(box)
        alive = weakref.ref(box)
        del buf, box
        gc.collect()
        assert alive() is None


class TestConcurrency:
    @pytest.mark.parametrize("maxsize, producers, each, pushed", [(0, 8, 5000, 40000), (1000, 6, 3000, 1000)],
                             ids=["unbounded", "against a bound"])
    def test_concurrent_producers_lose_no_count(self, maxsize, producers, each, pushed):
        buf = AsyncBuffer(maxsize)
        threads = [threading.Thread(target=lambda: [buf.push(i) for i in range(each)]) for _ in range(producers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert (buf.pushed_count, len(buf)) == (pushed, pushed)
        assert buf.dropped_count == producers * each - pushed

    def test_producers_and_consumers_hand_over_every_item(self):
        buf = AsyncBuffer(64)
        received = []
        lock = threading.Lock()

        def produce(base):
            for i in range(2000):
                while not buf.push(base + i):
                    time.sleep(0)

        def consume():
            while True:
                item = buf.pop(timeout=1.0)
                if item is None or item == "end":
                    return
                with lock:
                    received.append(item)

        consumers = [threading.Thread(target=consume) for _ in range(2)]
        producers = [threading.Thread(target=produce, args=(k * 10000,)) for k in range(4)]
        for t in consumers + producers:
            t.start()
        for t in producers:
            t.join()
        for _ in consumers:
            while not buf.push("end"):
                time.sleep(0)
        for t in consumers:
            t.join()
        assert sorted(received) == sorted(k * 10000 + i for k in range(4) for i in range(2000))
        assert buf.popped_count == 8002
