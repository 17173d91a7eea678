// The training loop's performance log: one record per batch and per epoch, running totals,
// statistics, speed-up and bottleneck analysis, and three JSON metric files rewritten whole.
#include "lumenor/domain/temp_files.hpp"
#include "lumenor/kit/kit.hpp"
#include "lumenor/core/reductions.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
namespace red = lumenor::core::reductions;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml::denthal {

// Both record types stay empty until the module body at the end fills them, and the other
// functions read and build records through them. The tracker is a Python object whose attributes
// hold the state: log_batch puts a record in two lists and adds to the totals, log_epoch folds the
// current epoch's list into one epoch record and clears it, and both can end in save_metrics. The
// statistics and analyses cache nothing and work the lists through again at each call.
kit::Record batch_metrics;
kit::Record epoch_metrics;

// Positions of the fields in a batch record. The order must match the value list in log_batch and
// the field calls for BatchMetrics in the module body, because records are read and written by
// position. B_COUNT stays last: save_metrics passes it on as the number of fields to write.
enum BatchField {
    B_IDX,
    B_EPOCH,
    B_LOSS,
    B_GRAD,
    B_CIRCUITS,
    B_TIME,
    B_LR,
    B_TS,
    B_HIT,
    B_METHOD,
    B_VAR,
    B_COUNT
};
// Positions in an epoch record, bound in the same way to the value list in log_epoch and to the
// EpochMetrics field calls.
enum EpochField { E_EPOCH, E_AVG, E_MIN, E_MAX, E_TIME, E_CIRCUITS, E_GRAD, E_TS, E_HIT, E_COUNT };

/// The records of a list field, as a new list: converting a field may run Python code that
/// changes the tracker's own list, so the walk never goes over that list itself.
nb::list records_of(nb::handle self, const char *name) {
    nb::object v = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name)));
    // The copy is shallow: the new list holds the same record objects. Only an exact list takes
    // the direct slice; a subclass or another iterable is walked through its own iteration below.
    if (PyList_CheckExact(v.ptr()))
        return nb::steal<nb::list>(
            kit::check(PyList_GetSlice(v.ptr(), 0, PyList_GET_SIZE(v.ptr()))));
    return nb::steal<nb::list>(kit::check(PySequence_List(v.ptr())));
}

/// One field of every record, as doubles.
std::vector<double> column(const kit::Record &rec, nb::handle records, size_t field) {
    std::vector<double> out;
    out.reserve(nb::len(records));
    for (nb::handle r : records)
        out.push_back(kit::convert::real(rec.get(r, field)));
    return out;
}

// Adds as Python objects, starting from the int 0, so integer counts stay exact at any size, where
// a double would start to round above 2^53. No records give 0.
nb::object sum_objects(const kit::Record &rec, nb::handle records, size_t field) {
    nb::object total = nb::int_(0);
    for (nb::handle r : records)
        total = nb::steal(kit::check(PyNumber_Add(total.ptr(), rec.get(r, field).ptr())));
    return total;
}

// ---------------------------------------------------------------------------------------------
// Construction, logging, statistics

void tracker_init(nb::handle self, kit::Str<"log_dir", kit::none> log_dir,
                  kit::Int<"save_interval", 10> interval) {
    // Checked before the first attribute is set, since save_due uses the interval as a divisor.
    // Negative values pass, and -3 saves at the same counts as 3 because only a remainder of zero
    // matters.
    if (kit::check(PyObject_RichCompareBool(interval.object.ptr(), nb::int_(0).ptr(), Py_EQ)))
        kit::raise_value_error("save_interval must not be 0");
    nb::object dir = nb::none();
    // A log_dir of length zero counts as None: no directory is made and save_metrics returns at
    // once.
    if (!log_dir.is_none() && PyUnicode_GET_LENGTH(log_dir.object.ptr()) > 0)
        dir = kit::import_cached("pathlib", "Path")(log_dir.object);
    LUMENOR_SET(self, "log_dir", dir);
    LUMENOR_SET(self, "save_interval", interval.object);
    LUMENOR_SET(self, "batch_metrics", nb::list());
    LUMENOR_SET(self, "epoch_metrics", nb::list());
    LUMENOR_SET(self, "total_circuits_executed", nb::int_(0));
    LUMENOR_SET(self, "total_time_ms", nb::float_(0.0));
    LUMENOR_SET(self, "start_time", nb::float_(kit::wall_clock()));
    LUMENOR_SET(self, "current_epoch_batches", nb::list());
    // This comes after the attributes are set, and an error from mkdir leaves the constructor as
    // an exception, unlike the ordinary errors of a later save, which are logged. An existing
    // directory is accepted and missing parents are created.
    if (!dir.is_none()) {
        dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        kit::logger().info("Performance metrics will be saved to: {}", dir);
    }
}

/// The hit rate of a batch's cache statistics: None, or a real number stored as a float.
nb::object hit_rate_of(nb::handle stats) {
    // None and an empty dict both mean that no rate was measured. The size macro does no type
    // check, so the argument must be None or a dict, which the parameter type in log_batch
    // provides.
    if (stats.is_none() || PyDict_GET_SIZE(stats.ptr()) == 0)
        return nb::none();
    PyObject *v = PyDict_GetItemWithError(stats.ptr(), LUMENOR_INTERN("hit_rate"));
    // A null result stands for a missing key as well as for a failed lookup, and only the pending
    // exception tells them apart. A missing key gives None, while an error, such as one from a
    // key's comparison, goes on to the caller.
    if (!v) {
        if (PyErr_Occurred())
            kit::raise_current();
        return nb::none();
    }
    nb::handle rate(v);
    if (rate.is_none())
        return nb::none();
    // Floats and ints are recognised without the slower look at numbers.Real, which lets in types
    // such as Fraction: Fraction(1, 4) is stored as 0.25. A bool is an int in Python, so True
    // becomes 1.0, while a string is refused even if it spells a number.
    bool real =
        PyFloat_Check(v) || PyLong_Check(v) ||
        kit::check(PyObject_IsInstance(v, kit::import_cached("numbers", "Real").ptr())) == 1;
    if (!real)
        kit::raise_type_error("cache_stats['hit_rate'] must be a real number or None, got " +
                              kit::py_type_name(rate));
    return nb::float_(kit::convert::real(rate));
}

/// Whether `count` batch records call for a save; ValueError for an interval of 0.
bool save_due(nb::handle interval, Py_ssize_t count) {
    // With an interval of 10 this is true at 10, 20, 30 and so on. An exact int that fits a long
    // long is handled in C++; the caller must have ruled out 0, as log_batch does with
    // interval_is_zero.
    if (PyLong_CheckExact(interval.ptr())) {
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(interval.ptr(), &overflow);
        if (!overflow) {
            if (k == -1 && PyErr_Occurred())
                kit::raise_current();
            return (long long) count % k == 0;
        }
        PyErr_Clear();
    }
    // Reached by ints too large for a long long and by objects that are not exact ints. For an
    // interval of 2^70 the remainder is the count itself, so no positive count ever calls for a
    // save.
    nb::object rest =
        nb::steal(kit::check(PyNumber_Remainder(nb::int_(count).ptr(), interval.ptr())));
    return kit::check(PyObject_RichCompareBool(rest.ptr(), nb::int_(0).ptr(), Py_EQ)) == 1;
}

bool interval_is_zero(nb::handle interval) {
    if (PyLong_CheckExact(interval.ptr())) {
        int overflow = 0;
        long long k = PyLong_AsLongLongAndOverflow(interval.ptr(), &overflow);
        // A value that overflows a long long cannot be 0, so the overflow flag alone settles the
        // answer.
        return !overflow && k == 0;
    }
    return kit::check(PyObject_RichCompareBool(interval.ptr(), nb::int_(0).ptr(), Py_EQ)) == 1;
}

void save_metrics(nb::handle self);

// What can be refused is checked before the first append, so a bad interval or hit rate leaves
// lists and totals as they were. After that come the record, the two lists, the totals and then
// the save, which has to be last for the files to include this batch.
void log_batch(nb::handle self, kit::Int<"batch_idx"> batch_idx, kit::Int<"epoch"> epoch,
               kit::Float<"loss"> loss, kit::Float<"gradient_norm"> grad,
               kit::Int<"n_circuits"> n_circuits, kit::Float<"time_ms"> time_ms,
               kit::Float<"learning_rate"> lr, kit::Dict<"cache_stats", kit::none> cache_stats,
               kit::Str<"method_used", kit::none> method) {
    // Read once, so that the object tested for zero here is the same one save_due divides by
    // further down, even if Python code run in between replaces the attribute.
    nb::object interval = LUMENOR_GET(self, "save_interval");
    if (interval_is_zero(interval))
        kit::raise_value_error("save_interval must not be 0");
    nb::object hit = hit_rate_of(cache_stats.object);
    nb::object loss_o = nb::float_(loss.value), grad_o = nb::float_(grad.value),
               time_o = nb::float_(time_ms.value);
    // The values stand in BatchField order. The timestamp is the moment of logging, not the start
    // of the batch, and the last field, param_variance, is None for each record made here.
    nb::object record = batch_metrics.make(
        {batch_idx.object, epoch.object, loss_o, grad_o, n_circuits.object, time_o,
         nb::float_(lr.value), nb::float_(kit::wall_clock()), hit, method.object, nb::none()});
    // Both lists are fetched before either is changed, so a missing attribute cannot leave the
    // record in just one of them. The same record object goes into both, and a list replaced by
    // another type is served through its own append method.
    nb::object all = LUMENOR_GET(self, "batch_metrics");
    nb::object current = LUMENOR_GET(self, "current_epoch_batches");
    if (PyList_CheckExact(all.ptr()))
        kit::check(PyList_Append(all.ptr(), record.ptr()));
    else
        all.attr("append")(record);
    if (PyList_CheckExact(current.ptr()))
        kit::check(PyList_Append(current.ptr(), record.ptr()));
    else
        current.attr("append")(record);
    // The two totals run on across epochs: log_epoch does not touch them, and reset sets them back
    // to zero. Python addition keeps the circuit count from overflowing.
    LUMENOR_SET(self, "total_circuits_executed",
                nb::steal(kit::check(PyNumber_Add(
                    LUMENOR_GET(self, "total_circuits_executed").ptr(), n_circuits.object.ptr()))));
    LUMENOR_SET(self, "total_time_ms",
                nb::steal(kit::check(
                    PyNumber_Add(LUMENOR_GET(self, "total_time_ms").ptr(), time_o.ptr()))));
    // Counts the batches of all epochs since construction or reset, not those of the current
    // epoch. With an interval of 10 and epochs of 7 batches, the first save from here falls on the
    // third batch of the second epoch.
    Py_ssize_t count = kit::py_len(all);
    if (save_due(interval, count))
        save_metrics(self);
    kit::logger().debug(
        "Batch {} epoch {}: loss={:.4f}, ||\u2207||={:.4f}, circuits={}, time={:.2f}ms",
        batch_idx.object, epoch.object, loss_o, grad_o, n_circuits.object, time_o);
}

// The batches are those logged since the last epoch was closed. Their own epoch field is not
// compared with the argument, which only labels the new record. Without batches there is a
// warning, but no record and no save.
void log_epoch(nb::handle self, kit::Int<"epoch"> epoch) {
    nb::list batches = records_of(self, "current_epoch_batches");
    if (nb::len(batches) == 0) {
        kit::logger().warning("No batches recorded for epoch {}", epoch.object);
        return;
    }
    const kit::Record &b = batch_metrics;
    std::vector<double> losses = column(b, batches, B_LOSS), grads = column(b, batches, B_GRAD),
                        times = column(b, batches, B_TIME);
    nb::object circuits = sum_objects(b, batches, B_CIRCUITS);
    std::vector<double> rates;
    // Batches without a rate are left out rather than counted as 0: rates of 0.5, None and 0.7
    // average to 0.6. If no batch has one, the epoch's rate is None.
    for (nb::handle r : batches) {
        nb::object v = b.get(r, B_HIT);
        if (!v.is_none())
            rates.push_back(kit::convert::real(v));
    }
    double total_time = red::sum(times);
    nb::object avg = nb::float_(red::mean(losses));
    nb::object record = epoch_metrics.make(
        {epoch.object, avg, nb::float_(red::min(losses)), nb::float_(red::max(losses)),
         nb::float_(total_time), circuits, nb::float_(red::mean(grads)),
         nb::float_(kit::wall_clock()),
         rates.empty() ? nb::object(nb::none()) : nb::object(nb::float_(red::mean(rates)))});
    // The epoch record is stored before the batch list is cleared, so a failing append keeps the
    // batches. Without the clear, the next epoch would count them again. The save can follow the
    // clear because it does not read that list.
    LUMENOR_GET(self, "epoch_metrics").attr("append")(record);
    kit::logger().info("Epoch {} completed: avg_loss={:.4f}, time={:.2f}s, circuits={}",
                       epoch.object, avg, nb::float_(total_time / 1000.0), circuits);
    LUMENOR_GET(self, "current_epoch_batches").attr("clear")();
    save_metrics(self);
}

nb::object get_statistics(nb::handle self) {
    nb::list batches = records_of(self, "batch_metrics");
    nb::dict out;
    if (nb::len(batches) == 0)
        return out;
    // Wall-clock time since construction or reset, so it includes the time between batches, which
    // total_time_ms, the sum of the logged batch times, does not.
    double runtime = kit::wall_clock() - kit::convert::real(LUMENOR_GET(self, "start_time"));
    const kit::Record &b = batch_metrics;
    std::vector<double> losses = column(b, batches, B_LOSS), times = column(b, batches, B_TIME),
                        circuits = column(b, batches, B_CIRCUITS);
    std::vector<double> rates;
    for (nb::handle r : batches) {
        nb::object v = b.get(r, B_HIT);
        if (!v.is_none())
            rates.push_back(kit::convert::real(v));
    }
    // These two come from the running totals, while the minima, maxima and averages below are
    // worked out from the records.
    nb::object total_circuits = LUMENOR_GET(self, "total_circuits_executed");
    nb::object total_time = LUMENOR_GET(self, "total_time_ms");
    out["total_batches"] = nb::int_(nb::len(batches));
    out["total_epochs"] = nb::int_(kit::py_len(LUMENOR_GET(self, "epoch_metrics")));
    out["total_circuits"] = total_circuits;
    out["total_time_ms"] = total_time;
    out["total_runtime_s"] = nb::float_(runtime);
    out["final_loss"] = b.get(batches[nb::len(batches) - 1], B_LOSS);
    out["min_loss"] = nb::float_(red::min(losses));
    out["max_loss"] = nb::float_(red::max(losses));
    out["avg_loss"] = nb::float_(red::mean(losses));
    out["avg_batch_time_ms"] = nb::float_(red::mean(times));
    out["total_batch_time_s"] = nb::float_(red::sum(times) / 1000.0);
    out["avg_circuits_per_batch"] = nb::float_(red::mean(circuits));
    // 960 circuits in a runtime of 12 s give 80.0. The wall clock can be set back, so a runtime of
    // zero or less is possible and yields 0 instead of a division.
    out["circuits_per_second"] =
        runtime > 0 ? nb::steal(kit::check(
                          PyNumber_TrueDivide(total_circuits.ptr(), nb::float_(runtime).ptr())))
                    : nb::object(nb::int_(0));
    bool any_circuits =
        kit::check(PyObject_RichCompareBool(total_circuits.ptr(), nb::int_(0).ptr(), Py_GT)) == 1;
    // A ratio of totals, so batches with many circuits weigh more: 100 ms for 10 circuits and 100
    // ms for 40 give 200 / 50 = 4.0. identify_bottlenecks averages the ratios of the batches
    // instead and gets 6.25 for the same two.
    out["ms_per_circuit"] =
        any_circuits
            ? nb::steal(kit::check(PyNumber_TrueDivide(total_time.ptr(), total_circuits.ptr())))
            : nb::object(nb::int_(0));
    // Without any rate the key is left out, whereas an epoch record holds None in that case.
    if (!rates.empty())
        out["avg_cache_hit_rate"] = nb::float_(red::mean(rates));
    return out;
}

// The lists are emptied in place, not replaced, so other holders of the same list object see them
// empty too. The log directory, the interval and the files already written stay as they are.
void reset(nb::handle self) {
    for (const char *name : {"batch_metrics", "epoch_metrics", "current_epoch_batches"}) {
        nb::object list = nb::steal(kit::check(PyObject_GetAttrString(self.ptr(), name)));
        nb::object r =
            nb::steal(kit::check(PyObject_CallMethodNoArgs(list.ptr(), LUMENOR_INTERN("clear"))));
    }
    LUMENOR_SET(self, "total_circuits_executed", nb::int_(0));
    LUMENOR_SET(self, "total_time_ms", nb::float_(0.0));
    LUMENOR_SET(self, "start_time", nb::float_(kit::wall_clock()));
    kit::logger().info("Reset performance tracker");
}

nb::object tracker_repr(nb::handle self) {
    nb::object stats = self.attr("get_statistics")();
    // get_statistics returns an empty dict before the first batch, so a missing key is shown as 0.
    auto get = [&](const char *key) {
        nb::object v = stats.attr("get")(key);
        return v.is_none() ? nb::object(nb::int_(0)) : v;
    };
    return nb::str(
        kit::format("PerformanceTracker(batches={}, epochs={}, circuits={}, time={:.1f}s)",
                    get("total_batches"), get("total_epochs"), get("total_circuits"),
                    get("total_runtime_s"))
            .c_str());
}

// ---------------------------------------------------------------------------------------------
// Metric files

/// A list of records as a JSON array of objects, one member per field in field order; a
/// record of another class goes through dataclasses.asdict.
void append_records(std::string &out, const kit::Record &rec, size_t fields, nb::handle records) {
    kit::JsonWriter w(out, 2);
    // A list of its own keeps the records alive and the count fixed, since asdict and the
    // conversion of values can run Python code that changes the tracker's list.
    nb::list items = nb::steal<nb::list>(kit::check(PySequence_List(records.ptr())));
    size_t n = nb::len(items);
    if (n == 0) {
        out += "[]";
        return;
    }
    // The text before each member's value, written once: line break, indentation, name.
    std::vector<std::string> member(fields);
    // The comma belongs to the prefix of each field but the first, so the loop over the records
    // needs no separator test between members.
    for (size_t f = 0; f < fields; ++f) {
        std::string m(f ? 1 : 0, ',');
        kit::JsonWriter k(m, 2);
        k.newline(2);
        k.key(rec.field_name(f));
        m += ": ";
        member[f] = std::move(m);
    }
    out += '[';
    for (size_t i = 0; i < n; ++i) {
        nb::object r = nb::borrow(PyList_GET_ITEM(items.ptr(), (Py_ssize_t) i));
        if (i)
            out += ',';
        w.newline(1);
        // The test is for the exact type, so a subclass takes this path too. The positional reads
        // further down hold only for records of the type passed in.
        if (Py_TYPE(r.ptr()) != (PyTypeObject *) rec.type().ptr()) {
            nb::object d = kit::import_cached("dataclasses", "asdict")(r);
            w.value(d.ptr(), 1);
            continue;
        }
        out += '{';
        for (size_t f = 0; f < fields; ++f) {
            out += member[f];
            nb::object v = rec.get(r, f);  // raises AttributeError for an emptied slot
            w.value(v.ptr(), 2);
        }
        w.newline(1);
        out += '}';
    }
    w.newline(0);
    out += ']';
}

[[noreturn]] void raise_os_error(int err, nb::handle path) {
    // The Python call below takes its error number from errno, which cleanup calls such as close
    // or unlink may have changed since the failure. That number also selects the exception class,
    // for example FileNotFoundError for ENOENT.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    kit::raise_current();
}

/// Writes `text` to `name` in `dir`: into a new file beside it, then moved over it, so that a
/// failure leaves the file with its previous content.
void write_file(nb::handle dir, const char *name, const std::string &text) {
    nb::handle os_path = kit::import_cached("os", "path");
    nb::object target = os_path.attr("join")(dir, name);
    // The new file's name carries this process: the leftovers of a killed write are removed
    // here, those of a writer still at work are not.
    lumenor::domain::remove_stale_temps(dir, [&](std::string_view t) { return t == name; });
    // A temporary file in the target's own directory stays on the same file system, which the
    // final rename needs in order to replace the target in one step.
    nb::object tmp = lumenor::domain::temp_path_beside(target);
    nb::object tmp_bytes = nb::steal(kit::check(PyUnicode_EncodeFSDefault(tmp.ptr())));
    // O_EXCL makes the call fail if the name already exists, so no other writer's file is
    // overwritten. O_CLOEXEC keeps the descriptor out of programs started meanwhile, and the umask
    // narrows the mode 0666.
    int fd =
        ::open(PyBytes_AS_STRING(tmp_bytes.ptr()), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        raise_os_error(errno, target);
    int err = 0;
    {
        // Inside this scope a failure is only noted in err. Raising uses the Python API and
        // therefore waits until the scope has ended.
        kit::Unlocked unlocked;
        const char *p = text.data();
        size_t left = text.size();
        while (left > 0) {
            // A write may take only part of the data: if 4096 of 10000 bytes are accepted, the
            // next turn starts at offset 4096 with 5904 left. A call interrupted by a signal
            // before it wrote anything is repeated unchanged.
            ssize_t k = ::write(fd, p, left);
            if (k < 0) {
                if (errno == EINTR)
                    continue;
                err = errno;
                break;
            }
            p += k;
            left -= (size_t) k;
        }
        // Some file systems report a failed write only at close, so its result counts as well. An
        // earlier write error is kept, being nearer to the cause.
        if (::close(fd) != 0 && !err)
            err = errno;
    }
    if (err) {
        ::unlink(PyBytes_AS_STRING(tmp_bytes.ptr()));
        // The exception names the target, the path the caller knows, and not the temporary file,
        // which has just been removed.
        raise_os_error(err, target);
    }
    try {
        // Until this call succeeds the target keeps its old content. If it fails, the finished
        // temporary file is deleted and the exception passed on.
        kit::import_cached("os", "replace")(tmp, target);
    } catch (...) {
        ::unlink(PyBytes_AS_STRING(tmp_bytes.ptr()));
        throw;
    }
}

// Ordinary Python errors end in the log, so a full disk does not make log_batch or log_epoch fail.
// The files are replaced one after another: if the second fails, the first is already new while
// the other two keep their previous content.
void save_metrics(nb::handle self) {
    nb::object dir = LUMENOR_GET(self, "log_dir");
    if (dir.is_none())
        return;
    try {
        nb::object folder = kit::import_cached("os", "fspath")(dir);
        static size_t longest = 0;  // the buffer is sized once for the largest file seen
        std::string text;
        text.reserve(longest);
        append_records(text, batch_metrics, B_COUNT, LUMENOR_GET(self, "batch_metrics"));
        // An eighth is added for growth, so 8000 bytes reserve 9000 next time. The value is static
        // and thus shared by all trackers in the process.
        longest = std::max(longest, text.size() + text.size() / 8);
        write_file(folder, "batch_metrics.json", text);
        text.clear();
        append_records(text, epoch_metrics, E_COUNT, LUMENOR_GET(self, "epoch_metrics"));
        write_file(folder, "epoch_metrics.json", text);
        text.clear();
        // Looked up on the object, so a subclass that overrides get_statistics decides what goes
        // into the file. The text is complete before write_file starts, and an error while
        // building it leaves the old file alone.
        nb::object stats = self.attr("get_statistics")();
        kit::append_json(text, stats, 2);
        write_file(folder, "statistics.json", text);
        kit::logger().debug("Saved metrics to {}", dir);
    } catch (nb::python_error &e) {
        // Exceptions that is_ordinary rejects are passed on instead of being logged.
        if (!kit::is_ordinary(e))
            throw;
        nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
        // The exception's own __str__ may raise. That second error has to be cleared before more
        // Python calls are made, and a fixed text takes its place.
        if (!text.is_valid()) {
            PyErr_Clear();
            text = nb::str("<unprintable exception>");
        }
        kit::logger().error("Error saving metrics: {}", text);
    }
}

// ---------------------------------------------------------------------------------------------
// Analysis

nb::object estimate_speedup(nb::handle self, kit::Int<"baseline_circuits_per_batch", 96> baseline) {
    nb::list batches = records_of(self, "batch_metrics");
    nb::dict out;
    if (nb::len(batches) == 0)
        return out;
    double avg_actual = red::mean(column(batch_metrics, batches, B_CIRCUITS));
    double base = kit::convert::real(baseline.object);
    // With the default baseline of 96 and an average of 24 circuits the factor is 4.0, and 72
    // circuits are saved per batch.
    double factor = base / avg_actual;
    double avg_time = red::mean(column(batch_metrics, batches, B_TIME));
    // Time is assumed to grow in proportion to circuits, so the estimated speed-up equals the
    // reduction factor apart from rounding. It is a projection, not a measured comparison.
    double baseline_time = avg_time * factor;
    out["circuit_reduction_factor"] = nb::float_(factor);
    out["estimated_time_speedup"] = nb::float_(baseline_time / avg_time);
    out["avg_circuits_actual"] = nb::float_(avg_actual);
    out["avg_circuits_baseline"] = baseline.object;
    out["circuits_saved_per_batch"] = nb::float_(base - avg_actual);
    return out;
}

nb::object convergence_data(nb::handle self) {
    nb::list batches = records_of(self, "batch_metrics"),
             epochs = records_of(self, "epoch_metrics");
    // The stored objects are handed out as they are, without a detour through double, so ints stay
    // ints. Batch series have one entry per batch and epoch series one per epoch, so their lengths
    // differ.
    auto series = [](const kit::Record &rec, nb::handle records, size_t field) {
        nb::list out;
        for (nb::handle r : records)
            out.append(rec.get(r, field));
        return out;
    };
    nb::dict out;
    out["batch_losses"] = series(batch_metrics, batches, B_LOSS);
    out["batch_times"] = series(batch_metrics, batches, B_TIME);
    out["batch_circuits"] = series(batch_metrics, batches, B_CIRCUITS);
    out["gradient_norms"] = series(batch_metrics, batches, B_GRAD);
    out["epoch_avg_losses"] = series(epoch_metrics, epochs, E_AVG);
    out["epoch_times"] = series(epoch_metrics, epochs, E_TIME);
    return out;
}

nb::object identify_bottlenecks(nb::handle self) {
    nb::list batches = records_of(self, "batch_metrics");
    nb::dict out;
    size_t n = nb::len(batches);
    if (n == 0)
        return out;
    // The original objects are kept for the result, and the doubles beside them are for sorting.
    std::vector<nb::object> time_objs, circuit_objs;
    std::vector<double> times;
    for (nb::handle r : batches) {
        time_objs.push_back(batch_metrics.get(r, B_TIME));
        circuit_objs.push_back(batch_metrics.get(r, B_CIRCUITS));
        times.push_back(kit::convert::real(time_objs.back()));
    }
    auto positive = [](nb::handle c) {
        return kit::check(PyObject_RichCompareBool(c.ptr(), nb::int_(0).ptr(), Py_GT)) == 1;
    };
    std::vector<double> per_circuit(n);
    std::vector<nb::object> efficiency(n);
    // A batch without a positive circuit count gets 0 instead of a division, and that 0 enters the
    // figures below: 30 ms for 0 circuits and 40 ms for 10 give an average of 2.0 and a minimum of
    // 0.0.
    for (size_t i = 0; i < n; ++i) {
        if (positive(circuit_objs[i])) {
            efficiency[i] = nb::steal(
                kit::check(PyNumber_TrueDivide(time_objs[i].ptr(), circuit_objs[i].ptr())));
            per_circuit[i] = kit::convert::real(efficiency[i]);
        } else {
            efficiency[i] = nb::int_(0);
            per_circuit[i] = 0.0;
        }
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    // Sorts positions rather than records, longest time first. Being stable, it keeps equal times
    // in logging order: times of 5, 9 and 9 give the order 1, 2, 0.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return times[a] > times[b]; });
    nb::list slowest;
    for (size_t k = 0; k < std::min<size_t>(5, n); ++k) {
        size_t i = order[k];
        nb::dict entry;
        // This is the position in the whole list of batches, counted from 0, and not the batch_idx
        // passed to log_batch, which may start again with each epoch.
        entry["batch_idx"] = nb::int_(i);
        entry["time_ms"] = time_objs[i];
        entry["circuits"] = circuit_objs[i];
        entry["efficiency_ms_per_circuit"] = efficiency[i];
        slowest.append(entry);
    }
    out["slowest_batches"] = slowest;
    out["avg_ms_per_circuit"] = nb::float_(red::mean(per_circuit));
    out["max_ms_per_circuit"] = nb::float_(red::max(per_circuit));
    out["min_ms_per_circuit"] = nb::float_(red::min(per_circuit));
    return out;
}

}  // namespace lumenor::ml::denthal

using namespace lumenor::ml::denthal;

LUMENOR_MODULE(m) {
    m.doc() = "Performance tracking of training: batch and epoch records, statistics, analysis and "
              "JSON metric files.";
    nb::module_::import_("numpy");
    kit::logger();

    nb::handle optional = kit::import_cached("typing", "Optional");
    nb::handle str_t = kit::import_cached("builtins", "str"),
               int_t = kit::import_cached("builtins", "int"),
               float_t = kit::import_cached("builtins", "float");
    nb::object opt_float = optional[float_t];

    // The order of these calls fixes the positions that BatchField names and the order of the
    // members in the JSON file. The fields that default to None come after the required ones.
    batch_metrics =
        kit::RecordBuilder(m, "BatchMetrics")
            .doc("Metrics for a single batch")
            .field("batch_idx", kit::Kind::integer)
            .field("epoch", kit::Kind::integer)
            .field("loss", kit::Kind::real)
            .field("gradient_norm", kit::Kind::real)
            .field("n_circuits", kit::Kind::integer)
            .field("time_ms", kit::Kind::real)
            .field("learning_rate", kit::Kind::real)
            .field("timestamp", kit::Kind::real)
            .field("cache_hit_rate", kit::Kind::real, kit::Default::none, nb::handle(), opt_float)
            .field("method_used", kit::Kind::string, kit::Default::none, nb::handle(),
                   optional[str_t])
            .field("param_variance", kit::Kind::real, kit::Default::none, nb::handle(), opt_float)
            .finish();

    // Bound to EpochField in the same way; a new field needs its enum entry, its value in
    // log_epoch and its call here at the same position.
    epoch_metrics =
        kit::RecordBuilder(m, "EpochMetrics")
            .doc("Metrics for a full epoch")
            .field("epoch", kit::Kind::integer)
            .field("avg_loss", kit::Kind::real)
            .field("min_loss", kit::Kind::real)
            .field("max_loss", kit::Kind::real)
            .field("total_time_ms", kit::Kind::real)
            .field("total_circuits", kit::Kind::integer, kit::Default::required, nb::handle(),
                   int_t)
            .field("avg_gradient_norm", kit::Kind::real)
            .field("timestamp", kit::Kind::real)
            .field("cache_hit_rate", kit::Kind::real, kit::Default::none, nb::handle(), opt_float)
            .finish();

    // The name get_statistics is also used from C++: save_metrics and tracker_repr look it up on
    // the object, so renaming it here breaks both.
    kit::ClassBuilder(m, "PerformanceTracker")
        .doc("Logs batch and epoch performance, answers statistics and analyses, and keeps three "
             "JSON metric files "
             "(batch_metrics.json, epoch_metrics.json, statistics.json) in log_dir, each replaced "
             "whole at a save.")
        .def("__init__", &tracker_init)
        .def("log_batch", &log_batch, kit::plain,
             "Record one batch; a cache hit rate must be a real number or None, and save_interval "
             "must not be 0.")
        .def("log_epoch", &log_epoch, kit::plain,
             "Close the current epoch, aggregate its batches and save.")
        .def("get_statistics", &get_statistics, kit::plain,
             "Statistics over every batch since construction or reset.")
        .def("reset", &reset, kit::plain, "Forget every record and restart the clock.")
        .def("_save_metrics", &save_metrics, kit::plain,
             "Rewrite the three metric files in log_dir.")
        .def("estimate_speedup", &estimate_speedup, kit::plain,
             "Circuit reduction and estimated time speed-up against a baseline circuit count per "
             "batch.")
        .def("get_convergence_data", &convergence_data, kit::plain,
             "The recorded series for plotting.")
        .def("identify_bottlenecks", &identify_bottlenecks, kit::plain,
             "The five slowest batches and the time per circuit.")
        .def("__repr__", &tracker_repr)
        .finish();
}
