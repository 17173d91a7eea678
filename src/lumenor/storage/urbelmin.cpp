// The bounded hand-over buffer between metric producers that never wait and one consumer
// thread that may.
#include "lumenor/kit/kit.hpp"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;

namespace lumenor::storage {

/// The queue and its counters. Items are owned references; they change hands under the
/// queue's mutex, which is never held while the interpreter lock is awaited, and references
/// are only released with the interpreter lock held and the mutex free (a finaliser may push).
class AsyncBuffer {
public:
    // The constructor keeps the Python integer for reporting and derives a native capacity from it
    // for the comparisons in offer. It needs the interpreter lock, as it calls the Python C API.
    AsyncBuffer(nb::object maxsize, nb::object name)
        : maxsize_(std::move(maxsize)), name_(std::move(name)), created_at_(kit::wall_clock()) {
        int overflow = 0;
        long long cap = PyLong_AsLongLongAndOverflow(maxsize_.ptr(), &overflow);
        // -1 is also a legal maxsize, and it is the value returned on overflow, so only a pending
        // Python exception marks a real failure.
        if (cap == -1 && PyErr_Occurred())
            kit::raise_current();
        // Integers outside the long long range are clamped instead of refused: 2**80 becomes
        // LLONG_MAX, which is still bounded, while -2**80 becomes 0, which counts as unbounded
        // like every other value that is not positive.
        capacity_ = overflow > 0 ? LLONG_MAX : overflow < 0 ? 0 : cap;
    }

    // Each item still queued owns a reference that must be dropped here, with the interpreter lock
    // held. No mutex is taken, since nobody may still be using the buffer when it is destroyed.
    ~AsyncBuffer() {
        for (PyObject *item : items_)
            Py_DECREF(item);
    }

    bool bounded() const { return capacity_ > 0; }

    /// Queues without waiting; false when the queue is full.
    bool offer(nb::handle item) {
        {
            // The size test and the insertion share one critical section; otherwise two producers
            // could both see the last free slot and exceed the capacity.
            std::lock_guard<std::mutex> lock(mutex_);
            if (bounded() && (long long) items_.size() >= capacity_)
                return false;
            // The new reference is taken only once there is room, so a refused item keeps its
            // reference count.
            items_.push_back(Py_NewRef(item.ptr()));
        }
        // Notifying after the mutex is free lets the woken consumer take it at once. One item can
        // satisfy only one waiter, so one wake-up is enough.
        ready_.notify_one();
        return true;
    }

    // Adds the counting that offer leaves out, which is why the queue view can call offer directly
    // without changing the counters.
    bool push(nb::handle item) {
        if (offer(item)) {
            pushed_.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // fetch_add returns the value before the addition, so the 1 makes this the total including
        // the present item. The warning therefore appears at drops 100, 200, 300 and so on, not at
        // the first.
        long long dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (dropped % 100 == 0) {
            std::string line = "\xE2\x9A\xA0\xEF\xB8\x8F  " + kit::str(name_) +
                               ": Buffer full, dropped " + std::to_string(dropped) + " items";
            // Printing may run arbitrary Python code; offer has already released the mutex by now,
            // so such code may use this buffer.
            kit::import_cached("builtins", "print")(nb::str(line.c_str(), line.size()));
        }
        return false;
    }

    /// The oldest item, waiting up to `timeout` seconds (negative: for ever); null when none
    /// arrived. Waits with the interpreter lock released, in short slices so that signals
    /// (Ctrl-C) are still handled.
    PyObject *take(double timeout) {
        {
            // Fast path: an item already queued is returned without giving up the interpreter
            // lock.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!items_.empty())
                return take_front();
        }
        if (timeout == 0.0)
            return nullptr;
        using clock = std::chrono::steady_clock;
        const bool forever = timeout < 0.0;
        // The cast to clock ticks relies on timeout_seconds having turned anything above 1e9 into
        // a negative value. The maximum used for an endless wait is a placeholder that is never
        // compared.
        const auto deadline = forever ? clock::time_point::max()
                                      : clock::now() + std::chrono::duration_cast<clock::duration>(
                                                           std::chrono::duration<double>(timeout));
        const auto slice = std::chrono::milliseconds(100);
        for (;;) {
            PyObject *item = nullptr;
            bool expired = false;
            {
                // Declaration order matters: lock is destroyed before unlocked, so the mutex is
                // free before the interpreter lock is requested again. The reverse order could
                // deadlock with a producer that holds the interpreter lock and wants the mutex.
                kit::Unlocked unlocked;
                std::unique_lock<std::mutex> lock(mutex_);
                // The last slice is cut to the deadline: a time-out of 0.25 s waits about 100, 100
                // and 50 ms.
                auto until =
                    forever ? clock::now() + slice : std::min(deadline, clock::now() + slice);
                ready_.wait_until(lock, until, [&] { return !items_.empty(); });
                // The queue is tested before the clock, so an item that arrives just at the
                // deadline is still delivered.
                if (!items_.empty())
                    item = take_front();
                else if (!forever && clock::now() >= deadline)
                    expired = true;
            }
            if (item || expired)
                return item;
            // Signal handlers need the interpreter lock, so this stands outside the unlocked
            // block. It is reached only with no item in hand, so an exception raised here cannot
            // lose one.
            if (PyErr_CheckSignals() < 0)
                kit::raise_current();
        }
    }

    // A time-out yields None, which looks the same as a queued None; only the latter raises the
    // popped count.
    nb::object pop(double timeout) {
        PyObject *item = take(timeout);
        if (!item)
            return nb::none();
        popped_.fetch_add(1, std::memory_order_relaxed);
        // The reference the deque owned passes to the result, so no count is changed.
        return nb::steal(item);
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    bool full() {
        if (!bounded())
            return false;
        // size() locks the mutex itself, and std::mutex is not recursive, so this method must not
        // hold it. The answer may be outdated once it is returned.
        return (long long) size() >= capacity_;
    }

    /// Discards every queued item; the references go after the mutex is released.
    void clear() {
        // Swapping with a local deque empties the queue in one short step. Anything a finaliser
        // pushes during the loop below lands in the fresh queue and stays there.
        std::deque<PyObject *> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gone.swap(items_);
        }
        for (PyObject *item : gone)
            Py_DECREF(item);
    }

    nb::dict stats() {
        double uptime = kit::wall_clock() - created_at_;
        // Pushed minus popped need not equal the size: clear and the queue view move items without
        // counting, and a consumer removes an item before pop counts it.
        long long pushed = pushed_.load(), popped = popped_.load(), dropped = dropped_.load();
        // The share of push attempts that were refused: 300 pushed and 100 dropped give 0.25.
        // Before the first attempt it is the integer 0, which also avoids dividing by zero.
        nb::object drop_rate =
            pushed + dropped > 0
                ? nb::object(nb::float_((double) dropped / (double) (pushed + dropped)))
                : nb::object(nb::int_(0));
        nb::dict out;
        out["name"] = name_;
        out["size"] = nb::int_(size());
        out["maxsize"] = maxsize_;
        out["pushed"] = nb::int_(pushed);
        out["popped"] = nb::int_(popped);
        out["dropped"] = nb::int_(dropped);
        out["drop_rate"] = drop_rate;
        out["utilization"] = utilization();
        out["uptime_seconds"] = nb::float_(uptime);
        return out;
    }

    /// Length over capacity; 0.0 for a buffer without bound.
    nb::object utilization() {
        nb::object length = nb::int_(size());
        if (!bounded())
            return nb::float_(0.0);
        // Divides by the original Python integer, not the clamped capacity, so a maxsize beyond
        // long long still gives the true ratio; 250 items of 1000 give 0.25.
        return nb::steal(kit::check(PyNumber_TrueDivide(length.ptr(), maxsize_.ptr())));
    }

    /// Garbage-collector support: the queued items, the size and the name.
    int traverse(visitproc visit, void *arg) {
        Py_VISIT(maxsize_.ptr());
        Py_VISIT(name_.ptr());
        // Needed even during a collection, because a consumer inside take removes items without
        // holding the interpreter lock.
        std::lock_guard<std::mutex> lock(mutex_);
        for (PyObject *item : items_)
            Py_VISIT(item);
        return 0;
    }

    nb::object maxsize_, name_;
    double created_at_;
    // Set once in the constructor and never changed, so it is read without the mutex.
    long long capacity_ = 0;
    std::atomic<long long> pushed_{0}, dropped_{0}, popped_{0};

private:
    // The caller must hold the mutex and have checked that the queue is not empty. Ownership moves
    // without touching the reference count, which is what allows the call while the interpreter
    // lock is released.
    PyObject *take_front() {
        PyObject *item = items_.front();
        items_.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PyObject *> items_;
};

/// A time-out argument in seconds: none waits for ever (-1 here), a negative or NaN value is
/// refused as the standard queue refuses it, and an enormous one waits for ever.
double timeout_seconds(const kit::Float<"timeout", kit::none> &timeout) {
    if (timeout.is_none())
        return -1.0;
    double t = timeout.value;
    // NaN needs its own test, because every comparison with it is false and t < 0.0 would let it
    // through.
    if (std::isnan(t) || t < 0.0)
        kit::raise_value_error("'timeout' must be a non-negative number");
    return t > 1e9 ? -1.0 : t;
}

/// The buffer's queue seen on its own, with the standard queue operations (no counting).
struct BufferQueue {
    // This reference keeps the buffer alive for as long as the view exists; the raw pointer below
    // points into that same object, so the two must be set and cleared together.
    nb::object owner;
    AsyncBuffer *buffer;
};

int buffer_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // An instance can be visited after allocation but before __init__ has built the C++ object;
    // its members must not be read then.
    if (!nb::inst_ready(self))
        return 0;
    return nb::inst_ptr<AsyncBuffer>(self)->traverse(visit, arg);
}

int buffer_clear(PyObject *self) {
    // Dropping the items breaks cycles such as a buffer queued inside itself.
    if (nb::inst_ready(self))
        nb::inst_ptr<AsyncBuffer>(self)->clear();
    return 0;
}

int queue_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    // Reports the edge from view to buffer, without which a buffer holding its own queue view
    // could never be collected.
    Py_VISIT(nb::inst_ptr<BufferQueue>(self)->owner.ptr());
    return 0;
}

int queue_clear(PyObject *self) {
    if (nb::inst_ready(self)) {
        BufferQueue *q = nb::inst_ptr<BufferQueue>(self);
        // The pointer is cleared first, since releasing the owner may destroy the buffer and run
        // Python code; a view used at that moment then raises through of() instead of following a
        // dangling pointer.
        q->buffer = nullptr;
        q->owner = nb::object();
    }
    return 0;
}

PyType_Slot buffer_slots[] = {
    {Py_tp_traverse, (void *) buffer_traverse}, {Py_tp_clear, (void *) buffer_clear}, {0, nullptr}};
PyType_Slot queue_slots[] = {
    {Py_tp_traverse, (void *) queue_traverse}, {Py_tp_clear, (void *) queue_clear}, {0, nullptr}};

/// The buffer behind a queue view; a view emptied by the garbage collector has none.
AsyncBuffer &of(BufferQueue &q) {
    if (!q.buffer)
        kit::raise_runtime_error("the buffer of this queue is gone");
    return *q.buffer;
}

}  // namespace lumenor::storage

using namespace lumenor::storage;

LUMENOR_MODULE(m) {
    m.doc() = "A bounded, non-blocking buffer between metric producers and a writer thread.";

    nb::class_<BufferQueue> queue(
        m, "_BufferQueue", nb::type_slots(queue_slots),
        "The first-in-first-out queue inside an AsyncBuffer, with the standard queue "
        "operations; items taken or put here are not counted by the buffer.");
    queue.def_prop_ro("maxsize", [](BufferQueue &q) { return of(q).maxsize_; });
    kit::method(queue, "qsize", [](BufferQueue &q) { return of(q).size(); });
    kit::method(queue, "empty", [](BufferQueue &q) { return of(q).size() == 0; });
    kit::method(queue, "full", [](BufferQueue &q) { return of(q).full(); });
    // Goes through offer, so a full queue raises queue.Full and the buffer's dropped count stays
    // as it was.
    kit::method(queue, "put_nowait", [](BufferQueue &q, kit::Any<"item"> item) {
        if (!of(q).offer(item.object))
            kit::raise(kit::import_cached("queue", "Full"), "");
    });
    kit::method(queue, "get_nowait", [](BufferQueue &q) {
        PyObject *item = of(q).take(0.0);
        if (!item)
            kit::raise(kit::import_cached("queue", "Empty"), "");
        return nb::steal(item);
    });
    kit::method(queue, "get",
                [](BufferQueue &q, kit::Bool<"block", true> block,
                   kit::Float<"timeout", kit::none> timeout) {
                    // With block false the time-out is not examined at all, so even a negative one
                    // is accepted.
                    PyObject *item = of(q).take(block ? timeout_seconds(timeout) : 0.0);
                    if (!item)
                        kit::raise(kit::import_cached("queue", "Empty"), "");
                    return nb::steal(item);
                });

    nb::class_<AsyncBuffer> buffer(
        m, "AsyncBuffer", nb::type_slots(buffer_slots),
        "A bounded first-in-first-out buffer: push never waits (a full buffer refuses the "
        "item and counts it), pop waits up to a time-out with the interpreter lock released.\n\n"
        "    buffer = AsyncBuffer(maxsize=1000, name=\"metrics\")\n"
        "    buffer.push({\"loss\": 0.5})   # True\n"
        "    buffer.pop(timeout=0.5)        # {'loss': 0.5}\n");
    buffer.def(
        "__init__",
        [](AsyncBuffer *self, kit::Int<"maxsize", 10000> maxsize,
           kit::Str<"name", kit::none> name) {
            // The test for none comes first because PyUnicode_GET_LENGTH requires a real string.
            // An empty name gets the same default as a missing one.
            nb::object label = name.is_none() || PyUnicode_GET_LENGTH(name.object.ptr()) == 0
                                   ? nb::object(nb::str("urbelmin"))
                                   : name.object;
            // Constructs in place, in the storage nanobind has already allocated for the instance.
            new (self) AsyncBuffer(maxsize.object, label);
        },
        "maxsize"_a = 10000, "name"_a = nb::none());
    buffer.def_prop_ro("maxsize", [](AsyncBuffer &b) { return b.maxsize_; });
    // The setter stores the object as given, without the default that the constructor substitutes
    // for an empty name.
    buffer.def_prop_rw(
        "name", [](AsyncBuffer &b) { return b.name_; },
        [](AsyncBuffer &b, nb::handle v) { b.name_ = nb::borrow(v); });
    buffer.def_prop_ro(
        "queue",
        [](nb::handle self) {
            // Each access builds a new view, which holds its own reference to the buffer.
            return BufferQueue{nb::borrow(self), nb::inst_ptr<AsyncBuffer>(self)};
        },
        "The underlying queue.");
    buffer.def_prop_ro("pushed_count", [](AsyncBuffer &b) { return b.pushed_.load(); });
    buffer.def_prop_ro("dropped_count", [](AsyncBuffer &b) { return b.dropped_.load(); });
    buffer.def_prop_ro("popped_count", [](AsyncBuffer &b) { return b.popped_.load(); });
    buffer.def_prop_ro("created_at", [](AsyncBuffer &b) { return b.created_at_; });

    kit::method(
        buffer, "push", [](AsyncBuffer &b, kit::Any<"item"> item) { return b.push(item.object); },
        kit::plain, "Queues the item without waiting: True, or False when the buffer is full.");
    kit::method(
        buffer, "pop",
        [](AsyncBuffer &b, kit::Float<"timeout", kit::none> timeout) {
            // The time-out is checked before the queue is touched, so a refused value never costs
            // an item.
            return b.pop(timeout_seconds(timeout));
        },
        kit::plain,
        "The oldest item, waiting up to timeout seconds (for ever when None); None "
        "when nothing arrived.");
    kit::method(
        buffer, "__len__", [](AsyncBuffer &b) { return b.size(); }, kit::plain,
        "The number of items queued now.");
    kit::method(
        buffer, "is_empty", [](AsyncBuffer &b) { return b.size() == 0; }, kit::plain,
        "True when no item is queued.");
    kit::method(
        buffer, "is_full", [](AsyncBuffer &b) { return b.full(); }, kit::plain,
        "True when maxsize items are queued (never for a buffer without bound).");
    kit::method(
        buffer, "stats", [](AsyncBuffer &b) { return b.stats(); }, kit::plain,
        "Counters and rates: name, size, maxsize, pushed, popped, dropped, drop_rate, "
        "utilization, uptime_seconds.");
    kit::method(
        buffer, "clear", [](AsyncBuffer &b) { b.clear(); }, kit::plain,
        "Discards every queued item; the counters keep their values.");
}
