// The performance monitor of the backends: per-execution records, per-backend aggregates with
// latency percentiles, cost breakdowns, summaries, time series, a JSON export and a report.
#include "lumenor/kit/kit.hpp"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::monitoring {

// The records and type handles here stay empty until the module body at the end of the file
// assigns them during import. The functions in between read fields by position, build instances
// and compare types through them, so none of them can run before that assignment.
kit::Record execution_metrics;
kit::Record backend_metrics;
kit::Record cost_metrics;
kit::Record metrics_summary;
// Both handles take over a reference released in the module body and no code here gives it back,
// so the two types stay alive for the rest of the process.
nb::handle monitor_type;
nb::handle latency_index_type;

// Positions of the ExecutionMetrics fields. They must follow the order of the field calls on the
// ExecutionMetrics builder and of the value list passed to make in record_execution; a field
// inserted in one place alone shifts the meaning of those after it.
enum ExecField {
    E_NAME,
    E_QUBITS,
    E_GATES,
    E_DEPTH,
    E_SHOTS,
    E_TIME,
    E_QUEUE,
    E_COST,
    E_SUCCESS,
    E_ERROR,
    E_TS,
    E_META
};
// Positions of the BackendMetrics fields, in the order of that builder's field calls. B_COUNT is
// no field: it closes the list and bounds the loop in backend_to_dict, so new entries belong
// before it.
enum BackendField {
    B_NAME,
    B_TOTAL,
    B_OK,
    B_FAILED,
    B_SHOTS,
    B_COST,
    B_TIME,
    B_QUEUE,
    B_AVG_TIME,
    B_AVG_QUEUE,
    B_AVG_COST,
    B_MIN,
    B_MAX,
    B_P50,
    B_P95,
    B_P99,
    B_RATE,
    B_THROUGHPUT,
    B_FIRST,
    B_LAST,
    B_COUNT
};
// Positions of the CostMetrics fields, again tied to the builder's order.
enum CostField { C_NAME, C_TOTAL, C_BY_SIZE, C_BY_SHOTS, C_OVER_TIME };

// datetime.now() called without a zone gives a naive local time, which is the kind naive_key
// accepts for the integer path of the two time series.
nb::object now() { return kit::import_cached("datetime", "datetime").attr("now")(); }

nb::object get_field(const kit::Record &r, nb::handle obj, size_t i) { return r.get(obj, i); }

// Writes go through ordinary attribute assignment by field name, while get_field reads by
// position; the two agree as long as the enums match the builders.
void set_field(const kit::Record &r, nb::handle obj, size_t i, nb::handle value) {
    kit::check(PyObject_SetAttr(obj.ptr(), r.field_name(i), value.ptr()));
}

// Compares by Python's own rules, so it serves ints of arbitrary size, floats and datetimes alike.
// Types that cannot be ordered raise.
bool compare(nb::handle a, nb::handle b, int op) {
    return kit::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) == 1;
}

/// The ISO 8601 text of a timestamp.
nb::object iso(nb::handle timestamp) { return timestamp.attr("isoformat")(); }
// The first and last execution of a backend are None until a record has been folded in.
nb::object iso_or_none(nb::handle v) { return v.is_none() ? nb::none() : iso(v); }

// ---------------------------------------------------------------------------------------------
// Records

void backend_update(nb::handle self, nb::handle metric) {
    const kit::Record &b = backend_metrics;
    const kit::Record &e = execution_metrics;
    // Counters are added as Python ints, so they grow without overflow.
    nb::object one = nb::int_(1);
    set_field(b, self, B_TOTAL, get_field(b, self, B_TOTAL) + one);
    if (kit::truthy(get_field(e, metric, E_SUCCESS)))
        set_field(b, self, B_OK, get_field(b, self, B_OK) + one);
    else
        set_field(b, self, B_FAILED, get_field(b, self, B_FAILED) + one);
    // The sums come before the averages below, which divide these updated totals rather than
    // adjusting the previous averages; no rounding error builds up in the averages themselves.
    set_field(b, self, B_SHOTS, get_field(b, self, B_SHOTS) + get_field(e, metric, E_SHOTS));
    set_field(b, self, B_COST, get_field(b, self, B_COST) + get_field(e, metric, E_COST));
    nb::object time = get_field(e, metric, E_TIME);
    set_field(b, self, B_TIME, get_field(b, self, B_TIME) + time);
    set_field(b, self, B_QUEUE, get_field(b, self, B_QUEUE) + get_field(e, metric, E_QUEUE));
    // The minimum starts at infinity and the maximum at 0.0. Times 2.0 and then 0.5 take the
    // minimum from infinity to 2.0 to 0.5, while the maximum goes to 2.0 and stays. A NaN time
    // fails both comparisons and changes neither.
    if (compare(time, get_field(b, self, B_MIN), Py_LT))
        set_field(b, self, B_MIN, time);
    if (compare(time, get_field(b, self, B_MAX), Py_GT))
        set_field(b, self, B_MAX, time);
    // Read after the increment, so the current record is part of the divisor. With 3 successes in
    // 4 executions the rate becomes 0.75.
    nb::object total = get_field(b, self, B_TOTAL);
    if (compare(total, nb::int_(0), Py_GT)) {
        set_field(b, self, B_AVG_TIME, get_field(b, self, B_TIME) / total);
        set_field(b, self, B_AVG_QUEUE, get_field(b, self, B_QUEUE) / total);
        set_field(b, self, B_AVG_COST, get_field(b, self, B_COST) / total);
        set_field(b, self, B_RATE, get_field(b, self, B_OK) / total);
    }
    // The first timestamp is set once and the last one is overwritten with each record, so both
    // follow the order of arrival rather than the smallest and largest time.
    nb::object ts = get_field(e, metric, E_TS);
    if (get_field(b, self, B_FIRST).is_none())
        set_field(b, self, B_FIRST, ts);
    set_field(b, self, B_LAST, ts);
    nb::object first = get_field(b, self, B_FIRST), last = get_field(b, self, B_LAST);
    if (!first.is_none() && !last.is_none()) {
        nb::object delta = nb::steal(kit::check(PyNumber_Subtract(last.ptr(), first.ptr())));
        nb::object span = delta.attr("total_seconds")();
        // A lone record has a span of zero and leaves the throughput at its default 0.0. Later it
        // is executions divided by seconds between first and last: 11 executions over 10 seconds
        // give 1.1.
        if (compare(span, nb::int_(0), Py_GT))
            set_field(b, self, B_THROUGHPUT, total / span);
    }
}

/// Reads map[key] with a missing key as 0.0, then stores map[key] + cost.
void add_into(nb::handle map, nb::handle key, nb::handle cost) {
    nb::object current;
    // Limited to plain dicts, whose lookup returns a borrowed reference and sets no error for a
    // missing key; the error check tells a missing key from a failing hash or comparison.
    if (PyDict_CheckExact(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            kit::raise_current();
        current = v ? nb::borrow(v) : nb::object(nb::float_(0.0));
    } else {
        // The default cost maps are defaultdicts and come this way: the lookup itself creates the
        // 0.0 entry. For other mappings a KeyError means a missing key and further errors are
        // passed on.
        current = nb::steal(PyObject_GetItem(map.ptr(), key.ptr()));
        if (!current.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError))
                kit::raise_current();
            PyErr_Clear();
            current = nb::float_(0.0);
        }
    }
    // With 0.25 stored under a key, a cost of 0.5 leaves 0.75 there.
    kit::check(PyObject_SetItem(map.ptr(), key.ptr(), (current + cost).ptr()));
}

// Books one cost in four places: the total, the sums by qubit count and by shot count, and the
// dated series that get_cost_over_time accumulates. The series holds single costs, not running
// totals, so the backends can be merged later.
void cost_add(nb::handle self, nb::handle cost, nb::handle qubits, nb::handle shots,
              nb::handle timestamp) {
    const kit::Record &c = cost_metrics;
    set_field(c, self, C_TOTAL, get_field(c, self, C_TOTAL) + cost);
    add_into(get_field(c, self, C_BY_SIZE), qubits, cost);
    add_into(get_field(c, self, C_BY_SHOTS), shots, cost);
    nb::object series = get_field(c, self, C_OVER_TIME);
    nb::object pair = nb::make_tuple(timestamp, cost);
    // Lists are appended to directly; another container in this field needs an append method of
    // its own.
    if (PyList_Check(series.ptr()))
        kit::check(PyList_Append(series.ptr(), pair.ptr()));
    else
        series.attr("append")(pair);
}

// Builds the dictionary in field order. The metadata is copied deeply, so nested values changed in
// the result do not reach back into the stored record.
nb::object execution_to_dict(nb::handle self) {
    nb::dict out;
    nb::handle deepcopy = kit::import_cached("copy", "deepcopy");
    // The bound is the number of ExecField entries, E_NAME to E_META, and has to grow with them.
    for (size_t i = 0; i < 12; ++i) {
        nb::object v = get_field(execution_metrics, self, i);
        if (i == E_TS)
            v = iso(v);
        else if (i == E_META)
            v = deepcopy(v);
        kit::check(PyDict_SetItem(out.ptr(), execution_metrics.field_name(i), v.ptr()));
    }
    return out;
}

nb::object backend_to_dict(nb::handle self) {
    nb::dict out;
    nb::handle copy = kit::import_cached("copy", "copy");
    // Exact floats, ints and strings are immutable and go in as they are. The two timestamps
    // become text or None, and a value of another type is copied shallowly so the result does not
    // share it.
    for (size_t i = 0; i < B_COUNT; ++i) {
        nb::object v = get_field(backend_metrics, self, i);
        if (i == B_FIRST || i == B_LAST)
            v = iso_or_none(v);
        else if (!PyFloat_CheckExact(v.ptr()) && !PyLong_CheckExact(v.ptr()) &&
                 !PyUnicode_CheckExact(v.ptr()))
            v = copy(v);
        kit::check(PyDict_SetItem(out.ptr(), backend_metrics.field_name(i), v.ptr()));
    }
    return out;
}

// Converts the per-backend aggregates first but inserts them last, since dictionaries keep
// insertion order and the JSON export follows it.
nb::object summary_to_dict(nb::handle self) {
    nb::dict backends;
    nb::object map = LUMENOR_GET(self, "backends");
    nb::object items = nb::steal(kit::check(PyObject_CallMethod(map.ptr(), "items", nullptr)));
    for (nb::handle item : items) {
        nb::object key = item[0], value = item[1];
        backends[key] = backend_to_dict(value);
    }
    nb::dict out;
    // These values are read by attribute name, so this list does not depend on the position of the
    // fields in the record.
    for (const char *name :
         {"total_backends", "total_executions", "total_successful", "total_failed", "total_cost",
          "total_shots", "overall_success_rate", "avg_execution_time", "total_execution_time"})
        out[name] = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name)));
    out["start_time"] = iso(LUMENOR_GET(self, "start_time"));
    out["end_time"] = iso(LUMENOR_GET(self, "end_time"));
    out["backends"] = backends;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Latency percentiles

/// Values kept in ascending order in blocks of bounded size, so that an insertion or a removal
/// moves at most one block and the k-th value is found by walking the block sizes.
class BlockedSorted {
public:
    // A block may hold this many values; one more splits it. Larger blocks mean longer moves on
    // insertion, smaller ones mean more blocks to walk.
    static constexpr size_t max_block = 256;

    size_t size() const { return size_; }
    void clear() {
        blocks_.clear();
        size_ = 0;
    }

    // Replaces the content. The values must be free of NaN, which has no place in the sort order;
    // the index filters them out beforehand.
    void assign(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        clear();
        // Blocks are filled to half, which leaves room for 128 insertions before one splits. 300
        // values give blocks of 128, 128 and 44.
        for (size_t i = 0; i < values.size(); i += max_block / 2)
            blocks_.emplace_back(values.begin() + i,
                                 values.begin() + std::min(values.size(), i + max_block / 2));
        size_ = values.size();
    }
    void insert(double v) {
        // The search below reads the last element of a block and so needs at least one block to
        // exist.
        if (blocks_.empty()) {
            blocks_.push_back({v});
            size_ = 1;
            return;
        }
        // Picks the first block whose largest value is not below v, or the last block if there is
        // none. With blocks 1,3 and 5,9 the value 4 goes to the front of the second block, and 12
        // to its end.
        size_t b = 0;
        while (b + 1 < blocks_.size() && blocks_[b].back() < v)
            ++b;
        auto &block = blocks_[b];
        block.insert(std::upper_bound(block.begin(), block.end(), v), v);
        ++size_;
        // A block that reaches 257 values keeps the lower 128 and passes 129 to a new block right
        // after it, which preserves the order across blocks. Inserting into the outer vector
        // invalidates the block reference, so it must not be used afterwards.
        if (block.size() > max_block) {
            std::vector<double> upper(block.begin() + max_block / 2, block.end());
            block.resize(max_block / 2);
            blocks_.insert(blocks_.begin() + b + 1, std::move(upper));
        }
    }
    // Removes one occurrence of v and leaves other equal values in place. The first block whose
    // largest value is not below v must contain v if the structure holds it, even where duplicates
    // run over several blocks.
    void erase(double v) {
        for (size_t b = 0; b < blocks_.size(); ++b) {
            auto &block = blocks_[b];
            if (block.back() < v)
                continue;
            auto it = std::lower_bound(block.begin(), block.end(), v);
            if (it == block.end() || *it != v)
                return;  // not held: nothing to remove
            block.erase(it);
            --size_;
            // An empty block must not remain: insert and erase call back() on the blocks they
            // pass, which is undefined for an empty vector.
            if (block.empty())
                blocks_.erase(blocks_.begin() + b);
            return;
        }
    }
    // Finds the k-th smallest value, counted from zero, by subtracting block sizes. In blocks of
    // 128, 128 and 44, k = 200 becomes position 72 of the second block. A k past the end gives
    // NaN.
    double at(size_t k) const {
        for (const auto &block : blocks_) {
            if (k < block.size())
                return block[k];
            k -= block.size();
        }
        return std::nan("");
    }

private:
    // Between calls each block is non-empty and ascending, and no value exceeds one in a later
    // block.
    std::vector<std::vector<double>> blocks_;
    // Total over the blocks, kept up to date by each change so that size() need not walk them.
    size_t size_ = 0;
};

/// The retained latencies of one backend kept sorted beside its queue, so that a new record
/// costs an insertion and an eviction instead of a full sort. Rebuilt from the queue whenever
/// the queue is not the one it mirrors or no longer matches it.
struct LatencyIndex {
    // This is an owning reference. While it is held, no new queue can take the same address, so
    // the pointer comparison in refresh is a valid test of identity.
    nb::object queue;          ///< the latency queue mirrored
    std::deque<double> order;  ///< the mirrored values, oldest first
    BlockedSorted sorted;      ///< the values that are not NaN
    // Number of NaN values in order. It and sorted.size() add up to order.size().
    size_t nans = 0;

    // NaN is unequal to itself, so it needs its own case when two values are checked for being the
    // same entry.
    static bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

    // The arrival order holds every value, NaN included, because evict must later know what
    // leaves; the sorted part holds just the comparable ones.
    void insert(double v) {
        order.push_back(v);
        if (std::isnan(v))
            ++nans;
        else
            sorted.insert(v);
    }
    // Drops the oldest value and needs a non-empty index. Removal from the sorted part goes by
    // value, which suffices because equal latencies are interchangeable there.
    void evict() {
        double v = order.front();
        order.pop_front();
        if (std::isnan(v))
            --nans;
        else
            sorted.erase(v);
    }
    void rebuild(nb::handle q) {
        // Read whole before anything changes: a value that is no number leaves the index as it was.
        std::deque<double> values_in_order;
        // Reading or converting a value may throw, which is why the loop fills a local container.
        for (nb::handle v : q)
            values_in_order.push_back(kit::convert::real(v));
        std::vector<double> values;
        size_t nan_count = 0;
        for (double v : values_in_order) {
            if (std::isnan(v))
                ++nan_count;
            else
                values.push_back(v);
        }
        // From here the new content takes the place of the old, with the queue reference last, so
        // the index claims to mirror q after its values are in.
        sorted.assign(std::move(values));
        order.swap(values_in_order);
        nans = nan_count;
        queue = nb::borrow(q);
    }
    /// Brings the index up to the queue after `appended` was appended to it, or rebuilds it from
    /// the queue when it mirrors another queue or the queue was changed otherwise.
    void refresh(nb::handle q, nb::handle appended) {
        // Two lengths fit a single append: one more than mirrored while the queue is still
        // growing, or the same when a full queue dropped its oldest value. With a limit of 3 and
        // 1,2,3 mirrored, appending 4 leaves 2,3,4 and again a length of 3.
        Py_ssize_t n = kit::py_len(q);
        if (appended.is_valid() && queue.ptr() == q.ptr() && n > 0 &&
            ((size_t) n == order.size() + 1 || (size_t) n == order.size())) {
            nb::object last = nb::steal(kit::check(PySequence_GetItem(q.ptr(), n - 1)));
            // Object identity, not equality, shows that the value just appended is the one at the
            // end. The caller must therefore pass the very object it put into the queue.
            if (last.ptr() == appended.ptr()) {
                insert(kit::convert::real(last));
                // In the example above the index briefly holds 1,2,3,4 and evicts 1, the value the
                // bounded queue has already dropped.
                while (order.size() > (size_t) n)
                    evict();
                // The oldest entries must agree as well. If they do not, control falls through to
                // the rebuild, which replaces whatever the insertion and evictions left behind.
                nb::object first = nb::steal(kit::check(PySequence_GetItem(q.ptr(), 0)));
                if (same(kit::convert::real(first), order.front()))
                    return;
            }
        }
        rebuild(q);
    }
    /// The percentile q of the values as numpy.percentile computes it (linear method).
    double percentile(double q) const {
        // A single NaN among the retained latencies makes the percentiles NaN, as numpy does.
        if (nans)
            return std::nan("");
        // At least one value is required, since n - 1 would wrap around for an unsigned zero.
        // update_percentiles ensures it by returning early on an empty queue.
        size_t n = sorted.size();
        // The fractional rank. For 1,2,3,4 and q = 95 it is 3 * 0.95 = 2.85, so i = 2, j = 3 and
        // gamma = 0.85, and the result is 4 - 1 * 0.15 = 3.85.
        double h = (double) (n - 1) * (q / 100.0);
        double lo = std::floor(h);
        // The upper neighbour is capped at the last value, which matters for a single value or for
        // q = 100.
        size_t i = (size_t) lo, j = std::min(i + 1, n - 1);
        double gamma = h - lo;
        double a = sorted.at(i), b = sorted.at(j), diff = b - a;
        // Interpolates from the nearer neighbour. Both forms are equal on paper but round
        // differently, and choosing by gamma is how numpy does it, so the results agree with it
        // more closely.
        return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
    }
};

/// The backend's index object; the caller keeps it alive while it uses the index.
nb::object index_of(nb::handle monitor, nb::handle name) {
    // The table is created on demand, and anything other than a dict under this attribute is
    // replaced. The index is derived from the queues, so losing it costs a rebuild and no data.
    nb::object indexes = kit::optional_attr(monitor, "_latency_index");
    if (!indexes.is_valid() || !PyDict_Check(indexes.ptr())) {
        indexes = nb::dict();
        LUMENOR_SET(monitor, "_latency_index", indexes);
    }
    PyObject *entry = PyDict_GetItemWithError(indexes.ptr(), name.ptr());
    if (!entry && PyErr_Occurred())
        kit::raise_current();
    nb::object e;
    if (entry)
        e = nb::borrow(entry);
    else {
        e = nb::handle(latency_index_type)();
        kit::check(PyDict_SetItem(indexes.ptr(), name.ptr(), e.ptr()));
    }
    // The caller takes a raw LatencyIndex pointer from the returned object, so an entry of another
    // type is replaced by an empty index before it gets there.
    if (!nb::isinstance<LatencyIndex>(e)) {
        e = nb::handle(latency_index_type)();
        kit::check(PyDict_SetItem(indexes.ptr(), name.ptr(), e.ptr()));
    }
    return e;
}

// Brings the three percentiles of a backend in line with its latency queue. appended is the object
// just put at the end of the queue; without it the index is rebuilt from the whole queue.
void update_percentiles(nb::handle self, nb::handle name, nb::handle appended = nb::handle()) {
    nb::object history = LUMENOR_GET(self, "latency_history");
    // The default map creates an empty queue for an unknown name. The length check then returns
    // before the lookup in backend_metrics, which would raise for such a name. With a history size
    // of 0 the queue stays empty and the percentiles keep their defaults.
    nb::object queue = nb::steal(kit::check(PyObject_GetItem(history.ptr(), name.ptr())));
    if (kit::py_len(queue) == 0)
        return;
    // The holder keeps the index alive: the reference below points into that Python object.
    nb::object holder = index_of(self, name);
    LatencyIndex &index = *nb::inst_ptr<LatencyIndex>(holder);
    index.refresh(queue, appended);
    nb::object metrics = nb::steal(
        kit::check(PyObject_GetItem(LUMENOR_GET(self, "backend_metrics").ptr(), name.ptr())));
    // The three values are computed before the first is stored, so the metrics object is not
    // touched until they are all known.
    nb::object p50 = nb::float_(index.percentile(50)), p95 = nb::float_(index.percentile(95)),
               p99 = nb::float_(index.percentile(99));
    LUMENOR_SET(metrics, "p50_execution_time", p50);
    LUMENOR_SET(metrics, "p95_execution_time", p95);
    LUMENOR_SET(metrics, "p99_execution_time", p99);
}

// ---------------------------------------------------------------------------------------------
// Monitor

nb::object queue_factory(nb::handle history_size) {
    return kit::import_cached("functools", "partial")(kit::import_cached("collections", "deque"),
                                                      "maxlen"_a = history_size);
}

// A map that creates a bounded queue when an absent backend is indexed. Code that merely looks
// should use non_inserting, or asking for an unknown backend would leave an empty queue behind.
nb::object auto_map(nb::handle history_size) {
    return kit::import_cached("collections", "defaultdict")(queue_factory(history_size));
}

void monitor_init(nb::handle self, kit::Int<"history_size", 10000> history_size,
                  kit::Bool<"enable_detailed_logging", false> detailed) {
    kit::new_instance_lock(self);
    // Checked here because the queues are made lazily: deque would refuse a negative maxlen only
    // when the first execution is recorded. Zero is allowed and keeps no history, while the
    // aggregates still count.
    if (kit::check(PyObject_RichCompareBool(history_size.object.ptr(), nb::int_(0).ptr(), Py_LT)))
        kit::raise_value_error("history_size must be non-negative, got " +
                               kit::str(history_size.object));
    LUMENOR_SET(self, "history_size", history_size.object);
    LUMENOR_SET(self, "enable_detailed_logging", nb::bool_(detailed.value));
    LUMENOR_SET(self, "backend_metrics", nb::dict());
    LUMENOR_SET(self, "cost_metrics", nb::dict());
    // The two histories are separate maps with the same bound. One holds whole records, the other
    // the bare execution times that the percentiles are taken from.
    LUMENOR_SET(self, "execution_history", auto_map(history_size.object));
    LUMENOR_SET(self, "latency_history", auto_map(history_size.object));
    LUMENOR_SET(self, "start_time", now());
    LUMENOR_SET(self, "total_executions", nb::int_(0));
    LUMENOR_SET(self, "_latency_index", nb::dict());
    kit::logger().info("PerformanceMonitor initialized (history_size={})", history_size.object);
}

/// A circuit size or shot count: an int, never a bool.
nb::object exact_int(nb::handle v, const char *name) {
    // In Python bool is a subclass of int, so True would pass the first test as 1 and has to be
    // excluded by name. Other subclasses of int are accepted.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
        kit::raise_argument_type(name, "int", v);
    return nb::borrow(v);
}

// Looks up a key without creating it and returns None when it is absent. The direct dict lookup
// bypasses __missing__, so a defaultdict gains no entry; mappings that are not dicts are asked
// through get.
nb::object non_inserting(nb::handle map, nb::handle key) {
    if (PyDict_Check(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            kit::raise_current();
        return v ? nb::borrow(v) : nb::none();
    }
    return map.attr("get")(key);
}

// Unlike non_inserting this relies on the lookup creating the entry: the first append for a
// backend brings its bounded queue into being.
nb::object append_to(nb::handle map, nb::handle key, nb::handle value) {
    nb::object queue = nb::steal(kit::check(PyObject_GetItem(map.ptr(), key.ptr())));
    // Holds the result of append so that its reference is released on return.
    nb::object r = nb::steal(
        kit::check(PyObject_CallMethodOneArg(queue.ptr(), LUMENOR_INTERN("append"), value.ptr())));
    return queue;
}

void record_execution(nb::handle self, kit::Str<"backend_name"> name,
                      kit::Any<"circuit_qubits"> qubits, kit::Any<"circuit_gates"> gates,
                      kit::Any<"circuit_depth"> depth, kit::Any<"shots"> shots,
                      kit::Float<"execution_time"> time, kit::Float<"queue_time", 0.0> queue_time,
                      kit::Float<"cost", 0.0> cost, kit::Bool<"success", true> success,
                      kit::Str<"error_message", ""_fs> error,
                      kit::Dict<"metadata", kit::none> metadata) {
    // Held to the end of the call, so the aggregates, costs, histories, percentiles and counter of
    // one execution change together with respect to other methods that take this lock.
    kit::InstanceLock guard(self);
    // The four counts are checked before anything is stored, so a wrong type raises and leaves the
    // monitor unchanged. The return values are not needed here.
    exact_int(qubits.get(), "circuit_qubits");
    exact_int(gates.get(), "circuit_gates");
    exact_int(depth.get(), "circuit_depth");
    exact_int(shots.get(), "shots");
    // Missing or empty metadata becomes a new dict of its own.
    nb::object meta = (!metadata.is_none() && PyDict_GET_SIZE(metadata.object.ptr()) > 0)
                          ? metadata.object
                          : nb::object(nb::dict());
    // Taken once, so the record and its entry in the cost series carry the same time.
    nb::object timestamp = now();
    // One float object serves as the record's time, the latency queue entry and the argument of
    // update_percentiles. The index recognises an append by object identity, so making a second
    // float of equal value would force a full rebuild each time.
    nb::object time_obj = nb::float_(time.value), cost_obj = nb::float_(cost.value);
    // The values stand in the order of ExecField.
    nb::object record =
        execution_metrics.make({name.object, qubits.get(), gates.get(), depth.get(), shots.get(),
                                time_obj, nb::float_(queue_time.value), cost_obj,
                                nb::bool_(success.value), error.object, timestamp, meta});
    nb::object all_metrics = LUMENOR_GET(self, "backend_metrics");
    nb::object metrics = non_inserting(all_metrics, name.object);
    // The first execution of a backend creates its aggregates and its cost record together, and
    // the lookup of the cost record further down depends on that pairing.
    if (metrics.is_none()) {
        metrics = nb::handle(backend_metrics.type())(name.object);
        kit::check(PyObject_SetItem(all_metrics.ptr(), name.object.ptr(), metrics.ptr()));
        nb::object costs = nb::handle(cost_metrics.type())(name.object);
        kit::check(PyObject_SetItem(LUMENOR_GET(self, "cost_metrics").ptr(), name.object.ptr(),
                                    costs.ptr()));
    }
    // The direct call is reserved for exactly this type. A subclass may override update, so other
    // objects go through the method. The cost record below is treated in the same way.
    if (Py_TYPE(metrics.ptr()) == (PyTypeObject *) backend_metrics.type().ptr())
        backend_update(metrics, record);
    else
        metrics.attr("update")(record);
    // Zero, negative and NaN costs make no entry in the cost breakdowns, whereas the backend
    // aggregate above has already taken the cost as given.
    if (cost.value > 0) {
        nb::object costs = nb::steal(kit::check(
            PyObject_GetItem(LUMENOR_GET(self, "cost_metrics").ptr(), name.object.ptr())));
        if (Py_TYPE(costs.ptr()) == (PyTypeObject *) cost_metrics.type().ptr())
            cost_add(costs, cost_obj, qubits.get(), shots.get(), timestamp);
        else
            costs.attr("add_cost")(cost_obj, qubits.get(), shots.get(), timestamp);
    }
    // The appends must come before update_percentiles, which expects the new time to be at the end
    // of the latency queue.
    append_to(LUMENOR_GET(self, "execution_history"), name.object, record);
    append_to(LUMENOR_GET(self, "latency_history"), name.object, time_obj);
    update_percentiles(self, name.object, time_obj);
    // This counter belongs to the monitor as a whole. get_summary does not read it but adds up the
    // counts of the backends.
    LUMENOR_SET(self, "total_executions", LUMENOR_GET(self, "total_executions") + nb::int_(1));
    if (kit::truthy(LUMENOR_GET(self, "enable_detailed_logging")))
        kit::logger().info("[{}] {} - qubits={}, gates={}, shots={}, time={:.3f}s, cost=${:.4f}",
                           name.object, success.value ? "SUCCESS" : "FAILED", qubits.get(),
                           gates.get(), shots.get(), time_obj, cost_obj);
}

nb::object get_execution_history(nb::handle self, kit::Str<"backend_name"> name,
                                 kit::Int<"limit", kit::none> limit) {
    kit::InstanceLock guard(self);
    nb::object queue = non_inserting(LUMENOR_GET(self, "execution_history"), name.object);
    // A new list is made, so the caller may change it without affecting the queue. The queue runs
    // from oldest to newest and the copy is reversed.
    nb::list out = queue.is_none() ? nb::list() : nb::list(queue);
    kit::check(PyList_Reverse(out.ptr()));
    // The limit works like the slice [:limit], except that 0 means no limit, as None does. Of 5
    // records, 2 returns the newest 2, -2 leaves out the oldest 2 and returns 3, and -9 returns an
    // empty list.
    if (!limit.is_none()) {
        int64_t l = limit.clamped(), n = (int64_t) nb::len(out);
        if (l != 0) {
            int64_t keep = l > 0 ? std::min(l, n) : std::max<int64_t>(0, n + l);
            return nb::steal(kit::check(PyList_GetSlice(out.ptr(), 0, keep)));
        }
    }
    return out;
}

nb::object get_summary(nb::handle self, kit::List<"backend_names", kit::none> names) {
    // The lock is also taken when export_to_json or print_summary calls this method while holding
    // it, so it has to admit the same thread again.
    kit::InstanceLock guard(self);
    nb::object all = LUMENOR_GET(self, "backend_metrics");
    // No names, or an empty list, selects the backends known to the monitor. In both cases the
    // loop runs over a new list rather than the live map or the caller's list.
    nb::object chosen = (!names.is_none() && PyList_GET_SIZE(names.object.ptr()) > 0)
                            ? nb::object(nb::list(names.object))
                            : nb::object(nb::list(all));
    nb::object executions = nb::int_(0), successful = nb::int_(0), failed = nb::int_(0),
               shots = nb::int_(0);
    nb::object cost = nb::float_(0.0), time = nb::float_(0.0);
    nb::dict result;
    for (nb::handle name : chosen) {
        // Names without metrics are skipped silently and do not count towards total_backends.
        nb::object m = non_inserting(all, name);
        if (m.is_none())
            continue;
        // The result refers to the monitor's own metrics objects, not to copies, while the sums
        // are separate values fixed at this moment.
        result[name] = m;
        executions = executions + LUMENOR_GET(m, "total_executions");
        successful = successful + LUMENOR_GET(m, "successful_executions");
        failed = failed + LUMENOR_GET(m, "failed_executions");
        cost = cost + LUMENOR_GET(m, "total_cost");
        shots = shots + LUMENOR_GET(m, "total_shots");
        time = time + LUMENOR_GET(m, "total_execution_time");
    }
    // Without executions the rate and the average are 0.0 instead of a division by zero. The
    // average weighs executions, not backends: one run of 4 seconds and three totalling 2 seconds
    // give 6 / 4 = 1.5.
    bool any = compare(executions, nb::int_(0), Py_GT);
    nb::object rate = any ? successful / executions : nb::object(nb::float_(0.0));
    nb::object avg = any ? time / executions : nb::object(nb::float_(0.0));
    // The values stand in the order of the MetricsSummary fields declared in the module body.
    return metrics_summary.make({nb::int_(nb::len(result)), executions, successful, failed, cost,
                                 shots, rate, avg, time, result, LUMENOR_GET(self, "start_time"),
                                 now()});
}

/// Microseconds of a naive datetime.datetime on one time line; false for anything else.
bool naive_key(PyObject *t, int64_t &key) {
    // Subclasses may define their own ordering and aware times compare by their UTC offset, so
    // neither can be reduced to the calendar fields alone.
    if (!PyDateTime_CheckExact(t) || PyDateTime_DATE_GET_TZINFO(t) != Py_None)
        return false;
    int64_t y = PyDateTime_GET_YEAR(t), m = PyDateTime_GET_MONTH(t), d = PyDateTime_GET_DAY(t);
    // Days from civil (proleptic Gregorian).
    y -= m <= 2;
    // Years are counted from March, which puts the leap day at the end, and grouped into eras of
    // 400 years or 146097 days. For 2024-03-01 era is 5, yoe 24, doy 0 and doe 8766, so days is
    // 739251. January and February belong to the previous year. The origin is irrelevant, as keys
    // are just ordered and subtracted.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe;
    // Even for year 9999 the key stays near 3.2e17 microseconds, far inside the range of int64_t.
    key = ((days * 24 + PyDateTime_DATE_GET_HOUR(t)) * 60 + PyDateTime_DATE_GET_MINUTE(t)) * 60 +
          PyDateTime_DATE_GET_SECOND(t);
    key = key * 1000000 + PyDateTime_DATE_GET_MICROSECOND(t);
    return true;
}

// Counts the retained records in windows that begin 60 seconds apart, whatever their width: wider
// windows overlap, narrower ones leave gaps. Records at 0, 30 and 90 seconds with a width of 60
// give 2/60 for the window at 0 and 1/60 for the one at 60; the next start, 120, lies past the
// last record.
nb::object get_throughput(nb::handle self, kit::Str<"backend_name"> name,
                          kit::Int<"window_seconds", 60> window) {
    kit::InstanceLock guard(self);
    nb::object queue = non_inserting(LUMENOR_GET(self, "execution_history"), name.object);
    nb::list out;
    if (queue.is_none())
        return out;
    nb::list records(queue);
    size_t n = nb::len(records);
    if (n == 0)
        return out;
    std::vector<nb::object> stamps;
    std::vector<int64_t> keys;
    // Stays true while the timestamps seen are naive datetimes. After the first other one the keys
    // are incomplete and go unused, and the comparison is left to Python.
    bool fast = true;
    for (nb::handle r : records) {
        nb::object t = LUMENOR_GET(r, "timestamp");
        int64_t k;
        if (fast && naive_key(t.ptr(), k))
            keys.push_back(k);
        else
            fast = false;
        stamps.push_back(t);
    }
    nb::handle timedelta = kit::import_cached("datetime", "timedelta");
    nb::object width = timedelta("seconds"_a = window.object);
    nb::object step = timedelta("seconds"_a = 60);
    // The clamped value drives the integer arithmetic and the sign test, while the divisor is
    // converted from the original object. The divisor is left empty for a width of zero or less,
    // where the division is skipped.
    int64_t window_value = window.clamped();
    nb::object window_float =
        window_value > 0 ? nb::object(nb::float_(kit::convert::real(window.object))) : nb::object();
    // Start and end are the oldest and newest record by arrival, not the smallest and largest
    // timestamp.
    nb::object current = stamps.front(), end = stamps.back();
    std::vector<int64_t> sorted_keys;
    int64_t width_us = 0;
    if (fast) {
        // The binary search needs ascending keys, and arrival order does not guarantee them: a
        // local clock can be set back.
        sorted_keys = keys;
        std::sort(sorted_keys.begin(), sorted_keys.end());
        // The product is formed in 128 bits, as a large width times a million can exceed 64.
        // Limiting it to a quarter of the range keeps start_key + width_us from overflowing.
        width_us = (int64_t) std::clamp<__int128>((__int128) window_value * 1000000, INT64_MIN / 4,
                                                  INT64_MAX / 4);
    }
    kit::SignalCheck signals(1u << 10);  // one window a minute over the whole span: Ctrl-C is heard
    while (!compare(current, end, Py_GT)) {
        signals.step();
        nb::object window_end = current + width;
        Py_ssize_t count = 0;
        if (fast) {
            int64_t start_key;
            // The result need not be checked: current starts as a naive datetime on this path, and
            // adding a timedelta keeps it one.
            naive_key(current.ptr(), start_key);
            int64_t end_key = start_key + width_us;
            // Windows include their start and exclude their end, so the difference of the two
            // lower bounds is the count. A width of zero or less counts nothing.
            if (end_key > start_key)
                count = std::lower_bound(sorted_keys.begin(), sorted_keys.end(), end_key) -
                        std::lower_bound(sorted_keys.begin(), sorted_keys.end(), start_key);
        } else {
            // Applies the same half-open window with Python comparisons. It scans all timestamps
            // for each window, and mixing naive and aware times raises here.
            for (auto &t : stamps)
                if (compare(current, t, Py_LE) && compare(t, window_end, Py_LT))
                    ++count;
        }
        nb::object throughput =
            window_value > 0 ? nb::int_(count) / window_float : nb::object(nb::int_(0));
        out.append(nb::make_tuple(current, throughput));
        current = current + step;
    }
    return out;
}

nb::list running_sums(const std::vector<nb::object> &pairs) {
    nb::list out;
    nb::object running = nb::float_(0.0);
    double sum = 0.0;
    bool plain = true;
    for (auto &p : pairs) {
        nb::object t = p[0], c = p[1];
        // Exact floats are added as C doubles, which matches Python's float addition. From the
        // first cost of another type onwards the sum stays a Python object, so that type's own
        // addition applies.
        if (plain && PyFloat_CheckExact(c.ptr())) {
            sum += PyFloat_AS_DOUBLE(c.ptr());
            running = nb::float_(sum);
        } else {
            if (plain)
                running = nb::float_(sum);
            plain = false;
            running = running + c;
        }
        out.append(nb::make_tuple(t, running));
    }
    return out;
}

// For one backend the costs are accumulated in the order they were booked. Without a name, or with
// an empty one, the series of the backends are merged and sorted by time first, so the running
// total covers them together.
nb::object get_cost_over_time(nb::handle self, kit::Str<"backend_name", kit::none> name) {
    kit::InstanceLock guard(self);
    nb::object all = LUMENOR_GET(self, "cost_metrics");
    std::vector<nb::object> pairs;
    if (!name.is_none() && PyUnicode_GET_LENGTH(name.object.ptr()) > 0) {
        nb::object costs = non_inserting(all, name.object);
        if (costs.is_none())
            return nb::list();
        for (nb::handle p : LUMENOR_GET(costs, "cost_over_time"))
            pairs.push_back(nb::borrow(p));
        return running_sums(pairs);
    }
    for (nb::handle costs : nb::list(all.attr("values")()))
        for (nb::handle p : LUMENOR_GET(costs, "cost_over_time"))
            pairs.push_back(nb::borrow(p));
    // Pairs each key with its index, so the sort moves small integers and leaves the Python tuples
    // where they are.
    std::vector<std::pair<int64_t, size_t>> keyed;
    bool fast = true;
    for (size_t i = 0; i < pairs.size() && fast; ++i) {
        int64_t k;
        nb::object t = pairs[i][0];
        if (naive_key(t.ptr(), k))
            keyed.emplace_back(k, i);
        else
            fast = false;
    }
    if (fast) {
        // The sort must be stable: entries with equal timestamps then keep the order in which they
        // were collected, as in Python's sorted used below.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<nb::object> sorted;
        for (auto &k : keyed)
            sorted.push_back(pairs[k.second]);
        return running_sums(sorted);
    }
    nb::list list;
    for (auto &p : pairs)
        list.append(p);
    // Sorting by the first item alone means equal timestamps do not lead to a comparison of costs.
    nb::object sorted = kit::import_cached("builtins", "sorted")(
        list, "key"_a = kit::import_cached("operator", "itemgetter")(0));
    std::vector<nb::object> ordered;
    for (nb::handle p : sorted)
        ordered.push_back(nb::borrow(p));
    return running_sums(ordered);
}

void reset(nb::handle self, kit::Str<"backend_name", kit::none> name) {
    kit::InstanceLock guard(self);
    // The latency index is dropped together with the queues, because it holds a reference to the
    // queue it mirrors and would keep it in memory.
    const char *maps[] = {"backend_metrics", "cost_metrics", "execution_history", "latency_history",
                          "_latency_index"};
    if (!name.is_none() && PyUnicode_GET_LENGTH(name.object.ptr()) > 0) {
        for (const char *m : maps) {
            nb::object map = kit::optional_attr(self, m);
            if (!map.is_valid())
                continue;
            // A membership test does not create entries in a defaultdict, so resetting an unknown
            // backend changes nothing. Resetting a single backend also leaves start_time and the
            // monitor's total_executions as they were.
            if (kit::check(PySequence_Contains(map.ptr(), name.object.ptr())))
                kit::check(PyObject_DelItem(map.ptr(), name.object.ptr()));
        }
        kit::logger().info("Reset metrics for backend: {}", name.object);
        return;
    }
    for (const char *m : maps) {
        nb::object map = kit::optional_attr(self, m);
        if (!map.is_valid())
            continue;
        // The maps are emptied rather than replaced, so the two histories keep the factory that
        // carries the queue limit.
        map.attr("clear")();
    }
    LUMENOR_SET(self, "start_time", now());
    LUMENOR_SET(self, "total_executions", nb::int_(0));
    kit::logger().info("Reset all metrics");
}

void export_to_json(nb::handle self, kit::Str<"filepath"> filepath,
                    kit::Bool<"include_history", false> history) {
    kit::InstanceLock guard(self);
    // Called as a Python method, so an override in a subclass takes effect. The lock is already
    // held, and the inner call takes it again.
    nb::object summary = self.attr("get_summary")();
    nb::object data = summary.attr("to_dict")();
    if (history.value) {
        nb::dict by_backend;
        nb::object items = nb::steal(kit::check(
            PyObject_CallMethod(LUMENOR_GET(self, "execution_history").ptr(), "items", nullptr)));
        // The records are listed from oldest to newest, the queue's own order and the reverse of
        // get_execution_history.
        for (nb::handle item : items) {
            nb::list records;
            for (nb::handle r : item[1])
                records.append(Py_TYPE(r.ptr()) == (PyTypeObject *) execution_metrics.type().ptr()
                                   ? execution_to_dict(r)
                                   : r.attr("to_dict")());
            by_backend[item[0]] = records;
        }
        data["history"] = by_backend;
    }
    // Serialised first, written beside the target and moved over it: a failure leaves any
    // previous export whole.
    nb::object text = kit::import_cached("json", "dumps")(data, "indent"_a = 2);
    nb::handle os = kit::import_cached("os");
    nb::object path = os.attr("fspath")(filepath.object);
    // The temporary file goes into the target's own folder, so the final replace is a rename
    // within one directory and not a copy across file systems.
    nb::object folder = os.attr("path").attr("dirname")(path);
    nb::object base = os.attr("path").attr("basename")(path);
    // Eight random bytes give 16 hexadecimal digits, so out/metrics.json is first written as
    // out/.metrics.json. followed by the digits and .tmp.
    nb::object token = kit::import_cached("secrets", "token_hex")(8);
    nb::object tmp_name = nb::str(".{}.{}.tmp").attr("format")(base, token);
    nb::object tmp = os.attr("path").attr("join")(folder, tmp_name);
    // O_EXCL makes the open fail if the name already exists, so no existing file or link is
    // written through.
    nb::object flags =
        nb::int_(kit::convert::int64(os.attr("O_WRONLY")) |
                 kit::convert::int64(os.attr("O_CREAT")) | kit::convert::int64(os.attr("O_EXCL")));
    nb::object fd;
    try {
        fd = os.attr("open")(tmp, flags, 0666);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        // Reported against the export's own path.
        nb::object err = nb::borrow(e.value());
        // Rebuilt with the same exception type, number and message, but with the path the caller
        // asked for instead of the temporary name.
        nb::object raised = nb::handle((PyObject *) Py_TYPE(err.ptr()))(
            LUMENOR_GET(err, "errno"), LUMENOR_GET(err, "strerror"), path);
        PyErr_SetObject((PyObject *) Py_TYPE(raised.ptr()), raised.ptr());
        kit::raise_current();
    }
    try {
        // ASCII is enough because json.dumps escapes other characters by default. From here the
        // file object owns the descriptor and closes it.
        nb::object file = os.attr("fdopen")(fd, "w", "encoding"_a = "ascii");
        try {
            file.attr("write")(text);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        // Closing flushes the buffer. It has to succeed before the replace, so that a write error
        // such as a full disk shows while the old export is still in place.
        file.attr("close")();
        // Replacing the target would also replace its permissions, so those of an existing file
        // are put on the temporary one first. If there is no target, the error from stat is
        // cleared and the mode from creation stands.
        nb::object existing = nb::steal(PyObject_CallMethod(os.ptr(), "stat", "O", path.ptr()));
        if (existing.is_valid())
            os.attr("chmod")(
                tmp, kit::import_cached("stat", "S_IMODE")(LUMENOR_GET(existing, "st_mode")));
        else
            PyErr_Clear();
        os.attr("replace")(tmp, path);
    } catch (...) {
        // A Python error in flight as nb::python_error holds its exception itself; only one set
        // by the C API waits in the error indicator.
        PyObject *exc = kit::fetch_exception();
        // Removing the temporary file is a best effort: its own failure is cleared so that the
        // original error is the one to reach the caller.
        nb::object removed = nb::steal(PyObject_CallMethod(os.ptr(), "unlink", "O", tmp.ptr()));
        if (!removed.is_valid())
            PyErr_Clear();
        if (exc)
            kit::restore_exception(exc);
        throw;
    }
    kit::logger().info("Metrics exported to {}", filepath.object);
}

void print_summary(nb::handle self, kit::List<"backend_names", kit::none> names) {
    kit::InstanceLock guard(self);
    // Passes the names on unchanged, None included, so the selection rules of get_summary apply
    // here too.
    nb::object summary = self.attr("get_summary")(names.object);
    std::string rule_eq(80, '='), rule_dash(80, '-');
    auto f = [&](const char *spec, nb::handle v) { return kit::format(spec, v); };
    auto g = [&](const char *name) {
        return nb::steal(kit::check(PyObject_GetAttrString(summary.ptr(), name)));
    };
    // The report is built completely before anything is written, so a value that cannot be
    // formatted raises without leaving half a report on the output.
    std::string text = "\n" + rule_eq + "\nPERFORMANCE SUMMARY\n" + rule_eq + "\n";
    text += kit::format("Time Period: {} to {}", g("start_time"), g("end_time")) + "\n";
    text += f("Total Backends: {}", g("total_backends")) + "\n";
    text += f("Total Executions: {}", g("total_executions")) + "\n";
    text += f("  Successful: {}", g("total_successful")) + "\n";
    text += f("  Failed: {}", g("total_failed")) + "\n";
    // The percent format multiplies by 100 itself: a rate of 0.975 prints as 97.50%.
    text += f("Success Rate: {:.2%}", g("overall_success_rate")) + "\n";
    text += f("Total Cost: ${:.4f}", g("total_cost")) + "\n";
    text += f("Total Shots: {:,}", g("total_shots")) + "\n";
    text += f("Avg Execution Time: {:.3f}s", g("avg_execution_time")) + "\n";
    text += f("Total Execution Time: {:.2f}s", g("total_execution_time")) + "\n";
    text += "\n" + rule_dash + "\nPER-BACKEND METRICS\n" + rule_dash + "\n";
    nb::object items =
        nb::steal(kit::check(PyObject_CallMethod(g("backends").ptr(), "items", nullptr)));
    for (nb::handle item : items) {
        nb::object m = item[1];
        auto b = [&](const char *name) {
            return nb::steal(kit::check(PyObject_GetAttrString(m.ptr(), name)));
        };
        text += "\n" + f("{}:", item[0]) + "\n";
        text += f("  Executions: {}", b("total_executions")) + "\n";
        text += f("  Success Rate: {:.2%}", b("success_rate")) + "\n";
        text += f("  Throughput: {:.2f} exec/s", b("throughput")) + "\n";
        text += f("  Avg Execution Time: {:.3f}s", b("avg_execution_time")) + "\n";
        text += kit::format("  P50/P95/P99: {:.3f}s / {:.3f}s / {:.3f}s", b("p50_execution_time"),
                            b("p95_execution_time"), b("p99_execution_time")) +
                "\n";
        text += f("  Total Cost: ${:.4f}", b("total_cost")) + "\n";
        text += f("  Avg Cost: ${:.6f}", b("avg_cost_per_execution")) + "\n";
    }
    text += "\n" + rule_eq + "\n\n";
    // sys.stdout is looked up on each call, so a redirection made after import is respected.
    nb::object out = kit::import_cached("sys").attr("stdout");
    out.attr("write")(nb::str(text.c_str(), text.size()));
}

// Goes through the Python constructor, so monitor_init applies its check of history_size here as
// well.
nb::object create_hollin(kit::Int<"history_size", 10000> history_size,
                         kit::Bool<"enable_detailed_logging", false> d) {
    return monitor_type("history_size"_a = history_size.object,
                        "enable_detailed_logging"_a = nb::bool_(d.value));
}

}  // namespace lumenor::monitoring

using namespace lumenor::monitoring;

LUMENOR_MODULE(m) {
    m.doc() = "Backend performance monitoring: execution records, aggregates, percentiles, costs "
              "and reports.";
    // Loads the C API table of datetime, which the type check and field macros in naive_key depend
    // on. The macro reports failure by leaving the pointer null, hence the test after it.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        kit::raise_current();
    kit::logger();

    nb::handle any = kit::import_cached("typing", "Any");
    nb::handle optional = kit::import_cached("typing", "Optional");
    nb::handle str_t = kit::import_cached("builtins", "str"),
               int_t = kit::import_cached("builtins", "int"),
               float_t = kit::import_cached("builtins", "float"),
               bool_t = kit::import_cached("builtins", "bool");
    nb::handle datetime_t = kit::import_cached("datetime", "datetime");
    nb::object dict_t = kit::import_cached("typing", "Dict")[nb::make_tuple(str_t, any)];
    // One object can serve as the default of many records because floats and ints are immutable.
    // Mutable defaults such as the metadata go through a factory or a new container instead.
    nb::object zero = nb::float_(0.0), izero = nb::int_(0);

    // The order of the fields defines the positions in ExecField. The timestamp default is a
    // factory, so it is taken when a record is made, not at import.
    execution_metrics =
        kit::RecordBuilder(m, "ExecutionMetrics")
            .doc("Metrics for a single execution.")
            .field("backend_name", kit::Kind::any, kit::Default::required, nb::handle(), str_t)
            .field("circuit_qubits", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("circuit_gates", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("circuit_depth", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("shots", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("execution_time", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field_default("queue_time", kit::Kind::any, zero, float_t)
            .field_default("cost", kit::Kind::any, zero, float_t)
            .field_default("success", kit::Kind::any, nb::bool_(true), bool_t)
            .field_default("error_message", kit::Kind::any, nb::str(""), str_t)
            .field("timestamp", kit::Kind::any, kit::Default::factory,
                   kit::import_cached("datetime", "datetime").attr("now"), datetime_t)
            .field("metadata", kit::Kind::any, kit::Default::new_dict, nb::handle(), dict_t)
            .def(
                "to_dict", [](nb::handle self) { return execution_to_dict(self); }, kit::plain,
                "The record as a dictionary, the timestamp as ISO 8601 text.")
            .finish();

    // Starting value of the minimum: a first finite time is below it, so no special case is needed
    // for the first record.
    nb::object inf = nb::float_(INFINITY);
    nb::object opt_dt = optional[datetime_t];
    // The order of the fields defines the positions in BackendField. A backend with no executions
    // reports a success rate of 1.0, whereas get_summary reports 0.0 when it finds none.
    backend_metrics =
        kit::RecordBuilder(m, "BackendMetrics")
            .doc("Aggregated metrics for a backend.")
            .field("backend_name", kit::Kind::any, kit::Default::required, nb::handle(), str_t)
            .field_default("total_executions", kit::Kind::any, izero, int_t)
            .field_default("successful_executions", kit::Kind::any, izero, int_t)
            .field_default("failed_executions", kit::Kind::any, izero, int_t)
            .field_default("total_shots", kit::Kind::any, izero, int_t)
            .field_default("total_cost", kit::Kind::any, zero, float_t)
            .field_default("total_execution_time", kit::Kind::any, zero, float_t)
            .field_default("total_queue_time", kit::Kind::any, zero, float_t)
            .field_default("avg_execution_time", kit::Kind::any, zero, float_t)
            .field_default("avg_queue_time", kit::Kind::any, zero, float_t)
            .field_default("avg_cost_per_execution", kit::Kind::any, zero, float_t)
            .field_default("min_execution_time", kit::Kind::any, inf, float_t)
            .field_default("max_execution_time", kit::Kind::any, zero, float_t)
            .field_default("p50_execution_time", kit::Kind::any, zero, float_t)
            .field_default("p95_execution_time", kit::Kind::any, zero, float_t)
            .field_default("p99_execution_time", kit::Kind::any, zero, float_t)
            .field_default("success_rate", kit::Kind::any, nb::float_(1.0), float_t)
            .field_default("throughput", kit::Kind::any, zero, float_t)
            .field("first_execution", kit::Kind::any, kit::Default::none, nb::handle(), opt_dt)
            .field("last_execution", kit::Kind::any, kit::Default::none, nb::handle(), opt_dt)
            .def(
                "update",
                [](nb::handle self, kit::Any<"metric"> metric) {
                    // The same function that record_execution calls directly, so both ways give
                    // the same aggregates. No lock is taken at this level.
                    backend_update(self, metric.get());
                },
                kit::plain, "Folds one ExecutionMetrics into the aggregates.")
            .finish();

    // Calling the partial yields a new defaultdict(float), so the two breakdowns of a cost record,
    // and different records, do not share a map.
    nb::object float_map = kit::import_cached("functools", "partial")(
        kit::import_cached("collections", "defaultdict"), float_t);
    // The order of the fields defines the positions in CostField.
    cost_metrics =
        kit::RecordBuilder(m, "CostMetrics")
            .doc("Cost tracking metrics.")
            .field("backend_name", kit::Kind::any, kit::Default::required, nb::handle(), str_t)
            .field_default("total_cost", kit::Kind::any, zero, float_t)
            .field("cost_by_circuit_size", kit::Kind::any, kit::Default::factory, float_map,
                   kit::import_cached("typing", "Dict")[nb::make_tuple(int_t, float_t)])
            .field("cost_by_shots", kit::Kind::any, kit::Default::factory, float_map,
                   kit::import_cached("typing", "Dict")[nb::make_tuple(int_t, float_t)])
            .field("cost_over_time", kit::Kind::any, kit::Default::new_list, nb::handle(),
                   kit::import_cached("typing", "List")[kit::import_cached(
                       "typing", "Tuple")[nb::make_tuple(datetime_t, float_t)]])
            .def(
                "add_cost",
                [](nb::handle self, kit::Float<"cost"> cost, kit::Any<"qubits"> qubits,
                   kit::Any<"shots"> shots, kit::Any<"timestamp"> timestamp) {
                    // The cost becomes an exact Python float before it is stored, which keeps
                    // running_sums on its path of plain doubles.
                    cost_add(self, nb::float_(cost.value), qubits.get(), shots.get(),
                             timestamp.get());
                },
                kit::plain, "Adds one cost to the total, both breakdowns and the series.")
            .finish();

    // Has to follow the assignment of backend_metrics, whose type appears in the annotation of the
    // backends field. The order of the fields must match the list passed to make in get_summary.
    metrics_summary =
        kit::RecordBuilder(m, "MetricsSummary")
            .doc("Summary of all metrics.")
            .field("total_backends", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("total_executions", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("total_successful", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("total_failed", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("total_cost", kit::Kind::any, kit::Default::required, nb::handle(), float_t)
            .field("total_shots", kit::Kind::any, kit::Default::required, nb::handle(), int_t)
            .field("overall_success_rate", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .field("avg_execution_time", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .field("total_execution_time", kit::Kind::any, kit::Default::required, nb::handle(),
                   float_t)
            .field("backends", kit::Kind::any, kit::Default::required, nb::handle(),
                   kit::import_cached(
                       "typing", "Dict")[nb::make_tuple(str_t, nb::handle(backend_metrics.type()))])
            .field("start_time", kit::Kind::any, kit::Default::required, nb::handle(), datetime_t)
            .field("end_time", kit::Kind::any, kit::Default::required, nb::handle(), datetime_t)
            .def(
                "to_dict", [](nb::handle self) { return summary_to_dict(self); }, kit::plain,
                "The summary as a dictionary, per-backend aggregates under \"backends\" last.")
            .finish();

    // Registered as a Python type so that index_of can create indexes as Python objects and keep
    // them in a dict on the monitor.
    latency_index_type = nb::class_<LatencyIndex>(m, "_LatencyIndex").def(nb::init<>()).release();

    monitor_type =
        kit::ClassBuilder(m, "PerformanceMonitor")
            .doc(
                "Collects execution metrics per backend and answers summaries, series and reports.")
            .def("__init__", &monitor_init)
            .def("record_execution", &record_execution, kit::plain,
                 "Records one finished execution.")
            .def(
                "_update_percentiles",
                [](nb::handle self, kit::Str<"backend_name"> name) {
                    // update_percentiles takes no lock itself, because record_execution calls it
                    // with the lock held; this entry point therefore takes it. As no appended
                    // value is given, the index is rebuilt from the queue.
                    kit::InstanceLock guard(self);
                    update_percentiles(self, name.object);
                },
                kit::plain, "Refreshes the backend's latency percentiles.")
            .def(
                "get_backend_metrics",
                [](nb::handle self, kit::Str<"backend_name"> name) {
                    // Returns the monitor's own object, not a copy, so later executions show up in
                    // it. An unknown backend gives None and creates no entry.
                    return non_inserting(LUMENOR_GET(self, "backend_metrics"), name.object);
                },
                kit::plain, "The backend's aggregates, or None.")
            .def(
                "get_cost_metrics",
                [](nb::handle self, kit::Str<"backend_name"> name) {
                    return non_inserting(LUMENOR_GET(self, "cost_metrics"), name.object);
                },
                kit::plain, "The backend's cost breakdown, or None.")
            .def("get_execution_history", &get_execution_history, kit::plain,
                 "The backend's records, newest first.")
            .def("get_summary", &get_summary, kit::plain,
                 "A MetricsSummary over all or the named backends.")
            .def("get_throughput_over_time", &get_throughput, kit::plain,
                 "(window start, executions per second) pairs, windows stepped 60 s apart.")
            .def("get_cost_over_time", &get_cost_over_time, kit::plain,
                 "(timestamp, cumulative cost) pairs.")
            .def("reset", &reset, kit::plain, "Forgets one backend, or everything.")
            .def("export_to_json", &export_to_json, kit::plain,
                 "Writes the summary (and the history) as JSON.")
            .def("print_summary", &print_summary, kit::plain,
                 "Prints the performance report to standard output.")
            .finish()
            .release();

    kit::def(m, "create_hollin", &create_hollin, kit::plain,
             "A PerformanceMonitor with the given settings.");
}
