// Named metric histories with statistics, a tracker that keeps them (cached statistics, a
// length limit, an export form), and an analyzer of trends, overfitting and convergence.
#include "lumenor/kit/kit.hpp"
#include "lumenor/core/reductions.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
namespace red = lumenor::core::reductions;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml::orbelin {

// These handles stay empty until the module body at the end of the file fills them. The history
// functions reach fields through metric_history, and the tracker creates histories with it, so
// none of them can run before that setup. Data enters through add_one or import_from_dict, is kept
// in histories under the metric's name, and leaves through get_statistics, get_all_values or
// export_to_dict. The analyzer stores no numbers of its own and asks a tracker's Python methods on
// each call.
kit::Record metric_entry;
kit::Record metric_history;
nb::handle tracker_type;

// These numbers index the record's fields in metric_history.get and field_name, so their order
// must match the order of the field calls that build MetricHistory. Inserting a field in one place
// alone would make H_STEPS read a different list.
enum HistoryField { H_NAME, H_VALUES, H_STEPS, H_TIMESTAMPS };

// ---------------------------------------------------------------------------------------------
// Sequences: the history's lists are public and may be replaced by any sequence.

nb::object item(nb::handle seq, Py_ssize_t i) {
    // The fast path is for exact lists within bounds. A list subclass, another sequence, a
    // negative index or one past the end goes to PySequence_GetItem, which honours an overridden
    // __getitem__, counts negatives from the end and raises IndexError when out of range.
    if (PyList_CheckExact(seq.ptr()) && i >= 0 && i < PyList_GET_SIZE(seq.ptr()))
        return nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
    return nb::steal(kit::check(PySequence_GetItem(seq.ptr(), i)));
}

void append(nb::handle seq, nb::handle value) {
    // PyList_Append on a subclass would bypass an append method it overrides, so anything but an
    // exact list is asked through its own method.
    if (PyList_CheckExact(seq.ptr()))
        kit::check(PyList_Append(seq.ptr(), value.ptr()));
    else
        nb::object r = nb::steal(kit::check(
            PyObject_CallMethodOneArg(seq.ptr(), LUMENOR_INTERN("append"), value.ptr())));
}

/// A new list with the elements of `seq`.
nb::object copy_list(nb::handle seq) {
    // Slicing an exact list copies the references in one step. PySequence_List then serves
    // whatever else can be iterated, so the result is a real list whatever the history holds.
    if (PyList_CheckExact(seq.ptr()))
        return nb::steal(kit::check(PyList_GetSlice(seq.ptr(), 0, PyList_GET_SIZE(seq.ptr()))));
    return nb::steal(kit::check(PySequence_List(seq.ptr())));
}

/// A new list with the last `keep` elements of `seq`.
nb::object last_elements(nb::handle seq, Py_ssize_t keep) {
    Py_ssize_t n = kit::py_len(seq);
    // With 12 elements and keep 5 the slice starts at 7. With 3 elements and keep 5 it starts at 0
    // and the whole sequence is copied.
    Py_ssize_t from = n > keep ? n - keep : 0;
    if (PyList_CheckExact(seq.ptr()))
        return nb::steal(kit::check(PyList_GetSlice(seq.ptr(), from, n)));
    // A slice has whatever type the sequence gives it, a tuple for a tuple, so a second step turns
    // it into a list that can be appended to.
    nb::object part = nb::steal(kit::check(PySequence_GetSlice(seq.ptr(), from, n)));
    return nb::steal(kit::check(PySequence_List(part.ptr())));
}

/// The values of a sequence as doubles (a TypeError for an element that is not a number).
std::vector<double> doubles(nb::handle seq) {
    std::vector<double> out;
    if (PyList_CheckExact(seq.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
        out.reserve((size_t) n);
        // The size is read again on each round because converting an element may run its
        // __float__, which can shrink the list. The element is held by its own reference for the
        // same reason. The earlier size serves just as a capacity estimate.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
            nb::object v = nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
            out.push_back(kit::convert::real(v));
        }
        return out;
    }
    nb::object it = nb::steal(kit::check(PyObject_GetIter(seq.ptr())));
    while (PyObject *v = PyIter_Next(it.ptr())) {
        // Ownership is taken before the conversion, so the element is released even if the
        // conversion throws.
        nb::object keep = nb::steal(v);
        out.push_back(kit::convert::real(v));
    }
    // PyIter_Next returns null both at the end and on an error, so the pending exception is what
    // tells a finished iteration from a failed one.
    if (PyErr_Occurred())
        kit::raise_current();
    return out;
}

// An exact float is handed back as the same object. Ints, float subclasses and other numeric
// objects become a new plain float, so what add stores has one uniform type.
nb::object float_of(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr()))
        return nb::borrow(v);
    return nb::float_(kit::convert::real(v));
}

// ---------------------------------------------------------------------------------------------
// MetricHistory

bool is_history(nb::handle h) {
    // The comparison is for the exact type. An instance of a subclass counts as foreign here, so
    // callers use its attributes and methods, and its overrides take effect, instead of reading
    // the fields by index.
    return Py_TYPE(h.ptr()) == (PyTypeObject *) metric_history.type().ptr();
}

nb::object field(nb::handle h, size_t i) { return metric_history.get(h, i); }

// The write goes through ordinary attribute assignment under the field's name, unlike field, which
// reads by index.
void set_field(nb::handle h, size_t i, nb::handle v) {
    kit::check(PyObject_SetAttr(h.ptr(), metric_history.field_name(i), v.ptr()));
}

/// Appends one entry: `value` already a float, `step` an int, `timestamp` a float.
void history_append(nb::handle h, nb::handle value, nb::handle step, nb::handle timestamp) {
    append(field(h, H_VALUES), value);
    append(field(h, H_STEPS), step);
    append(field(h, H_TIMESTAMPS), timestamp);
}

nb::object history_latest(nb::handle h) {
    nb::object values = field(h, H_VALUES);
    Py_ssize_t n = kit::py_len(values);
    if (n == 0)
        return nb::none();
    return float_of(item(values, n - 1));
}

/// The statistics dictionary of a sequence of values: count, mean, std, min, max, median,
/// latest; empty without values.
nb::object statistics_of(nb::handle values) {
    // This is the full pass, used by a history's own get_statistics and by the tracker when it
    // cannot use a mirror. It converts the whole sequence on each call.
    std::vector<double> x = doubles(values);
    nb::dict out;
    if (x.empty())
        return out;
    double mean = red::mean(x);
    out["count"] = nb::int_((Py_ssize_t) x.size());
    out["mean"] = nb::float_(mean);
    out["std"] = nb::float_(std::sqrt(red::variance(x)));
    out["min"] = nb::float_(red::min(x));
    out["max"] = nb::float_(red::max(x));
    out["median"] = nb::float_(red::median(x));
    // The latest value is read from the sequence itself rather than from the doubles, so an exact
    // float comes back as the stored object.
    out["latest"] = float_of(item(values, kit::py_len(values) - 1));
    return out;
}

nb::object history_add_method(nb::handle self, kit::Any<"value"> value,
                              kit::Int<"step", kit::none> step,
                              kit::Float<"timestamp", kit::none> timestamp) {
    // Converting first means that a value that is no number raises while the three lists are still
    // untouched.
    nb::object v = float_of(value.get());
    nb::object s =
        step.is_none() ? nb::object(nb::int_(kit::py_len(field(self, H_VALUES)))) : step.object;
    nb::object t = nb::float_(timestamp.is_none() ? kit::wall_clock() : timestamp.value);
    // The default step is the new entry's position: the length before the append.
    history_append(self, v, s, t);
    return nb::none();
}

nb::object history_at_step(nb::handle self, kit::Int<"step"> step) {
    nb::object steps = field(self, H_STEPS);
    Py_ssize_t n = kit::py_len(steps);
    // The scan runs from the oldest entry, so with duplicate steps the first match wins. Steps are
    // compared as Python objects, which keeps integers beyond 64 bits exact.
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = item(steps, i);
        if (kit::check(PyObject_RichCompareBool(s.ptr(), step.object.ptr(), Py_EQ)))
            return float_of(item(field(self, H_VALUES), i));
    }
    return nb::none();
}

nb::object history_range(nb::handle self, kit::Int<"start_step"> start, kit::Int<"end_step"> end) {
    nb::object steps = field(self, H_STEPS), values = field(self, H_VALUES);
    // The lists can be replaced from outside and may differ in length, so the shorter one bounds
    // the loop.
    Py_ssize_t n = std::min(kit::py_len(steps), kit::py_len(values));
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object s = item(steps, i);
        // Both ends are inclusive and the steps need not be sorted, which is why the scan does not
        // stop early. For steps 0, 5, 5, 9 and the range 5 to 9 the result is three pairs in
        // stored order.
        if (kit::check(PyObject_RichCompareBool(start.object.ptr(), s.ptr(), Py_LE)) &&
            kit::check(PyObject_RichCompareBool(s.ptr(), end.object.ptr(), Py_LE)))
            out.append(nb::make_tuple(s, item(values, i)));
    }
    return out;
}

// New lists are assigned instead of emptying the old ones, so a list someone obtained earlier
// keeps its contents. The new list object also fails the identity test in StatsMirror::sync, which
// forces a rebuild there.
void history_clear(nb::handle self) {
    set_field(self, H_VALUES, nb::list());
    set_field(self, H_STEPS, nb::list());
    set_field(self, H_TIMESTAMPS, nb::list());
}

// ---------------------------------------------------------------------------------------------
// Statistics of a growing history without a full pass per request: the tracker mirrors each
// value list (its elements, their doubles in order and the sorted doubles), checks on every
// request that the list still begins with the mirrored elements (the very same objects, held
// by the mirror), and folds in only the values appended since. Anything else rebuilds it.

struct StatsMirror {
    // The mirrored list is recognised by its address. Holding a reference keeps it alive, so a
    // different list cannot turn up at the same address. After a completed sync, items and values
    // have equal length, and sorted.size() + nans equals that length.
    nb::object list;
    std::vector<PyObject *> items;  ///< strong references, in list order
    std::vector<double> values;     ///< their doubles, in list order
    std::vector<double> sorted;     ///< the doubles that are not NaN, ascending
    size_t nans = 0;

    StatsMirror() = default;
    // The items are raw pointers that each own one reference. A member-wise copy would release
    // them twice, so copying is ruled out.
    StatsMirror(const StatsMirror &) = delete;
    StatsMirror &operator=(const StatsMirror &) = delete;
    ~StatsMirror() { release(); }

    /// Set while the mirror is being brought up to date: dropping or converting elements can
    /// run Python code (finalizers, __float__) that asks for the same statistics again, and
    /// such a request is answered without the mirror.
    bool busy = false;

    void release() {
        // Emptied first, the references dropped after: a finalizer sees a consistent mirror.
        std::vector<PyObject *> dropped;
        // The swap leaves items empty before a reference is dropped. The list is moved to a local
        // too, so it outlives the loop below.
        dropped.swap(items);
        nb::object old = std::move(list);
        values.clear();
        sorted.clear();
        nans = 0;
        for (PyObject *p : dropped)
            Py_DECREF(p);
    }

    /// Brings the mirror up to the list `seq` (an exact list).
    void sync(nb::handle seq) {
        PyObject *l = seq.ptr();
        size_t n = (size_t) PyList_GET_SIZE(l);
        // The test compares object addresses, not numbers, so it needs no conversion. If 1000
        // elements are mirrored and the list now has 1003, 1000 pointers are compared and 3 values
        // converted. A removed, replaced or reordered element, or another list object, fails it
        // and starts from nothing. The empty check keeps memcmp away from a null pointer.
        bool prefix = list.ptr() == l && n >= items.size() &&
                      (items.empty() || std::memcmp(items.data(), PySequence_Fast_ITEMS(l),
                                                    items.size() * sizeof(PyObject *)) == 0);
        if (!prefix) {
            release();
            list = nb::borrow(seq);
        }
        // After a rebuild this is 0. Otherwise the prefix test has shown that n is at least this
        // large, so the unsigned subtraction below cannot wrap.
        size_t from = items.size();
        std::vector<PyObject *> fresh;
        fresh.reserve(n - from);
        // References to the new elements are taken before one of them is converted, since
        // __float__ may change the list. The current size is checked again because release, just
        // above, can run finalizers that shorten it after n was read.
        for (size_t i = from; i < n && i < (size_t) PyList_GET_SIZE(l); ++i)
            fresh.push_back(Py_NewRef(PyList_GET_ITEM(l, (Py_ssize_t) i)));
        std::vector<double> converted;
        converted.reserve(fresh.size());
        // Conversion is finished before the members change. If one element is refused, the
        // references just taken are given back and the mirror still describes the earlier prefix,
        // which the next request can extend.
        try {
            for (PyObject *o : fresh)
                converted.push_back(kit::convert::real(o));
        } catch (...) {
            for (PyObject *o : fresh)
                Py_DECREF(o);
            throw;
        }
        // The references held by fresh pass to items here without a further increment, and release
        // gives them back later.
        items.insert(items.end(), fresh.begin(), fresh.end());
        values.insert(values.end(), converted.begin(), converted.end());
        // This marks where the old ascending run ends and the new values begin. NaN has no place
        // in an ordering and would break the sort's requirements, so it is just counted.
        size_t mid = sorted.size();
        for (double d : converted) {
            if (std::isnan(d))
                ++nans;
            else
                sorted.push_back(d);
        }
        // The new tail is sorted alone and then merged into the old run, which avoids sorting the
        // whole history again. With 1, 3, 8 stored and 5, 2 arriving, the tail becomes 2, 5 and
        // the merge gives 1, 2, 3, 5, 8.
        std::sort(sorted.begin() + (std::ptrdiff_t) mid, sorted.end());
        std::inplace_merge(sorted.begin(), sorted.begin() + (std::ptrdiff_t) mid, sorted.end());
    }

    nb::object statistics() const {
        nb::dict out;
        if (values.empty())
            return out;
        const double nan = std::nan("");
        // One NaN in the history makes the minimum, maximum and median NaN. Without one, sorted
        // holds as many values as the history, which is not empty here, so front and back are
        // valid.
        double lo = nans ? nan : sorted.front(), hi = nans ? nan : sorted.back(), median = nan;
        if (!nans) {
            size_t h = sorted.size() / 2;
            // For 1, 2, 3, 5, 8 the index h is 2 and the median is 3. For 1, 2, 5, 8 h is also 2
            // and the median is (2 + 5) / 2 = 3.5.
            median = sorted.size() % 2 ? sorted[h] : (sorted[h - 1] + sorted[h]) / 2.0;
        }
        out["count"] = nb::int_(values.size());
        // Mean and variance still run over the doubles. They use list order, the same input
        // statistics_of passes to these functions, so both routes agree to the last bit. This is
        // why values is kept beside sorted.
        out["mean"] = nb::float_(red::mean(values));
        out["std"] = nb::float_(std::sqrt(red::variance(values)));
        out["min"] = nb::float_(lo);
        out["max"] = nb::float_(hi);
        out["median"] = nb::float_(median);
        nb::object last = nb::borrow(items.back());  // held: converting it may run Python code
        out["latest"] = float_of(last);
        return out;
    }
};

// Calling this type creates the Python object that wraps an empty StatsMirror. The tracker keeps
// such objects in _stats_index under the metric's name.
nb::handle mirror_type;

// ---------------------------------------------------------------------------------------------
// MetricsTracker

/// mapping.get(key): a new reference or None, never inserting.
nb::object lookup(nb::handle map, nb::handle key) {
    // PyDict_GetItemWithError returns null without an exception for a missing key, and null with
    // one when hashing or comparing fails. A None result can mean a missing key or a stored None,
    // so callers that must tell them apart also ask contains.
    if (PyDict_CheckExact(map.ptr())) {
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            kit::raise_current();
        return v ? nb::borrow(v) : nb::none();
    }
    return map.attr("get")(key);
}

bool contains(nb::handle map, nb::handle key) {
    return kit::check(PySequence_Contains(map.ptr(), key.ptr())) == 1;
}

void store(nb::handle map, nb::handle key, nb::handle value) {
    if (PyDict_CheckExact(map.ptr()))
        kit::check(PyDict_SetItem(map.ptr(), key.ptr(), value.ptr()));
    else
        kit::check(PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()));
}

/// The history of a tracked name, or None.
nb::object history_of(nb::handle self, nb::handle name) {
    return lookup(LUMENOR_GET(self, "histories"), name);
}

nb::object values_of(nb::handle h) {
    return is_history(h) ? field(h, H_VALUES) : LUMENOR_GET(h, "values");
}

Py_ssize_t history_length(nb::handle h) {
    // A foreign history is asked for its own length, and its values are not assumed to have one.
    return kit::py_len(is_history(h) ? field(h, H_VALUES) : nb::borrow(h));
}

/// a + b as Python's integers (a history may claim any length).
nb::object int_sum(Py_ssize_t a, Py_ssize_t b) {
    return nb::steal(kit::check(PyNumber_Add(nb::int_(a).ptr(), nb::int_(b).ptr())));
}

/// Entries trimmed from each name's history since its creation, reset or import: the base of
/// the default steps once a limit has cut a history.
Py_ssize_t trimmed_of(nb::handle self, nb::handle name) {
    nb::object t = lookup(LUMENOR_GET(self, "_trimmed"), name);
    return t.is_none() ? 0 : (Py_ssize_t) kit::convert::int64(t);
}

void set_trimmed(nb::handle self, nb::handle name, Py_ssize_t count) {
    nb::object map = LUMENOR_GET(self, "_trimmed");
    if (count == 0) {
        // In an exact dict a count of zero is expressed by having no entry, so the map stays empty
        // while no limit has cut anything. The KeyError for a name without an entry is cleared.
        // Another kind of mapping gets an explicit zero, and trimmed_of reads both forms as 0.
        if (PyDict_CheckExact(map.ptr())) {
            if (PyDict_GET_SIZE(map.ptr()) && PyDict_DelItem(map.ptr(), name.ptr()) < 0)
                PyErr_Clear();
            return;
        }
    }
    store(map, name, nb::int_(count));
}

// Five mappings share the metric name as key: the histories, the last computed statistics, whether
// those are current, the trimmed counts and the mirrors. A change to a history must mark its cache
// entry stale and keep its trimmed count right, as add_one, reset_metric and import_from_dict do.
// A history_limit of zero or less means no limit.
void tracker_init(nb::handle self, kit::Bool<"auto_compute_stats", true> auto_stats,
                  kit::Int<"history_limit", 0> limit) {
    LUMENOR_SET(self, "auto_compute_stats", nb::bool_(auto_stats.value));
    LUMENOR_SET(self, "history_limit", limit.object);
    LUMENOR_SET(self, "histories", nb::dict());
    LUMENOR_SET(self, "_stats_cache", nb::dict());
    LUMENOR_SET(self, "_cache_valid", nb::dict());
    LUMENOR_SET(self, "_trimmed", nb::dict());
    LUMENOR_SET(self, "_stats_index", nb::dict());
    kit::logger().info("MetricsTracker initialized");
}

void add_one(nb::handle self, nb::handle name, nb::handle value, nb::handle step, double timestamp,
             bool has_ts) {
    nb::object histories = LUMENOR_GET(self, "histories");
    nb::object h = lookup(histories, name);
    // The second test keeps a name whose stored value is None from being taken for an untracked
    // one and overwritten.
    if (h.is_none() && !contains(histories, name)) {
        h = metric_history.make({name, nb::list(), nb::list(), nb::list()});
        store(histories, name, h);
        set_trimmed(self, name, 0);
    }
    nb::object v = float_of(value);
    nb::object ts = has_ts ? nb::float_(timestamp) : nb::float_(kit::wall_clock());
    // This is read before the append because the default step needs the count before this call,
    // and the final update adds to it.
    Py_ssize_t trimmed = trimmed_of(self, name);
    if (is_history(h)) {
        // The default step continues the numbering across trims. With a limit of 3 and five values
        // added without steps, the history keeps steps 2, 3, 4 and the trimmed count is 2, so the
        // next entry gets 3 + 2 = 5. The length alone would repeat 3.
        nb::object s =
            step.is_none() ? int_sum(kit::py_len(field(h, H_VALUES)), trimmed) : nb::borrow(step);
        history_append(h, v, s, ts);
    } else {
        nb::object s = step.is_none() ? int_sum(history_length(h), trimmed) : nb::borrow(step);
        h.attr("add")(v, s, ts);
    }
    // The flag alone is changed. The old dictionary stays in _stats_cache until the next request
    // replaces it.
    store(LUMENOR_GET(self, "_cache_valid"), name, Py_False);
    nb::object limit = LUMENOR_GET(self, "history_limit");
    int overflow = 0;
    // The limit is a public attribute, so it is interpreted anew on each add. An integer too large
    // for 64 bits sets overflow above zero and counts as no limit, since no list can reach it. One
    // too far below zero comes back as -1 and ends in the same return.
    long long l = PyLong_Check(limit.ptr())
                      ? PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow)
                      : kit::convert::int64(kit::convert::integer(limit, "history_limit"));
    if (overflow > 0 || l <= 0)
        return;
    // More than one entry may have to go. If 100 entries exist when the limit is lowered to 10,
    // the next add makes n 101 and drops 91.
    Py_ssize_t n = history_length(h);
    if (n <= l)
        return;
    nb::object values = values_of(h), steps = LUMENOR_GET(h, "steps"),
               stamps = LUMENOR_GET(h, "timestamps");
    // The three shortened lists are built before the first is assigned, so a failing slice leaves
    // the history as it was. The entries stay aligned as long as the lists have equal lengths.
    // Because values becomes a new list object, the statistics mirror is rebuilt on the next
    // request after a trim.
    nb::object kv = last_elements(values, (Py_ssize_t) l),
               ks = last_elements(steps, (Py_ssize_t) l),
               kt = last_elements(stamps, (Py_ssize_t) l);
    LUMENOR_SET(h, "values", kv);
    LUMENOR_SET(h, "steps", ks);
    LUMENOR_SET(h, "timestamps", kt);
    // The number of dropped entries joins the earlier total, so length plus trimmed count still
    // equals the number of entries added since the name was created, reset or imported.
    set_trimmed(self, name, trimmed + (n - (Py_ssize_t) l));
}

void add_metric(nb::handle self, kit::Str<"name"> name, kit::Any<"value"> value,
                kit::Int<"step", kit::none> step, kit::Float<"timestamp", kit::none> timestamp,
                kit::Dict<"metadata", kit::none>) {
    nb::object v =
        float_of(value.get());  // a value that is no number is refused before anything changes
    add_one(self, name.object, v, step.object, timestamp.value, !timestamp.is_none());
}

void add_metrics(nb::handle self, kit::Dict<"metrics"> metrics, kit::Int<"step", kit::none> step) {
    // PyDict_Items returns a separate list, so Python code run by a conversion cannot disturb the
    // loop by changing the dictionary.
    nb::list items = nb::steal<nb::list>(kit::check(PyDict_Items(metrics.object.ptr())));
    for (nb::handle pair : items) {
        nb::handle name = PyTuple_GET_ITEM(pair.ptr(), 0), value = PyTuple_GET_ITEM(pair.ptr(), 1);
        kit::convert::exact(name, &PyUnicode_Type, "str", "name");
        // The pairs are added one after another, and each takes its own clock reading. Without a
        // step, each metric falls back to its own default, so metrics of different lengths receive
        // different steps.
        add_one(self, name, float_of(value), step.object, 0.0, false);
    }
}

nb::object get_all_values(nb::handle self, nb::handle name) {
    nb::object h = history_of(self, name);
    if (h.is_none())
        return nb::list();
    if (is_history(h))
        return copy_list(field(h, H_VALUES));
    return h.attr("get_all")();
}

nb::object get_statistics(nb::handle self, nb::handle name) {
    nb::object h = history_of(self, name);
    if (h.is_none())
        return nb::dict();
    // With caching off, the cache is neither read nor written. The mirror further down is still
    // used, so repeated requests remain cheap in conversions.
    bool caching = kit::truthy(LUMENOR_GET(self, "auto_compute_stats"));
    if (caching) {
        nb::object valid = lookup(LUMENOR_GET(self, "_cache_valid"), name);
        if (!valid.is_none() && kit::truthy(valid)) {
            nb::object cached = lookup(LUMENOR_GET(self, "_stats_cache"), name);
            // The stored object itself is returned, so requests between two changes share one
            // dictionary. The contains test accepts a cached None, which a foreign history's
            // get_statistics might have returned.
            if (!cached.is_none() || contains(LUMENOR_GET(self, "_stats_cache"), name))
                return cached;
        }
    }
    nb::object stats;
    // A mirror relies on direct access to a list's item array, so a history whose values are
    // another kind of sequence takes the full pass instead.
    if (is_history(h) && PyList_CheckExact(field(h, H_VALUES).ptr())) {
        nb::object index = LUMENOR_GET(self, "_stats_index");
        nb::object holder = lookup(index, name);
        // The type test covers both a name without a mirror, where the lookup gives None, and a
        // foreign object stored under it.
        if (!nb::isinstance<StatsMirror>(holder)) {
            holder = mirror_type();
            store(index, name, holder);
        }
        // The reference stays valid through the local holder, even if code run during the sync
        // removes the entry from the index, as reset_metric does.
        StatsMirror &mirror = *nb::inst_ptr<StatsMirror>(holder);
        if (mirror.busy) {
            stats = statistics_of(field(h, H_VALUES));
        } else {
            // The guard clears the flag on leaving the block, also when sync throws. A flag left
            // set would send later requests for this metric through the full pass.
            struct Busy {
                bool &flag;
                explicit Busy(bool &f) : flag(f) { flag = true; }
                ~Busy() { flag = false; }
            } guard(mirror.busy);
            mirror.sync(field(h, H_VALUES));
            stats = mirror.statistics();
        }
    } else {
        stats = is_history(h) ? statistics_of(field(h, H_VALUES)) : h.attr("get_statistics")();
    }
    if (caching) {
        // The statistics are stored before the flag is raised, so a failure between the two leaves
        // the entry marked stale rather than valid with old numbers.
        store(LUMENOR_GET(self, "_stats_cache"), name, stats);
        store(LUMENOR_GET(self, "_cache_valid"), name, Py_True);
    }
    return stats;
}

nb::object compute_correlation(nb::handle self, nb::handle m1, nb::handle m2) {
    std::vector<double> a = doubles(get_all_values(self, m1)),
                        b = doubles(get_all_values(self, m2));
    // Values are paired by position and their steps are not compared, so the two metrics must have
    // equal counts. Unequal or empty histories give None.
    if (a.size() != b.size() || a.empty())
        return nb::none();
    return nb::float_(red::pearson(a, b));
}

nb::object compare_metrics(nb::handle self, kit::Str<"metric1"> m1, kit::Str<"metric2"> m2) {
    nb::object histories = LUMENOR_GET(self, "histories");
    if (!contains(histories, m1.object) || !contains(histories, m2.object))
        return nb::dict();
    nb::object s1 = get_statistics(self, m1.object), s2 = get_statistics(self, m2.object);
    // A tracked metric without values has an empty statistics dictionary, so the keys read below
    // would be missing.
    if (kit::py_len(s1) == 0 || kit::py_len(s2) == 0)
        return nb::dict();
    // The difference is the first metric's figure minus the second's. It is taken as a Python
    // subtraction because a foreign history may supply numbers that are not floats.
    auto diff = [&](const char *key) {
        return nb::steal(kit::check(PyNumber_Subtract(s1[key].ptr(), s2[key].ptr())));
    };
    nb::dict out;
    out["mean_diff"] = diff("mean");
    out["std_diff"] = diff("std");
    out["correlation"] = compute_correlation(self, m1.object, m2.object);
    return out;
}

nb::object get_best_value(nb::handle self, kit::Str<"name"> name, kit::Str<"mode", "min"_fs> mode) {
    nb::object h = history_of(self, name.object);
    if (h.is_none())
        return nb::none();
    std::vector<double> x = doubles(values_of(h));
    if (x.empty())
        return nb::none();
    // The mode is compared just with "min". Another string, not "max" alone, selects the largest
    // value.
    bool smallest = PyUnicode_CompareWithASCIIString(mode.object.ptr(), "min") == 0;
    return nb::float_(smallest ? red::min(x) : red::max(x));
}

nb::object get_improvement(nb::handle self, kit::Str<"name"> name, kit::Int<"window", 10> window) {
    nb::object h = history_of(self, name.object);
    if (h.is_none())
        return nb::none();
    std::vector<double> x = doubles(values_of(h));
    int64_t n = (int64_t) x.size(), w = window.clamped();
    if (n < w)
        return nb::none();
    // With exactly w values there is no earlier part to compare with, so the result is NaN, while
    // fewer than w values give None above.
    if (w <= 0 || n == w)
        return nb::float_(std::nan(""));  // an empty window has no mean
    // With 25 values and a window of 10, the earlier part is positions 5 to 14 and the recent part
    // 15 to 24. With 13 values the start is clamped to 0, so the earlier part has just the three
    // values before the last ten. Since w is below n here, doubling it cannot overflow.
    int64_t from = std::max<int64_t>(0, n - 2 * w);
    std::span<const double> earlier(x.data() + from, (size_t) (n - w - from)),
        recent(x.data() + n - w, (size_t) w);
    // A positive result means the values have fallen, which is an improvement for a metric such as
    // a loss.
    return nb::float_(red::mean(earlier) - red::mean(recent));
}

void reset_metric(nb::handle self, kit::Str<"name"> name) {
    nb::object h = history_of(self, name.object);
    if (h.is_none() && !contains(LUMENOR_GET(self, "histories"), name.object))
        return;
    // The name stays tracked with an empty history, whereas reset_all removes the names as well.
    if (is_history(h))
        history_clear(h);
    else
        h.attr("clear")();
    store(LUMENOR_GET(self, "_cache_valid"), name.object, Py_False);
    // Zeroing the count makes default steps start at 0 again.
    set_trimmed(self, name.object, 0);
    nb::object index = LUMENOR_GET(self, "_stats_index");
    // Dropping the mirror releases its references to the old values now instead of at the next
    // statistics request.
    if (PyDict_CheckExact(index.ptr()) && PyDict_Contains(index.ptr(), name.object.ptr()) == 1)
        kit::check(PyDict_DelItem(index.ptr(), name.object.ptr()));
    kit::logger().info("Reset metric: {}", name.object);
}

void reset_all(nb::handle self) {
    // The mappings are emptied in place, not replaced, so code holding one of them sees the reset.
    // The bookkeeping goes with the histories, so a name added again later starts from step 0 and
    // with no cached statistics.
    for (const char *f :
         {"histories", "_stats_cache", "_cache_valid", "_trimmed", "_stats_index"}) {
        nb::object map = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), f)));
        nb::object r =
            nb::steal(kit::check(PyObject_CallMethodNoArgs(map.ptr(), LUMENOR_INTERN("clear"))));
    }
    kit::logger().info("Reset all metrics");
}

nb::object export_to_dict(nb::handle self) {
    nb::object histories = LUMENOR_GET(self, "histories");
    // Strong, checked pairs: the histories may be any mapping (whose items() may yield lists),
    // and the reads below run Python code.
    nb::dict out;
    for (auto &[name, h] : kit::dict_items(histories)) {
        nb::dict entry;
        // The lists in the export are the history's own, not copies, so later appends to them show
        // up in the exported dictionary. import_from_dict is the side that copies.
        entry["values"] = LUMENOR_GET(h, "values");
        entry["steps"] = LUMENOR_GET(h, "steps");
        entry["timestamps"] = LUMENOR_GET(h, "timestamps");
        // This uses the cache like a direct request, so the entry may hold the same dictionary
        // that get_statistics returns.
        entry["statistics"] = get_statistics(self, name);
        kit::check(PyDict_SetItem(out.ptr(), name.ptr(), entry.ptr()));
    }
    return out;
}

void import_from_dict(nb::handle self, kit::Dict<"data"> data) {
    nb::list items = nb::steal<nb::list>(kit::check(PyDict_Items(data.object.ptr())));
    for (nb::handle pair : items) {
        nb::handle name = PyTuple_GET_ITEM(pair.ptr(), 0), entry = PyTuple_GET_ITEM(pair.ptr(), 1);
        kit::convert::exact(name, &PyUnicode_Type, "str", "name");
        if (!PyDict_Check(entry.ptr()))
            kit::raise_type_error("metric data for " + kit::repr(name) + " must be a dict, got " +
                                  kit::py_type_name(entry));
        // The lists are copied: the tracker owns its histories.
        nb::object values = copy_list(
            nb::steal(kit::check(PyObject_GetItem(entry.ptr(), LUMENOR_INTERN("values")))));
        nb::object steps = copy_list(
            nb::steal(kit::check(PyObject_GetItem(entry.ptr(), LUMENOR_INTERN("steps")))));
        nb::object stamps = copy_list(
            nb::steal(kit::check(PyObject_GetItem(entry.ptr(), LUMENOR_INTERN("timestamps")))));
        // A name that is already tracked has its history replaced, not extended. The entry's
        // statistics are not read and are computed again on request. An existing mirror can stay
        // in the index, because the new list object makes its next sync rebuild it.
        nb::object h = metric_history.make({name, values, steps, stamps});
        store(LUMENOR_GET(self, "histories"), name, h);
        store(LUMENOR_GET(self, "_cache_valid"), name, Py_False);
        // Steps come from the imported list, and the next default step is that history's length.
        set_trimmed(self, name, 0);
    }
    kit::logger().info("Imported {} metrics", nb::int_(nb::len(items)));
}

nb::object tracker_repr(nb::handle self) {
    nb::object histories = LUMENOR_GET(self, "histories");
    nb::list items = nb::steal<nb::list>(kit::check(PyMapping_Values(histories.ptr())));
    // Summed as Python's integers: a history may claim any length.
    nb::object total = nb::int_(0);
    for (nb::handle h : kit::items_of(items))  // values() may return a list of the mapping's own
        total = nb::steal(kit::check(PyNumber_Add(total.ptr(), nb::int_(history_length(h)).ptr())));
    return nb::str(("MetricsTracker(" + std::to_string(nb::len(items)) + " metrics, " +
                    kit::str(total) + " entries)")
                       .c_str());
}

// ---------------------------------------------------------------------------------------------
// MetricsAnalyzer

std::vector<double> analyzer_values(nb::handle self, nb::handle name) {
    // The values are fetched through the tracker's Python method, so a subclass override applies
    // and another object with get_all_values works too.
    nb::object tracker = LUMENOR_GET(self, "tracker");
    return doubles(tracker.attr("get_all_values")(name));
}

/// The trend label of the last `window` values (at least two).
const char *trend_of(std::span<const double> window) {
    double s = red::slope(window);
    // The labels assume that lower is better, as for a loss. A slope of -0.1 gives "improving",
    // 0.0005 gives "stable" and 0.1 gives "degrading", so a rising accuracy is reported as
    // "degrading".
    if (std::fabs(s) < 0.001)
        return "stable";
    return s < 0 ? "improving" : "degrading";
}

nb::object detect_trend(nb::handle self, kit::Str<"name"> name, kit::Int<"window", 10> window) {
    std::vector<double> x = analyzer_values(self, name.object);
    int64_t w = window.clamped();
    // A line needs two points; a window below 2 names too few entries for a trend.
    if (w < 2 || (int64_t) x.size() < w)
        return nb::str("insufficient_data");
    return nb::str(trend_of(std::span<const double>(x.data() + x.size() - w, (size_t) w)));
}

bool detect_overfitting(nb::handle self, kit::Str<"train_metric"> train, kit::Str<"val_metric"> val,
                        kit::Float<"threshold", 0.1> threshold) {
    nb::object tracker = LUMENOR_GET(self, "tracker");
    nb::object ts = tracker.attr("get_statistics")(train.object);
    nb::object vs = tracker.attr("get_statistics")(val.object);
    // A metric that is untracked or empty has no latest value to compare, and the answer is then
    // false.
    if (kit::py_len(ts) == 0 || kit::py_len(vs) == 0)
        return false;
    // The gap is validation minus training and uses just the latest values. Training at 0.30 and
    // validation at 0.45 give 0.15, which exceeds the default threshold of 0.1. The comparison is
    // strict, so a gap equal to the threshold does not count.
    nb::object gap =
        nb::steal(kit::check(PyNumber_Subtract(vs["latest"].ptr(), ts["latest"].ptr())));
    return kit::check(
               PyObject_RichCompareBool(gap.ptr(), nb::float_(threshold.value).ptr(), Py_GT)) == 1;
}

nb::object convergence_status(nb::handle self, kit::Str<"name"> name,
                              kit::Int<"window", 20> window) {
    std::vector<double> x = analyzer_values(self, name.object);
    int64_t w = window.clamped();
    nb::dict out;
    // The bounds match those of detect_trend, so the trend requested below has enough values. This
    // form of the result has a reason key and lacks variance, trend and recent_mean.
    if (w < 2 || (int64_t) x.size() < w) {
        out["converged"] = false;
        out["reason"] = "insufficient_data";
        return out;
    }
    std::span<const double> last(x.data() + x.size() - w, (size_t) w);
    double variance = red::variance(last), mean = red::mean(last);
    // Convergence here means little spread in the last w values, whatever their level. Values
    // alternating between 0.50 and 0.52 have a variance near 0.0001 and count as converged.
    out["converged"] = nb::bool_(variance < 0.001);
    out["variance"] = nb::float_(variance);
    // The call goes through the Python object, so a subclass that overrides detect_trend is
    // respected. It fetches the values again.
    out["trend"] = self.attr("detect_trend")(name.object, window.object);
    out["recent_mean"] = nb::float_(mean);
    return out;
}

}  // namespace lumenor::ml::orbelin

using namespace lumenor::ml::orbelin;

LUMENOR_MODULE(m) {
    m.doc() = "Metric histories, a metrics tracker with cached statistics and export, and a "
              "metrics analyzer.";
    // Importing numpy here makes a missing installation fail when the module loads rather than in
    // a later call.
    nb::module_::import_("numpy");
    kit::logger();

    nb::handle any = kit::import_cached("typing", "Any");
    nb::handle optional = kit::import_cached("typing", "Optional");
    nb::handle list_t = kit::import_cached("typing", "List"),
               dict_t = kit::import_cached("typing", "Dict");
    nb::handle str_t = kit::import_cached("builtins", "str"),
               int_t = kit::import_cached("builtins", "int"),
               float_t = kit::import_cached("builtins", "float");

    metric_entry =
        kit::RecordBuilder(m, "MetricEntry")
            .doc("Single metric entry.")
            .field("name", kit::Kind::string)
            .field("value", kit::Kind::real)
            .field("step", kit::Kind::integer, kit::Default::none, nb::handle(), optional[int_t])
            .field("timestamp", kit::Kind::real, kit::Default::none, nb::handle(),
                   optional[float_t])
            .field("metadata", kit::Kind::dict, kit::Default::new_dict, nb::handle(),
                   dict_t[nb::make_tuple(str_t, any)])
            .finish();

    // The three list fields accept any kind of object, which is why the functions above check for
    // an exact list before using the list API. The field order here is the one HistoryField relies
    // on.
    metric_history =
        kit::RecordBuilder(m, "MetricHistory")
            .doc("History of a single metric.")
            .field("name", kit::Kind::string)
            .field("values", kit::Kind::any, kit::Default::new_list, nb::handle(), list_t[float_t])
            .field("steps", kit::Kind::any, kit::Default::new_list, nb::handle(), list_t[int_t])
            .field("timestamps", kit::Kind::any, kit::Default::new_list, nb::handle(),
                   list_t[float_t])
            .def("add", &history_add_method, kit::plain,
                 "Add a new value; a missing step is the entry's position.")
            .def(
                "get_latest", [](nb::handle self) { return history_latest(self); }, kit::plain,
                "The latest value, or None.")
            .def(
                "get_all", [](nb::handle self) { return copy_list(field(self, H_VALUES)); },
                kit::plain, "A new list of all values.")
            .def("get_at_step", &history_at_step, kit::plain,
                 "The value of the first entry at a step, or None.")
            .def("get_range", &history_range, kit::plain,
                 "(step, value) pairs with start_step <= step <= end_step.")
            .def(
                "get_statistics",
                [](nb::handle self) { return statistics_of(field(self, H_VALUES)); }, kit::plain,
                "count, mean, std, min, max, median and latest of the values.")
            .def(
                "clear", [](nb::handle self) { history_clear(self); }, kit::plain,
                "Clear the history.")
            .def("__len__", [](nb::handle self) { return kit::py_len(field(self, H_VALUES)); })
            .finish();

    // A copied or unpickled tracker starts with empty mirrors, rebuilt at its first request.
    mirror_type = nb::class_<StatsMirror>(m, "_StatsMirror")
                      .def(nb::init<>())
                      .def("__reduce__",
                           [](nb::handle self) {
                               // The pair tells pickle and copy to call the type without
                               // arguments. The mirrored pointers are thus not carried over.
                               return nb::make_tuple(nb::handle((PyObject *) Py_TYPE(self.ptr())),
                                                     nb::tuple());
                           })
                      .release();

    // Releasing the finished class leaves its reference with tracker_type for the life of the
    // process, since a handle owns nothing itself.
    tracker_type =
        kit::ClassBuilder(m, "MetricsTracker")
            .doc("Tracks named metrics: histories, cached statistics, comparisons, export and "
                 "import.")
            .def("__init__", &tracker_init)
            .def("add_metric", &add_metric, kit::plain, "Add one metric value.")
            .def("add_metrics", &add_metrics, kit::plain, "Add several metrics at one step.")
            .def(
                "get_latest",
                [](nb::handle self, kit::Str<"name"> name) {
                    nb::object h = history_of(self, name.object);
                    if (h.is_none())
                        return nb::object(nb::none());
                    return is_history(h) ? history_latest(h) : h.attr("get_latest")();
                },
                kit::plain, "The latest value of a metric, or None.")
            .def(
                "get_history",
                [](nb::handle self, kit::Str<"name"> name) {
                    // The live history is returned, so it keeps reflecting later additions. A trim
                    // gives it new lists, so a list taken from it earlier stops growing.
                    return history_of(self, name.object);
                },
                kit::plain, "The MetricHistory of a metric, or None.")
            .def(
                "get_all_values",
                [](nb::handle self, kit::Str<"name"> name) {
                    return get_all_values(self, name.object);
                },
                kit::plain, "A new list of the metric's values (empty when not tracked).")
            .def(
                "get_statistics",
                [](nb::handle self, kit::Str<"name"> name) {
                    return get_statistics(self, name.object);
                },
                kit::plain, "The metric's statistics, cached while auto_compute_stats is on.")
            .def(
                "get_all_metrics",
                [](nb::handle self) {
                    return nb::steal(
                        kit::check(PySequence_List(LUMENOR_GET(self, "histories").ptr())));
                },
                kit::plain, "The tracked names.")
            .def(
                "get_metrics_summary",
                [](nb::handle self) {
                    // The names are copied first because computing statistics may run Python code
                    // that changes the histories. A name that vanishes in the meantime gets an
                    // empty dictionary.
                    nb::object names = nb::steal(
                        kit::check(PySequence_List(LUMENOR_GET(self, "histories").ptr())));
                    nb::dict out;
                    for (nb::handle name : names)
                        kit::check(PyDict_SetItem(out.ptr(), name.ptr(),
                                                  get_statistics(self, name).ptr()));
                    return out;
                },
                kit::plain, "Statistics of every tracked metric.")
            .def("compare_metrics", &compare_metrics, kit::plain,
                 "mean_diff, std_diff and correlation of two metrics.")
            .def(
                "_compute_correlation",
                [](nb::handle self, kit::Str<"metric1"> a, kit::Str<"metric2"> b) {
                    return compute_correlation(self, a.object, b.object);
                },
                kit::plain, "Pearson correlation of two equally long metrics, or None.")
            .def("get_best_value", &get_best_value, kit::plain,
                 "The smallest value (mode 'min') or the largest.")
            .def("get_improvement", &get_improvement, kit::plain,
                 "Mean of the earlier window minus the mean of the last window values.")
            .def("reset_metric", &reset_metric, kit::plain, "Empty one metric's history.")
            .def("reset_all", &reset_all, kit::plain, "Forget every metric.")
            .def("export_to_dict", &export_to_dict, kit::plain,
                 "The tracker's content as plain lists and numbers.")
            .def("import_from_dict", &import_from_dict, kit::plain,
                 "Load metrics from an export dictionary (lists copied).")
            .def("__repr__", &tracker_repr)
            .finish()
            .release();

    kit::ClassBuilder(m, "MetricsAnalyzer")
        .doc("Analyzes the metrics of a tracker: trends, overfitting and convergence.")
        .def("__init__",
             [](nb::handle self, kit::Any<"tracker"> tracker) {
                 // The analyzer keeps a reference to the tracker and takes no snapshot, so values
                 // added later are seen by the next analysis.
                 LUMENOR_SET(self, "tracker", tracker.get());
             })
        .def(
            "detect_trend", &detect_trend, kit::plain,
            "'improving', 'degrading', 'stable' or 'insufficient_data' (windows below 2 included).")
        .def("detect_overfitting", &detect_overfitting, kit::plain,
             "Whether the latest validation value exceeds the latest training value by more than "
             "threshold.")
        .def("get_convergence_status", &convergence_status, kit::plain,
             "Variance, trend and mean of the last window values, or the insufficient-data form.")
        .finish();

    // The keywords go straight to the class, so they are those of tracker_init: auto_compute_stats
    // and history_limit.
    kit::def(
        m, "create_orbelin", [](nb::kwargs kwargs) { return tracker_type(**kwargs); }, kit::plain,
        "A MetricsTracker built from keyword arguments.");
}
