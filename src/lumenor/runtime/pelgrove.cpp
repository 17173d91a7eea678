// IonQBackendClientAdapter: the blocking IonQ hardware backend behind the asynchronous
// backend-client interface. Batches run on the event loop's default thread pool; layer
// circuits become core circuits that prepare their bound data row, and each measurement basis
// is measured on its own rotated copy.
#include "lumenor/kit/kit.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::runtime {
namespace {

// Both handles are filled when the module loads, before an adapter can be created. They own no
// reference themselves; the module attributes of the same names also refer to these classes.
nb::handle unified_circuit;  // lumenor.core.UnifiedCircuit
nb::handle gate_type;        // lumenor.core.GateType
kit::Record adapter_job;
enum JobField { JOB_ID, CIRCUITS, STATUS, RESULTS, ERROR, SUBMITTED_AT, COMPLETED_AT, BASES };

// Gate kinds are looked up by name on the enum class at each call, so a name it lacks raises a
// Python error.
nb::object gate(const char *name) { return gate_type.attr(name); }

// ---------------------------------------------------------------------------------------------
// Construction and jobs

void init(nb::handle self, kit::Any<"hestrel"> hestrel, kit::Int<"max_workers", 10> max_workers,
          kit::Int<"shots", 1024> shots) {
    LUMENOR_SET(self, "hestrel", hestrel.object);
    LUMENOR_SET(self, "max_workers", max_workers.object);
    LUMENOR_SET(self, "shots", shots.object);
    // Jobs live only in this dict, from submission until cleanup_old_jobs removes them.
    LUMENOR_SET(self, "_jobs", nb::dict());
    LUMENOR_SET(self, "_tasks", nb::set());
    LUMENOR_SET(self, "_stops", nb::dict());  // job id -> stop event of its running batch
    kit::logger().info("IonQBackendClientAdapter initialized (target={}, max_workers={}, shots={})",
                       LUMENOR_GET(hestrel.object, "target"), max_workers.object, shots.object);
}

nb::object generate_job_id(nb::handle) {
    long long ms = (long long) (kit::wall_clock() * 1000.0);
    nb::object hex = kit::import_cached("uuid", "uuid4")().attr("hex");
    std::string h = nb::cast<std::string>(hex).substr(0, 8);
    return nb::str(("ionq_hw_" + std::to_string(ms) + "_" + h).c_str());
}

/// The bases a submitted circuit asks for: its `measurement_bases`, else Z, X and Y.
nb::object bases_of(nb::handle circuit) {
    // The bases are copied into a new list, so a later change to the circuit's own sequence does
    // not alter what the job recorded.
    if (nb::object bases = kit::optional_attr(circuit, "measurement_bases"); bases.is_valid())
        return nb::list(bases);
    return nb::list(nb::make_tuple("Z", "X", "Y"));
}

/// The distinct bases in order of first appearance; refuses one that cannot be measured.
std::vector<std::string> runs_of(nb::handle bases) {
    // Submission, execution and formatting all derive their runs from this function. That shared
    // order is what lets a result be matched to its circuit and basis by position alone. For
    // example, Z, X, Z becomes Z, X: two runs, with the repeated Z served by the first one.
    std::vector<std::string> runs;
    for (nb::handle b : bases) {
        // Anything that is not a str becomes the empty string, which matches no basis and so meets
        // the same error as an unknown name.
        std::string s = PyUnicode_Check(b.ptr()) ? nb::cast<std::string>(b) : std::string();
        if (s != "X" && s != "Y" && s != "Z")
            kit::raise_value_error("Cannot measure basis " + kit::repr(b) +
                                   " (measurable bases: 'X', 'Y', 'Z')");
        if (std::find(runs.begin(), runs.end(), s) == runs.end())
            runs.push_back(s);
    }
    return runs;
}

kit::Coro execute_in_thread(nb::object self, nb::object job_id);

// The event loop itself keeps only weak references to tasks, so without this set a running batch
// could be garbage collected. The done callback receives the finished task and discards it from
// the set, which keeps the set from growing.
void keep_task(nb::handle self, nb::object task) {
    nb::object tasks = LUMENOR_GET(self, "_tasks");
    tasks.attr("add")(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
}

// Everything is converted and validated before work is scheduled. A failure there is not raised to
// the caller but stored as a failed job, whose id is returned as usual; get_status and get_results
// then report it. The parameters are owning objects because the coroutine frame may outlive the
// caller's references.
kit::Coro submit_batch(nb::object self, nb::object circuits) {
    nb::object job_id = self.attr("_generate_job_id")();
    nb::list converted, bases;
    nb::object jobs = LUMENOR_GET(self, "_jobs");
    try {
        for (nb::handle c : circuits) {
            // Called through the Python attribute, so a subclass can override the conversion.
            converted.append(self.attr("_convert_to_unified_circuit")(c));
            nb::object b = bases_of(c);
            // Only the refusal matters here and the returned list is dropped: a basis that cannot
            // be measured fails at submission, not later in the background.
            runs_of(b);
            bases.append(b);
        }
    } catch (nb::python_error &e) {
        // Exceptions that do not count as ordinary pass through, and no job is recorded for them.
        if (!kit::is_ordinary(e))
            throw;
        std::string text = "Circuit conversion failed: " + kit::exception_text(e);
        kit::logger().error("Circuit conversion failed: {}", e.value());
        double t = kit::wall_clock();
        // The failed record keeps the circuits as submitted, not the partly converted list. Both
        // times are set to the same moment, so cleanup can age the record like that of any
        // finished job.
        jobs[job_id] =
            adapter_job.make({job_id, circuits, nb::str("failed"), nb::none(),
                              nb::str(text.c_str()), nb::float_(t), nb::float_(t), nb::none()});
        co_return job_id;
    }
    // The record has to be in the table before the task exists, because the task looks its job up
    // by id and returns without running when it finds none.
    jobs[job_id] = adapter_job.make({job_id, converted, nb::str("submitted"), nb::none(),
                                     nb::none(), nb::float_(kit::wall_clock()), nb::none(), bases});
    kit::logger().debug("Job {} submitted ({} circuits)", job_id, nb::len(circuits));
    nb::object loop = kit::import_cached("asyncio", "get_running_loop")();
    nb::object coro = kit::to_object(
        kit::named("IonQBackendClientAdapter._execute_in_thread", execute_in_thread(self, job_id)));
    // The task is not awaited: the caller gets the id back and follows the job through the table.
    keep_task(self, loop.attr("create_task")(coro));
    co_return job_id;
}

/// A copy of `circuit` rotated so that measuring Z reads `basis` (H for X, RX(pi/2) for Y).
nb::object rotated(nb::handle circuit, const std::string &basis) {
    // Z needs no rotation, so the circuit itself is returned. The other bases work on a copy,
    // since the same circuit may still be needed for its remaining runs.
    if (basis == "Z")
        return nb::borrow(circuit);
    nb::object copy = circuit.attr("copy")();
    int64_t n = kit::convert::int64(LUMENOR_GET(circuit, "n_qubits"));
    // Every qubit is rotated the same way: three qubits in basis X get H on 0, 1 and 2 at the end
    // of the circuit.
    for (int64_t q = 0; q < n; ++q) {
        nb::list targets;
        targets.append(q);
        if (basis == "X") {
            copy.attr("add_gate")(gate("H"), "targets"_a = targets);
        } else {
            nb::dict p;
            // With the usual sign of RX, a quarter turn takes the +1 state of Y to |0>, so counts
            // of "0" stand for +1 in all three bases.
            p["angle"] = M_PI / 2;
            copy.attr("add_gate")(gate("RX"), "targets"_a = targets, "parameters"_a = p);
        }
    }
    return copy;
}

// Carries one job from its record to results or an error. It expands circuits into runs, hands the
// blocking batch to a worker thread, waits without blocking the loop, and writes the outcome back
// into the same record object. Ordinary failures end in the record, since submit_batch does not
// await this task.
kit::Coro execute_in_thread(nb::object self, nb::object job_id) {
    nb::object table = LUMENOR_GET(self, "_jobs");
    nb::object record = nb::borrow(PyDict_GetItemWithError(table.ptr(), job_id.ptr()));
    // A job can leave the table between scheduling and this point, for instance when it is
    // cancelled and then cleaned up. A null result with an error set is a failed lookup, not an
    // absent job.
    if (!record.is_valid()) {
        if (PyErr_Occurred())
            kit::raise_current();
        kit::logger().debug("Job {} left the table before it ran; nothing executed", job_id);
        co_return nb::none();
    }
    LUMENOR_SET(record, "status", nb::str("running"));
    kit::logger().debug("Job {} executing in thread pool", job_id);
    nb::object circuits = LUMENOR_GET(record, "circuits");
    nb::object bases = LUMENOR_GET(record, "measurement_bases");
    // Flattens circuits and bases into one list: circuit 0 with Z, X and circuit 1 with Y gives
    // 0-Z, 0-X, 1-Y. format_results walks the results in exactly this order, so the two loops must
    // change together.
    nb::list runs;
    Py_ssize_t i = 0;
    for (nb::handle c : circuits) {
        nb::object b = bases.is_none() ? bases_of(c) : nb::object(bases[nb::int_(i)]);
        for (const std::string &basis : runs_of(b))
            runs.append(rotated(c, basis));
        ++i;
    }
    nb::object hestrel = LUMENOR_GET(self, "hestrel");
    // run_in_executor passes only positional arguments on, so the keywords are bound beforehand.
    nb::object call = kit::import_cached("functools", "partial")(
        hestrel.attr("execute_batch"), "circuits"_a = runs, "shots"_a = LUMENOR_GET(self, "shots"),
        "max_workers"_a = LUMENOR_GET(self, "max_workers"), "use_parallel"_a = true);
    // The hardware backend's batch takes a stop event: set by cancel_job, or when this task is
    // cancelled (its loop shutting down), it stops the batch, which cancels its IonQ jobs.
    nb::object stop = kit::import_cached("threading", "Event")();
    // This looks up an already loaded module and does not import it. If it was never loaded, the
    // backend is taken not to be the hardware one; null without an error means just that.
    PyObject *brastel = PyImport_GetModule(nb::str("lumenor.backends.brastel").ptr());
    if (brastel) {
        nb::object hardware = nb::steal(brastel).attr("IonQHardwareBackend");
        if (kit::check(PyObject_IsInstance(hestrel.ptr(), hardware.ptr())) == 1) {
            // The extra keyword is given only to instances of the hardware class; other backends
            // are called without it and get no entry in `_stops`.
            call = kit::import_cached("functools", "partial")(call, "cancel_event"_a = stop);
            nb::object stops = LUMENOR_GET(self, "_stops");
            // Registered under the job id, where cancel_job looks for it while the batch runs.
            kit::check(PyObject_SetItem(stops.ptr(), job_id.ptr(), stop.ptr()));
        }
    } else if (PyErr_Occurred()) {
        kit::raise_current();
    }
    // A local with a destructor covers every exit, including an exception thrown out of the await,
    // because it lives in the coroutine frame.
    struct Forget {  // the job's stop event leaves the table however the execution ends
        nb::object stops, job_id;
        ~Forget() {
            // The destructor may run while a Python exception is pending. That exception is set
            // aside first, so that a KeyError from deleting an id with no event can be cleared
            // without losing it.
            PyObject *saved = kit::fetch_exception();
            if (PyDict_Check(stops.ptr()) && PyDict_DelItem(stops.ptr(), job_id.ptr()) < 0)
                PyErr_Clear();
            if (saved)
                kit::restore_exception(saved);
        }
    } forget{LUMENOR_GET(self, "_stops"), job_id};
    nb::object loop = kit::import_cached("asyncio", "get_running_loop")();
    try {
        // None selects the loop's default executor.
        nb::object running = loop.attr("run_in_executor")(nb::none(), call);
        nb::object results = co_await running;
        double t = kit::wall_clock();
        // Results are stored before the status changes, so a reader who sees "completed" also
        // finds them.
        LUMENOR_SET(record, "results", nb::list(results));
        LUMENOR_SET(record, "status", nb::str("completed"));
        LUMENOR_SET(record, "completed_at", nb::float_(t));
        // Measured from submission, so the time includes any wait for a free worker thread.
        double elapsed = t - kit::convert::real(LUMENOR_GET(record, "submitted_at"));
        kit::logger().info("Job {} completed successfully ({} results, {:.1f}s)", job_id,
                           nb::len(results), elapsed);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e)) {
            // Cancelling the task does not interrupt the worker thread, which is still inside the
            // batch call. Setting the event is how the thread is told to stop, and the exception
            // then goes on to the loop.
            stop.attr("set")();
            throw;
        }
        // The text is written before the status, so get_results finds the message once it sees
        // "failed".
        LUMENOR_SET(record, "error", nb::str(kit::exception_text(e).c_str()));
        LUMENOR_SET(record, "status", nb::str("failed"));
        LUMENOR_SET(record, "completed_at", nb::float_(kit::wall_clock()));
        kit::logger().handle().attr("error")(
            nb::str(("Job " + kit::str(job_id) + " failed: " + kit::exception_text(e)).c_str()),
            "exc_info"_a = e.value());
    }
    co_return nb::none();
}

// Returns an invalid object for an unknown id and raises only when the lookup itself fails.
// Callers must test is_valid before they read the record.
nb::object find(nb::handle self, nb::handle job_id) {
    nb::object table = LUMENOR_GET(self, "_jobs");
    PyObject *r = PyDict_GetItemWithError(table.ptr(), job_id.ptr());
    if (!r && PyErr_Occurred())
        kit::raise_current();
    return nb::borrow(r);
}

kit::Coro get_status(nb::object self, nb::object job_id) {
    nb::object record = find(self, job_id);
    // An unknown id is an answer here and not an error, whereas get_results raises a ValueError
    // for it.
    co_return record.is_valid() ? LUMENOR_GET(record, "status") : nb::object(nb::str("not_found"));
}

kit::Coro get_results(nb::object self, nb::object job_id) {
    nb::object record = find(self, job_id);
    std::string id = kit::str(job_id);
    if (!record.is_valid())
        kit::raise_value_error("Job " + id + " not found");
    std::string status = nb::cast<std::string>(LUMENOR_GET(record, "status"));
    // Results are stored raw and formatted anew on each call, through the attribute so that a
    // subclass can change the format.
    if (status == "completed")
        co_return self.attr("_format_results")(LUMENOR_GET(record, "results"),
                                               LUMENOR_GET(record, "circuits"),
                                               LUMENOR_GET(record, "measurement_bases"));
    if (status == "failed")
        kit::raise_runtime_error("Job " + id +
                                 " failed: " + kit::str(LUMENOR_GET(record, "error")));
    // Reached for every status other than completed and failed, so a cancelled job ends here too,
    // with its status in the message.
    kit::raise_runtime_error("Job " + id + " not completed yet (status: " + status + ")");
}

// An unknown or already finished job is left alone without an error.
kit::Coro cancel_job(nb::object self, nb::object job_id) {
    nb::object record = find(self, job_id);
    if (record.is_valid()) {
        nb::object status = LUMENOR_GET(record, "status");
        if (status.equal(nb::str("submitted")) || status.equal(nb::str("running"))) {
            LUMENOR_SET(record, "status", nb::str("cancelled"));
            // cleanup_old_jobs measures age from this time, so a cancelled job needs it to be
            // removable.
            LUMENOR_SET(record, "completed_at", nb::float_(kit::wall_clock()));
            kit::logger().info("Job {} marked as cancelled", job_id);
            // A batch of the hardware backend stops and cancels its IonQ jobs.
            PyObject *stop =
                PyDict_GetItemWithError(LUMENOR_GET(self, "_stops").ptr(), job_id.ptr());
            // An event exists only while a batch of the hardware backend is executing. A job not
            // yet started, or one on another backend, is marked in the table and nothing more. The
            // borrowed reference keeps the event alive while set runs.
            if (stop)
                nb::borrow(stop).attr("set")();
            else if (PyErr_Occurred())
                kit::raise_current();
        }
    }
    co_return nb::none();
}

// A submitted job that has not started counts only in the total. With one job submitted, one
// running and one completed, the result is total 3, active 1 and completed 1.
nb::object get_stats(nb::handle self) {
    int64_t total = 0, active = 0, completed = 0, failed = 0, cancelled = 0;
    // The job table changes from the executor's threads while a status is read: its entries
    // are copied first.
    for (auto &[id, record] : kit::dict_items(LUMENOR_GET(self, "_jobs"))) {
        ++total;
        std::string s = nb::cast<std::string>(LUMENOR_GET(record, "status"));
        active += s == "running";
        completed += s == "completed";
        failed += s == "failed";
        cancelled += s == "cancelled";
    }
    nb::dict out;
    out["total_jobs"] = total;
    out["active_jobs"] = active;
    out["completed_jobs"] = completed;
    out["failed_jobs"] = failed;
    out["cancelled_jobs"] = cancelled;
    return out;
}

// Works in two passes, first collecting the ids and then deleting them. Age counts from
// completion, not from submission.
void cleanup_old_jobs(nb::handle self, kit::Int<"max_age_seconds", 3600> max_age) {
    double t = kit::wall_clock();
    double limit = kit::convert::real(max_age.object);
    nb::object jobs = LUMENOR_GET(self, "_jobs");
    nb::list old;
    for (auto &[id, record] : kit::dict_items(jobs)) {
        std::string s = nb::cast<std::string>(LUMENOR_GET(record, "status"));
        // Submitted and running jobs stay whatever their age, because their task may still write
        // to the record.
        if (s != "completed" && s != "failed" && s != "cancelled")
            continue;
        nb::object done = LUMENOR_GET(record, "completed_at");
        // A finished status with no completion time, or a time of zero, gives no age to compare,
        // so the record stays.
        if (done.is_none() || !kit::truthy(done))
            continue;
        // The comparison is strict: with the default limit a job exactly 3600 seconds old is kept.
        if (t - kit::convert::real(done) > limit)
            old.append(id);
    }
    for (nb::handle id : old)
        kit::check(PyObject_DelItem(jobs.ptr(), id.ptr()));
    if (nb::len(old) > 0)
        kit::logger().debug("Cleaned up {} old jobs", nb::len(old));
}

// ---------------------------------------------------------------------------------------------
// Layer circuits to core circuits

/// Gates that prepare the normalised real row `data` from |0...0>, qubit 0 the most
/// significant bit of the amplitude index: a tree of uniformly controlled RY rotations, each
/// written as RY gates and CNOTs.
void prepare_row(nb::handle out, const std::vector<double> &amps, int64_t n) {
    // The caller guarantees at least one qubit and exactly 2^n normalised amplitudes; neither is
    // checked here. The circuit built has 2^n - 1 RY gates and 2^n - 2 CNOTs, so two qubits take
    // three and two.
    const size_t dim = size_t{1} << n;
    // norms[k][p]: norm of the amplitudes whose top k bits spell p.
    std::vector<std::vector<double>> norms(n + 1);
    // The table holds sums of squares, which is why the square root is taken where the angles are
    // computed. For amplitudes 0.6, 0, 0, 0.8 the last level is 0.36, 0, 0, 0.64.
    norms[n].resize(dim);
    for (size_t j = 0; j < dim; ++j)
        norms[n][j] = amps[j] * amps[j];
    for (int64_t k = n - 1; k >= 0; --k) {
        norms[k].resize(size_t{1} << k);
        // The children of prefix p are p followed by 0 and by 1, at indices 2p and 2p + 1. In the
        // example level 1 becomes 0.36, 0.64 and level 0 becomes 1.
        for (size_t p = 0; p < norms[k].size(); ++p)
            norms[k][p] = norms[k + 1][2 * p] + norms[k + 1][2 * p + 1];
    }
    auto add = [&](const char *kind, std::initializer_list<int64_t> qubits, double angle,
                   bool has_angle) {
        nb::list targets;
        for (int64_t q : qubits)
            targets.append(q);
        if (has_angle) {
            nb::dict params;
            params["angle"] = angle;
            out.attr("add_gate")(gate(kind), "targets"_a = targets, "parameters"_a = params);
        } else {
            out.attr("add_gate")(gate(kind), "targets"_a = targets);
        }
    };
    // Level k turns qubit k by an angle that depends on the k qubits before it, splitting the
    // weight of each prefix between its two children. Levels must run from the top, since each one
    // relies on the qubits above already holding their prefix weights.
    for (int64_t k = 0; k < n; ++k) {
        const size_t count = size_t{1} << k;
        std::vector<double> alpha(count);
        for (size_t p = 0; p < count; ++p) {
            // The last level uses the amplitudes themselves, so the signs of the data enter here;
            // the levels above see only magnitudes. For 0.6, -0.8 on one qubit the angle is about
            // -1.855, whose half has cosine 0.6 and sine -0.8. A branch of zero weight gives
            // atan2(0, 0) = 0, so no division is needed.
            if (k == n - 1)
                alpha[p] = 2.0 * std::atan2(amps[2 * p + 1], amps[2 * p]);
            else
                alpha[p] = 2.0 * std::atan2(std::sqrt(norms[k + 1][2 * p + 1]),
                                            std::sqrt(norms[k + 1][2 * p]));
        }
        // The first qubit has no controls, and a plain rotation suffices.
        if (k == 0) {
            add("RY", {0}, alpha[0], true);
            continue;
        }
        // Neighbouring Gray codes differ in one bit, and so do the last and the first. One CNOT
        // between rotations is therefore enough to move from one sign pattern to the next.
        auto gray = [](size_t i) { return i ^ (i >> 1); };
        for (size_t i = 0; i < count; ++i) {
            // Each prefix angle must equal the signed sum of the emitted rotations, a minus
            // standing where p and the Gray code share an odd number of set bits. Solving for the
            // rotations gives the same signs divided by the count. With prefix angles 0 and pi,
            // the rotations are pi/2 and -pi/2: added for prefix 0 they give 0, subtracted for
            // prefix 1 they give pi.
            double theta = 0.0;
            for (size_t p = 0; p < count; ++p)
                theta += (__builtin_popcountll(p & gray(i)) & 1 ? -1.0 : 1.0) * alpha[p];
            theta /= double(count);
            add("RY", {k}, theta, true);
            // The modulo closes the cycle, so each control is used an even number of times and the
            // CNOTs leave no net flip on the target. Exactly one bit is set in the result, never
            // zero, which the bit scan below requires.
            size_t changed = gray(i) ^ gray((i + 1) % count);
            int bit = __builtin_ctzll(changed);
            // Qubit 0 is the most significant bit of the prefix, so bit b belongs to qubit k - 1 -
            // b: at level 3, bit 0 is qubit 2 and bit 2 is qubit 0.
            add("CNOT", {k - 1 - bit, k}, 0.0, false);
        }
    }
}

/// The bound data row as normalised real amplitudes; refuses what cannot be prepared.
std::vector<double> data_row(nb::handle data, int64_t n) {
    nb::handle np = kit::import_cached("numpy");
    nb::object arr = np.attr("asarray")(data);
    // Tested before the conversion to float64, which would discard the imaginary parts. The test
    // looks at the type, so complex data with zero imaginary parts is refused as well.
    if (kit::truthy(np.attr("iscomplexobj")(arr)))
        kit::raise_value_error("the data row holds complex values; only real rows can be prepared");
    // The array is flattened in row order, so a 2 by 2 array is accepted as four amplitudes.
    arr = np.attr("ascontiguousarray")(arr, "dtype"_a = np.attr("float64")).attr("ravel")();
    std::vector<double> v = nb::cast<std::vector<double>>(arr.attr("tolist")());
    const size_t dim = size_t{1} << n;
    if (v.size() != dim)
        kit::raise_value_error("the data row has " + std::to_string(v.size()) +
                               " entries, expected " + std::to_string(dim) + " for " +
                               std::to_string(n) + " qubits");
    double norm = 0;
    for (double x : v) {
        // A NaN or infinity would spread through the norm into every amplitude.
        if (!std::isfinite(x))
            kit::raise_value_error("the data row holds a value that is not finite");
        norm += x * x;
    }
    // An all-zero row has no direction to normalise, and the division below would be by zero.
    if (norm == 0.0)
        kit::raise_value_error("the data row is all zeros");
    // The norm variable holds the sum of squares: 3, 4 gives 25 and the row becomes 0.6, 0.8.
    for (double &x : v)
        x /= std::sqrt(norm);
    return v;
}

/// `params.__contains__(key)`, as a truth value.
bool holds(nb::handle params, nb::handle key) {
    return kit::truthy(params.attr("__contains__")(key));
}

nb::object convert(nb::handle self, kit::Any<"circuit"> circuit_arg) {
    nb::handle circuit = circuit_arg.object;
    // A circuit already in the core form is returned as the same object, not a copy.
    if (kit::check(PyObject_IsInstance(circuit.ptr(), unified_circuit.ptr())))
        return nb::borrow(circuit);
    if (!kit::has_attr(circuit, "n_qubits") || !kit::has_attr(circuit, "gates"))
        kit::raise_type_error("Cannot convert " + std::string(kit::py_type_name(circuit)) +
                              " to UnifiedCircuit. Expected UnifiedCircuit or QuantumCircuit with "
                              "n_qubits and gates attributes.");
    nb::object n_qubits = LUMENOR_GET(circuit, "n_qubits");
    nb::object out = unified_circuit("n_qubits"_a = n_qubits);
    nb::object gates = LUMENOR_GET(circuit, "gates");
    auto &log = kit::logger();
    log.info("Converting circuit with {} qubits, {} gates", n_qubits, nb::len(gates));
    // The qubit count affects only logging: parameter names and the check for NaN or infinite
    // angles are limited to circuits of at most four qubits.
    bool small =
        kit::check(PyObject_RichCompareBool(n_qubits.ptr(), nb::int_(4).ptr(), Py_LE)) == 1;
    bool has_params = kit::has_attr(circuit, "parameters");
    if (small && has_params) {
        nb::object keys = nb::list(nb::object(LUMENOR_GET(circuit, "parameters")).attr("keys")());
        log.info("Circuit parameters: {}", keys[nb::slice(nb::none(), nb::int_(10), nb::none())]);
    }
    // Counts every gate met, including those skipped below, for the summary in the log.
    nb::dict seen;
    nb::handle isnan = kit::import_cached("numpy", "isnan"),
               isinf = kit::import_cached("numpy", "isinf");
    for (nb::handle g : gates) {
        // A gate without a type gets the empty string and ends in the unknown-gate warning. Types
        // that are not str are compared by their text form.
        nb::object type = g.attr("get")("type", "");
        nb::object count = seen.attr("get")(type, 0);
        seen[type] = nb::steal(kit::check(PyNumber_Add(count.ptr(), nb::int_(1).ptr())));
        std::string t = PyUnicode_Check(type.ptr()) ? nb::cast<std::string>(type) : kit::str(type);
        if (t == "encoding") {
            nb::object params =
                has_params ? nb::object(LUMENOR_GET(circuit, "parameters")) : nb::object();
            bool has_data =
                params.is_valid() && !params.is_none() && holds(params, nb::str("data"));
            // Without a "data" entry the encoding gate adds nothing to the circuit.
            if (!has_data) {
                log.debug("Skipping encoding gate (data embedded via parameterized gates)");
                continue;
            }
            int64_t n = kit::convert::int64(n_qubits);
            // Checked before 2^n is used as a size. At the upper limit of 20 the row has 1,048,576
            // entries.
            if (n < 1 || n > 20)
                kit::raise_value_error("a data row can be prepared on 1 to 20 qubits, not " +
                                       std::to_string(n));
            std::vector<double> amps = data_row(params["data"], n);
            Py_ssize_t before = nb::len(LUMENOR_GET(out, "gates"));
            prepare_row(out, amps, n);
            log.debug("Encoding gate prepares the data row with {} gates",
                      nb::len(LUMENOR_GET(out, "gates")) - before);
            continue;
        }
        if (t == "RY" || t == "RZ" || t == "H" || t == "X" || t == "Y" || t == "Z") {
            nb::object qubit = g.attr("get")("qubit");
            // Compared with None and not tested for truth, because qubit 0 is valid.
            if (qubit.is_none()) {
                log.warning("Skipping {} gate - no qubit specified", type);
                continue;
            }
            nb::object param = g.attr("get")("param");
            nb::object theta = nb::float_(0.0);
            // The gate names its parameter, and the angle comes from the circuit's bound
            // parameters. A missing name, or a name not bound there, leaves the angle at 0.0. H,
            // X, Y and Z ignore the value.
            if (kit::truthy(param)) {
                nb::object params = LUMENOR_GET(circuit, "parameters");
                if (holds(params, param))
                    theta = params[param];
            }
            if (small && (kit::truthy(isnan(theta)) || kit::truthy(isinf(theta))))
                log.error("Invalid parameter value for {} gate: {}={}", type, param, theta);
            nb::list targets;
            targets.append(qubit);
            if (t == "RY" || t == "RZ") {
                nb::dict p;
                p["angle"] = theta;
                out.attr("add_gate")(gate(t.c_str()), "targets"_a = targets, "parameters"_a = p);
            } else {
                out.attr("add_gate")(gate(t.c_str()), "targets"_a = targets);
            }
            continue;
        }
        if (t == "CNOT") {
            nb::object control = g.attr("get")("control"), target = g.attr("get")("target");
            if (control.is_none() || target.is_none()) {
                log.warning("Skipping CNOT gate - control or target not specified");
                continue;
            }
            nb::list targets;
            // The control goes first, the same target order that prepare_row uses for its CNOTs.
            targets.append(control);
            targets.append(target);
            out.attr("add_gate")(gate("CNOT"), "targets"_a = targets);
            continue;
        }
        log.warning("Unknown gate type: {}, skipping", type);
    }
    log.info("Gate types seen: {}", seen);
    log.info("Converted circuit has {} gates", nb::len(LUMENOR_GET(out, "gates")));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Expectation results

nb::object extract(nb::handle self, kit::Dict<"counts"> counts,
                   kit::Any<"total_shots"> total_shots_arg, kit::List<"measurement_bases"> bases) {
    // The estimate does not depend on the basis name: "0" counts as +1 and any other character as
    // -1. The circuit must already have been rotated so that these characters speak for the wanted
    // basis.
    nb::object total = kit::convert::integer(total_shots_arg.object, "total_shots");
    nb::dict out;
    // The caller's containers are walked through strong copies: a key's __len__ or __eq__, a
    // count's division and a basis's hash are Python code that may change them.
    kit::Snapshot base_names(bases.get());
    auto entries = kit::dict_items(counts.object);
    // Without counts each basis still gets a key, with an empty list as its value.
    if (entries.empty()) {
        for (nb::handle b : base_names)
            out[b] = nb::list();
        return out;
    }
    // Plain estimate of <Z> per character position: (shots with "0") - (shots with anything else).
    Py_ssize_t n = nb::len(entries.front().first);
    std::vector<nb::object> values;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // For counts "00": 600 and "01": 400 out of 1000 shots, position 0 gives 1.0 - 0 = 1.0 and
        // position 1 gives 0.6 - 0.4 = 0.2.
        nb::object zero = nb::float_(0.0), one = nb::float_(0.0);
        for (auto &[k, v] : entries) {
            if (nb::len(k) <= i)
                continue;
            // Python division is used, so a total of zero raises an error when there are counts to
            // divide.
            nb::object share = nb::steal(kit::check(PyNumber_TrueDivide(v.ptr(), total.ptr())));
            nb::object ch = k[nb::int_(i)];
            if (ch.equal(nb::str("0")))
                zero = nb::steal(kit::check(PyNumber_Add(zero.ptr(), share.ptr())));
            else
                one = nb::steal(kit::check(PyNumber_Add(one.ptr(), share.ptr())));
        }
        double e =
            kit::convert::real(nb::steal(kit::check(PyNumber_Subtract(zero.ptr(), one.ptr()))));
        // Rounding, or counts that add up to more than the given total, could push the value
        // outside the range of an expectation.
        values.push_back(nb::float_(std::clamp(e, -1.0, 1.0)));
    }
    // Each basis gets its own list, so changing one later does not alter the others.
    for (nb::handle b : base_names) {
        nb::list l;
        for (auto &v : values)
            l.append(v);
        out[b] = l;
    }
    return out;
}

nb::object format_results(nb::handle self, kit::List<"execution_results"> results,
                          kit::List<"circuits"> circuits,
                          kit::List<"measurement_bases", kit::none> bases_arg) {
    // Two layouts are handled: without recorded bases there is one result per circuit, and with
    // them one result per distinct basis of each circuit.
    nb::list out;
    // Snapshots: the overridable extraction may change the caller's lists.
    kit::Snapshot res(results.get()), circs(circuits.get());
    Py_ssize_t nr = res.size(), nc = circs.size();
    auto entry = [&](nb::handle expectations, nb::handle r) {
        nb::dict d;
        d["expectations"] = expectations;
        d["counts"] = LUMENOR_GET(r, "counts");
        d["metadata"] = LUMENOR_GET(r, "metadata");
        return d;
    };
    if (bases_arg.is_none()) {
        // One result per circuit, every basis estimated from that one run.
        for (Py_ssize_t i = 0; i < nr; ++i) {
            nb::handle r = res[i];
            // A result with no matching circuit falls back to Z, X and Y.
            nb::object bases =
                i < nc ? bases_of(circs[i]) : nb::object(nb::list(nb::make_tuple("Z", "X", "Y")));
            nb::object ex = self.attr("_extract_expectations")(
                LUMENOR_GET(r, "counts"), LUMENOR_GET(r, "total_shots"), bases);
            out.append(entry(ex, r));
        }
        return out;
    }
    // One run per distinct basis of each circuit, in order; counts and metadata from the Z run.
    nb::object all_bases = bases_arg.get();
    Py_ssize_t next = 0;
    // The length of the bases list is read again on each pass, because the overridable extraction
    // could have changed the list.
    for (Py_ssize_t i = 0; i < nc && i < nb::len(all_bases); ++i) {
        nb::object bases = all_bases[nb::int_(i)];
        std::vector<std::string> runs = runs_of(bases);
        // A circuit is formatted only when all its runs are present. With bases Z, X and then Y, Z
        // but three results, the first circuit takes two; the second would need 2 + 2 = 4 > 3, so
        // the loop ends with one entry.
        if (next + (Py_ssize_t) runs.size() > nr)
            break;
        nb::dict by_basis;
        // Consumes results in the order in which execute_in_thread laid out the runs.
        for (const auto &b : runs)
            by_basis[b.c_str()] = res[next++];
        nb::dict expectations;
        // Walks the bases as requested, repeats included; a repeated basis reads the same run
        // again.
        for (nb::handle b : bases) {
            nb::object r = by_basis[b];
            nb::list one;
            // Only one basis is passed, because this run was rotated for that basis and says
            // nothing about the others.
            one.append(b);
            nb::object ex = self.attr("_extract_expectations")(LUMENOR_GET(r, "counts"),
                                                               LUMENOR_GET(r, "total_shots"), one);
            expectations[b] = ex[b];
        }
        nb::object source = by_basis.contains("Z") ? nb::object(by_basis["Z"])
                                                   : nb::object(by_basis[nb::str(runs[0].c_str())]);
        out.append(entry(expectations, source));
    }
    return out;
}

}  // namespace
}  // namespace lumenor::runtime

using namespace lumenor::runtime;

LUMENOR_MODULE(m) {
    m.doc() = "The IonQ hardware backend as an asynchronous backend client.";
    kit::import_cached("numpy");
    kit::import_cached("functools");
    m.attr("BackendClient") = kit::import_cached("lumenor.runtime.fennick", "BackendClient");
    // These must be set before an adapter is used, since conversion and gate creation read the
    // handles without checking them.
    unified_circuit = kit::import_cached("lumenor.core", "UnifiedCircuit");
    gate_type = kit::import_cached("lumenor.core", "GateType");
    m.attr("UnifiedCircuit") = unified_circuit;
    m.attr("GateType") = gate_type;

    // The order of the fields is also the order of the values that submit_batch passes to make, so
    // a new or moved field means changing both calls there.
    adapter_job = kit::RecordBuilder(m, "AdapterJob")
                      .doc("One submitted batch: its id, converted circuits, status, execution "
                           "results or error,\n"
                           "times, and the bases measured for each circuit.")
                      .field("job_id", kit::Kind::string)
                      .field("circuits", kit::Kind::list)
                      .field("status", kit::Kind::string)
                      .field("results", kit::Kind::list, kit::Default::none)
                      .field("error", kit::Kind::string, kit::Default::none)
                      .field_default("submitted_at", kit::Kind::real, nb::float_(0.0))
                      .field("completed_at", kit::Kind::real, kit::Default::none)
                      .field("measurement_bases", kit::Kind::list, kit::Default::none)
                      .finish();

    // The underscored methods are registered because the coroutines call them through self, where
    // a subclass may replace them.
    kit::ClassBuilder(m, "IonQBackendClientAdapter", nb::make_tuple(m.attr("BackendClient")))
        .doc("Serves a blocking IonQHardwareBackend as an asynchronous backend client: each batch\n"
             "runs on the event loop's default thread pool.\n\n"
             "    adapter = IonQBackendClientAdapter(backend, max_workers=10, shots=1024)")
        .def("__init__", &init)
        .def(
            "submit_batch",
            [](nb::handle self, kit::List<"circuits"> c) {
                // The coroutine runs after this call has returned, so it gets owning references to
                // the adapter and its argument instead of the bare handle. The other coroutine
                // methods below do the same.
                return submit_batch(nb::borrow(self), c.object);
            },
            kit::coroutine, "The new job's id; the batch runs in the background.")
        .def(
            "_execute_in_thread",
            [](nb::handle self, kit::Str<"job_id"> j) {
                return execute_in_thread(nb::borrow(self), j.object);
            },
            kit::coroutine)
        .def(
            "get_status",
            [](nb::handle self, kit::Str<"job_id"> j) {
                return get_status(nb::borrow(self), j.object);
            },
            kit::coroutine, "submitted, running, completed, failed, cancelled or not_found.")
        .def(
            "get_results",
            [](nb::handle self, kit::Str<"job_id"> j) {
                return get_results(nb::borrow(self), j.object);
            },
            kit::coroutine, "One expectation result per submitted circuit of a completed job.")
        .def(
            "cancel_job",
            [](nb::handle self, kit::Str<"job_id"> j) {
                return cancel_job(nb::borrow(self), j.object);
            },
            kit::coroutine, "Marks a submitted or running job as cancelled.")
        .def("_generate_job_id", &generate_job_id)
        .def("_convert_to_unified_circuit", &convert)
        .def("_format_results", &format_results)
        .def("_extract_expectations", &extract)
        .def("get_stats", &get_stats, kit::plain, "Jobs in the table by state.")
        .def("cleanup_old_jobs", &cleanup_old_jobs, kit::plain,
             "Removes finished jobs older than max_age_seconds.")
        .finish();
}
