// Metric records (one row of the metrics file each) and the asynchronous logger that hands
// them to the writer thread without waiting for disk.
#include "lumenor/kit/kit.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;

namespace lumenor::storage {

namespace {

// Selects a field's annotation and fallback default. It does not restrict values, since
// build_record passes Kind::any for every field whatever its type here.
enum class Type { integer, real, optional_real, text };

// One entry per record field. The entry's position in its table is also the index used with
// record.get, record.field_name and the defaults vector, so reordering a table changes all of them
// together and also the key order of to_dict.
struct FieldDef {
    const char *name;
    Type type;
    bool required;
};

// TrainingMetrics: the basic row.
constexpr FieldDef training_fields[] = {
    {"epoch", Type::integer, true},
    {"step", Type::integer, true},
    {"timestamp", Type::real, true},
    {"train_loss", Type::real, true},
    {"val_loss", Type::optional_real, false},
    {"grad_norm", Type::real, false},
    {"grad_max", Type::real, false},
    {"grad_min", Type::real, false},
    {"circuit_execution_time_ms", Type::real, false},
    {"circuits_executed", Type::integer, false},
    {"qubits_used", Type::integer, false},
    {"shots_per_circuit", Type::integer, false},
    {"backend", Type::text, false},
    {"queue_time_ms", Type::optional_real, false},
    {"cost_usd", Type::optional_real, false},
    {"credits_used", Type::optional_real, false},
    {"batch_time_ms", Type::real, false},
    {"throughput_samples_per_sec", Type::real, false},
};
// Bounds the index loops over training_record and training_defaults as well as the table itself;
// all three hold their entries in the same order.
constexpr size_t n_training = std::size(training_fields);

// QuantumMetrics: the extended row, with the basic fields in another order.
constexpr FieldDef quantum_fields[] = {
    {"epoch", Type::integer, true},
    {"step", Type::integer, true},
    {"timestamp", Type::real, true},
    {"train_loss", Type::real, true},
    {"val_loss", Type::optional_real, false},
    {"grad_norm", Type::real, false},
    {"gradient_variance", Type::real, false},
    {"gradient_snr", Type::real, false},
    {"circuit_depth", Type::integer, false},
    {"entangling_gates", Type::integer, false},
    {"measurement_bases_used", Type::integer, false},
    {"shots_per_circuit", Type::integer, false},
    {"expressibility_score", Type::optional_real, false},
    {"entanglement_entropy", Type::optional_real, false},
    {"circuit_execution_time_ms", Type::real, false},
    {"measurement_efficiency", Type::real, false},
    {"cache_hit_rate", Type::real, false},
    {"shots_used", Type::integer, false},
    {"estimated_cost_usd", Type::real, false},
    {"circuits_executed", Type::integer, false},
    {"qubits_used", Type::integer, false},
    {"backend", Type::text, false},
    {"queue_time_ms", Type::optional_real, false},
    {"grad_max", Type::real, false},
    {"grad_min", Type::real, false},
    {"cost_usd", Type::optional_real, false},
    {"credits_used", Type::optional_real, false},
    {"batch_time_ms", Type::real, false},
    {"throughput_samples_per_sec", Type::real, false},
};
constexpr size_t n_quantum = std::size(quantum_fields);

/// Defaults that differ from the zero of their type.
nb::object default_of(const FieldDef &f) {
    // The names are tested before the type switch because the type alone would give 0, 0.0 or an
    // empty text. The tests apply to both tables, so shots_per_circuit starts at 1024 in either
    // record.
    std::string name = f.name;
    if (name == "shots_per_circuit")
        return nb::int_(1024);
    if (name == "backend")
        return nb::str("simulator");
    if (name == "measurement_bases_used")
        return nb::int_(1);
    if (name == "measurement_efficiency")
        return nb::float_(1.0);
    switch (f.type) {
    case Type::integer:
        return nb::int_(0);
    case Type::real:
        return nb::float_(0.0);
    // None is also the signal by which build_record chooses Default::none over Default::value.
    case Type::optional_real:
        return nb::none();
    case Type::text:
        return nb::str("");
    }
    return nb::none();
}

// Builds the Python type shown for a field. The optional case subscripts typing.Optional with
// float, which yields Optional[float]; the other cases take a new reference to a cached type.
nb::object annotation_of(Type t) {
    switch (t) {
    case Type::integer:
        return nb::borrow(kit::import_cached("builtins", "int"));
    case Type::real:
        return nb::borrow(kit::import_cached("builtins", "float"));
    case Type::optional_real:
        return kit::import_cached("typing", "Optional")[kit::import_cached("builtins", "float")];
    case Type::text:
        return nb::borrow(kit::import_cached("builtins", "str"));
    }
    return nb::borrow(kit::import_cached("typing", "Any"));
}

// N is deduced from the table, so the loop cannot run past it. The defaults are only appended, one
// per field, so defaults must arrive empty for defaults[i] to belong to fields[i].
template <size_t N>
kit::Record build_record(nb::module_ &m, const char *name, const char *doc,
                         const FieldDef (&fields)[N], std::vector<nb::object> &defaults) {
    kit::RecordBuilder builder(m, name);
    builder.doc(doc);
    for (const FieldDef &f : fields) {
        nb::object ann = annotation_of(f.type);
        if (f.required) {
            builder.field(f.name, kit::Kind::any, kit::Default::required, nb::handle(), ann);
            // An invalid object stands in for a field without a default, to keep the indexes
            // aligned. The module's set-up recognises it with is_valid() when it fills
            // row_template.
            defaults.push_back(nb::object());
        } else {
            nb::object d = default_of(f);
            builder.field(f.name, kit::Kind::any,
                          d.is_none() ? kit::Default::none : kit::Default::value, d, ann);
            defaults.push_back(d);
        }
    }
    return builder.finish();
}

// Filled once by the module's set-up, and read from then on by to_dict and to_training_metrics.
kit::Record training_record, quantum_record;
std::vector<nb::object> training_defaults, quantum_defaults;
/// A TrainingMetrics row with every default set, copied for each logged row.
PyObject *row_template = nullptr;

/// Values that a deep copy returns unchanged.
bool is_atomic(PyObject *v) {
    // Floats, ints and strings must match exactly, because an instance of a subclass can carry
    // attributes or its own copy behaviour and has to go through copy.deepcopy. bool cannot be
    // subclassed, so the plain check is enough for it.
    return v == Py_None || PyFloat_CheckExact(v) || PyLong_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBool_Check(v);
}

nb::object deep_copy(nb::handle v) {
    if (is_atomic(v.ptr()))
        return nb::borrow(v);
    return kit::import_cached("copy", "deepcopy")(v);
}

/// The record's fields as a new dictionary in declaration order, deep-copied as
/// `dataclasses.asdict` copies them (plain values are shared, being immutable).
nb::object record_to_dict(const kit::Record &record, size_t n, nb::handle self) {
    // An instance of a subclass may have fields that the first n indexes do not cover, so only the
    // exact type takes the fast path and the rest goes to dataclasses.asdict.
    if ((PyObject *) Py_TYPE(self.ptr()) != record.type().ptr())
        return kit::import_cached("dataclasses", "asdict")(self);
    // All values are fetched and checked before the dictionary is built. A single list or other
    // non-plain value sends the whole record to asdict, which copies nested values, so no
    // half-filled dictionary has to be thrown away.
    std::vector<nb::object> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = record.get(self, i);
        if (!is_atomic(values[i].ptr()))
            return kit::import_cached("dataclasses", "asdict")(self);
    }
    nb::object out = nb::steal(kit::check(PyDict_New()));
    for (size_t i = 0; i < n; ++i)
        kit::check(PyDict_SetItem(out.ptr(), record.field_name(i), values[i].ptr()));
    return out;
}

// Linear search by name; the result n, one past the last index, means not found.
size_t field_index(const FieldDef *fields, size_t n, const char *name) {
    for (size_t i = 0; i < n; ++i)
        if (std::string(fields[i].name) == name)
            return i;
    return n;
}

// Relies on every name in training_fields also being in quantum_fields: a field added to the basic
// table alone would get the index n_quantum here, which is no field of the record.
nb::object to_training_metrics(nb::handle self) {
    std::vector<nb::handle> values;
    std::vector<nb::object> held;
    for (size_t i = 0; i < n_training; ++i) {
        // The two tables order their fields differently, so each index is looked up by name. For
        // example, grad_max is field 6 of the basic row but field 23 of the extended one.
        size_t j = field_index(quantum_fields, n_quantum, training_fields[i].name);
        nb::object v = quantum_record.get(self, j);
        // The test is for truth, not for None, so a cost_usd of 0.0 is replaced too: with an
        // estimated_cost_usd of 1.25 the result holds 1.25. If neither was set, the result holds
        // the estimate's default 0.0, not None.
        if (std::string(training_fields[i].name) == "cost_usd" && !kit::truthy(v))
            v = quantum_record.get(self,
                                   field_index(quantum_fields, n_quantum, "estimated_cost_usd"));
        held.push_back(v);
    }
    // Made without values and then filled field by field. The loop sets every field, among them
    // the four required ones that have no default.
    nb::object out = training_record.make({});
    for (size_t i = 0; i < n_training; ++i)
        kit::check(PyObject_SetAttr(out.ptr(), training_record.field_name(i), held[i].ptr()));
    return out;
}

// ---------------------------------------------------------------------------------------------
// The logger

nb::object row_from_template() { return nb::steal(kit::check(PyDict_Copy(row_template))); }

// PyDict_SetItem takes its own reference to the value, so callers may pass a temporary such as a
// new float.
void set_item(nb::handle row, PyObject *key, nb::handle value) {
    kit::check(PyDict_SetItem(row.ptr(), key, value.ptr()));
}

// Looks push up on the buffer at each call. The returned object is held only so that its reference
// is released; an error from push is raised to the caller.
void push_row(nb::handle self, nb::handle row) {
    nb::object buffer = LUMENOR_GET(self, "buffer");
    nb::object r = nb::steal(
        kit::check(PyObject_CallMethodOneArg(buffer.ptr(), LUMENOR_INTERN("push"), row.ptr())));
}

// The parameters are owning objects taken by value, so they live in the coroutine's frame and stay
// valid even if the body runs after the binding lambda has returned. There is no co_await inside:
// once started, the body runs through to its end.
kit::Coro log_step(nb::object self, nb::object epoch, nb::object step, double train_loss,
                   double grad_norm, nb::object kwargs) {
    // The copy supplies every default and fixes the key order, since overwriting an existing key
    // keeps its place. rows_to_table in the writer matches columns fastest when successive rows
    // have the same keys in the same order.
    nb::object row = row_from_template();
    set_item(row, LUMENOR_INTERN("epoch"), epoch);
    set_item(row, LUMENOR_INTERN("step"), step);
    set_item(row, LUMENOR_INTERN("timestamp"), kit::wall_clock_object());
    set_item(row, LUMENOR_INTERN("train_loss"), nb::float_(train_loss));
    set_item(row, LUMENOR_INTERN("grad_norm"), nb::float_(grad_norm));
    if (kwargs.is_valid() && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // The first pass only checks the names, so a bad keyword raises before any value is copied
        // and before the row reaches the buffer.
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            // The timestamp was set above from the clock, so one given by the caller would be a
            // second value for the field. The other four fields set above are named parameters of
            // the bound method.
            if (PyUnicode_Compare(key, LUMENOR_INTERN("timestamp")) == 0)
                kit::raise_type_error("TrainingMetrics.__init__() got multiple values for keyword "
                                      "argument 'timestamp'");
            // The template's keys are exactly the TrainingMetrics fields, so it doubles as the
            // list of accepted keywords: val_loss passes, while gradient_snr, a field of
            // QuantumMetrics only, raises.
            if (kit::check(PyDict_Contains(row_template, key)) != 1)
                kit::raise_type_error(
                    "TrainingMetrics.__init__() got an unexpected keyword argument '" +
                    kit::str(key) + "'");
        }
        // PyDict_Next left pos at the end of the dictionary; without this reset the second pass
        // would copy nothing.
        pos = 0;
        // Values are deep-copied because the row waits in the buffer for the writer thread, and a
        // list the caller changes meanwhile must not change the logged row.
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value))
            kit::check(PyDict_SetItem(row.ptr(), key, deep_copy(value).ptr()));
    }
    push_row(self, row);
    co_return nb::none();
}

// PyDict_GetItemWithError gives null both for a missing key and for a failed lookup, so the error
// state tells them apart. A key that is present with the value None returns None, not the
// fallback.
nb::object lookup(nb::handle dict, PyObject *key, nb::handle fallback) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key);
    if (v)
        return nb::borrow(v);
    if (PyErr_Occurred())
        kit::raise_current();
    return nb::borrow(fallback);
}

// Only the keys looked up below are read from train, some under another name: loss becomes
// train_loss and circuit_time_ms becomes circuit_execution_time_ms. Other keys are ignored and
// their fields keep the template's defaults. With {"loss": 0.40} and {"loss": 0.45}, the row has
// train_loss 0.40, val_loss 0.45, grad_norm 0.0 and backend "simulator".
kit::Coro log_epoch(nb::object self, nb::object epoch, nb::object train, nb::object val) {
    // Two zeros, so that a missing figure keeps its column's kind: the writer lets Arrow infer
    // column types from the values, and integer columns should receive an integer.
    nb::object zero = nb::float_(0.0), zero_int = nb::int_(0);
    nb::object row = row_from_template();
    set_item(row, LUMENOR_INTERN("epoch"), epoch);
    set_item(row, LUMENOR_INTERN("step"), nb::int_(-1));
    set_item(row, LUMENOR_INTERN("timestamp"), kit::wall_clock_object());
    set_item(row, LUMENOR_INTERN("train_loss"),
             deep_copy(lookup(train, LUMENOR_INTERN("loss"), zero)));
    // Stays None when there are no validation figures or they lack a loss, so the cell is null. A
    // missing training loss becomes 0.0 instead.
    nb::object val_loss = nb::none();
    if (!val.is_none() && PyDict_GET_SIZE(val.ptr()) > 0)
        val_loss = lookup(val, LUMENOR_INTERN("loss"), nb::none());
    set_item(row, LUMENOR_INTERN("val_loss"), deep_copy(val_loss));
    set_item(row, LUMENOR_INTERN("grad_norm"),
             deep_copy(lookup(train, LUMENOR_INTERN("grad_norm"), zero)));
    set_item(row, LUMENOR_INTERN("circuit_execution_time_ms"),
             deep_copy(lookup(train, LUMENOR_INTERN("circuit_time_ms"), zero)));
    set_item(row, LUMENOR_INTERN("circuits_executed"),
             deep_copy(lookup(train, LUMENOR_INTERN("circuits_executed"), zero_int)));
    set_item(row, LUMENOR_INTERN("qubits_used"),
             deep_copy(lookup(train, LUMENOR_INTERN("qubits_used"), zero_int)));
    set_item(row, LUMENOR_INTERN("backend"),
             deep_copy(lookup(train, LUMENOR_INTERN("backend"), nb::str("simulator"))));
    push_row(self, row);
    co_return nb::none();
}

// The row is whatever to_dict returns: no template, no check of names, and the record keeps its
// own timestamp. The extra keys of a QuantumMetrics become further columns, which are null in rows
// that lack them.
kit::Coro log_record(nb::object self, nb::object metrics) {
    nb::object row = metrics.attr("to_dict")();
    push_row(self, row);
    co_return nb::none();
}

void logger_init(nb::handle self, kit::Any<"output_path"> output_path,
                 kit::Int<"buffer_size", 1000> buffer_size,
                 kit::Int<"flush_interval", 100> flush_interval) {
    // The parameter accepts any object, so the type is checked here, before Path sees it. Plain
    // strings skip the isinstance call; bytes, for one, is neither kind and raises.
    nb::handle path_like = kit::import_cached("os", "PathLike");
    if (!PyUnicode_Check(output_path.object.ptr()) &&
        kit::check(PyObject_IsInstance(output_path.object.ptr(), path_like.ptr())) != 1)
        kit::raise_argument_type("output_path", "str or os.PathLike", output_path.object);
    nb::object path = kit::import_cached("pathlib", "Path")(output_path.object);
    LUMENOR_SET(self, "output_path", path);
    // The same buffer object goes to the logger, which pushes, and to the writer, which pops; it
    // is their only channel for rows.
    nb::object buffer = kit::import_cached("lumenor.storage.urbelmin", "AsyncBuffer")(
        "maxsize"_a = buffer_size.object, "name"_a = "metrics");
    LUMENOR_SET(self, "buffer", buffer);
    nb::object writer = kit::import_cached("lumenor.storage.pelvrane", "AsyncMetricsWriter")(
        "buffer"_a = buffer, "output_path"_a = path, "flush_interval"_a = flush_interval.object);
    LUMENOR_SET(self, "writer", writer);
    // Started last, when the logger has all its attributes. If an earlier step raises, no thread
    // is left running.
    writer.attr("start")();
}

/// A logger that nothing refers to any more: its writer writes what it holds and its thread
/// ends, as a file object closes when it is collected. Nothing waits here for the thread (the
/// exit hook of the writers' module waits for those still running at exit).
void logger_del(nb::handle self) {
    PyObject *saved = kit::fetch_exception();  // a finaliser may run while an error is set
    // Plain C API calls, each made only if the one before succeeded, so a failure at any point
    // leaves done null and is cleared in one place. The event is set directly because the writer's
    // stop() would also join the thread for up to 5 seconds.
    PyObject *writer = PyObject_GetAttr(self.ptr(), LUMENOR_INTERN("writer"));
    PyObject *event = writer ? PyObject_GetAttr(writer, LUMENOR_INTERN("_stop_event")) : nullptr;
    PyObject *done = event ? PyObject_CallMethodNoArgs(event, LUMENOR_INTERN("set")) : nullptr;
    if (!done)
        PyErr_Clear();  // a logger whose construction failed has no writer to stop
    Py_XDECREF(done);
    Py_XDECREF(event);
    Py_XDECREF(writer);
    // Restored after the clearing above, which would otherwise wipe out the error that was under
    // way when the finaliser began.
    if (saved)
        kit::restore_exception(saved);
}

// The two parts are read one after the other while the writer thread may be running, so their
// figures can be a moment apart.
nb::dict logger_stats(nb::handle self) {
    nb::dict out;
    out["buffer"] = LUMENOR_GET(self, "buffer").attr("stats")();
    out["writer"] = LUMENOR_GET(self, "writer").attr("stats")();
    return out;
}

}  // namespace

}  // namespace lumenor::storage

using namespace lumenor::storage;

LUMENOR_MODULE(m) {
    m.doc() = "Metric records and the asynchronous logger that writes them to a Parquet file.";
    // The logger is built on these two; loading them first makes a missing dependency show here.
    kit::import_cached("lumenor.storage.urbelmin", "AsyncBuffer");
    kit::import_cached("lumenor.storage.pelvrane", "AsyncMetricsWriter");

    // Has to run before row_template is filled below, since it sets both training_record and
    // training_defaults.
    training_record = build_record(
        m, "TrainingMetrics",
        "One row of training metrics: epoch, step, time, losses, gradient figures, circuit "
        "execution, backend, costs and throughput.",
        training_fields, training_defaults);
    // to_dict is bound through a lambda without captures, which supplies the record and field
    // count that record_to_dict needs besides self.
    kit::method(
        training_record.type(), "to_dict",
        [](nb::handle self) { return record_to_dict(training_record, n_training, self); },
        kit::plain, "The fields as a new dictionary in declaration order (a deep copy).");

    quantum_record = build_record(
        m, "QuantumMetrics",
        "A row of training metrics extended with gradient statistics, circuit structure, "
        "measurement, cache and cost figures.",
        quantum_fields, quantum_defaults);
    kit::method(
        quantum_record.type(), "to_dict",
        [](nb::handle self) { return record_to_dict(quantum_record, n_quantum, self); }, kit::plain,
        "The fields as a new dictionary in declaration order (a deep copy).");
    kit::method(quantum_record.type(), "to_training_metrics", &to_training_metrics, kit::plain,
                "The basic TrainingMetrics of this record; cost_usd falls back to "
                "estimated_cost_usd when it is unset or zero.");

    // The four required fields, epoch, step, timestamp and train_loss, have no default and get
    // None as a placeholder; log_step and log_epoch overwrite all four in each row. Code that uses
    // the template must copy it first, as a change to it would show in every later row.
    row_template = kit::check(PyDict_New());
    for (size_t i = 0; i < n_training; ++i)
        kit::check(
            PyDict_SetItem(row_template, training_record.field_name(i),
                           training_defaults[i].is_valid() ? training_defaults[i].ptr() : Py_None));

    kit::ClassBuilder(m, "AsyncMetricsLogger")
        .doc("Logs metric rows from an event loop without waiting for disk: each row goes into "
             "a buffer that a writer thread drains into one Parquet file.\n\n"
             "    logger = AsyncMetricsLogger(\"runs/metrics.parquet\")\n"
             "    await logger.log_step(epoch=1, step=10, train_loss=0.42)\n"
             "    await logger.log_epoch(1, {\"loss\": 0.40}, {\"loss\": 0.45})\n"
             "    logger.stop()\n")
        .def("__init__", &logger_init)
        .def(
            "log_step",
            [](nb::handle self, kit::Int<"epoch"> epoch, kit::Int<"step"> step,
               kit::Float<"train_loss"> train_loss, kit::Float<"grad_norm", 0.0> grad_norm,
               nb::kwargs kwargs) {
                // borrow takes new references to self and the keywords, which the coroutine then
                // owns; the bare handle in this lambda does not keep the logger alive.
                return log_step(nb::borrow(self), epoch.object, step.object, train_loss.value,
                                grad_norm.value, nb::borrow(kwargs));
            },
            kit::coroutine, "Logs one training step; further keywords set TrainingMetrics fields.")
        .def(
            "log_epoch",
            [](nb::handle self, kit::Int<"epoch"> epoch, kit::Dict<"train_metrics"> train,
               kit::Dict<"val_metrics", kit::none> val) {
                // When val_metrics is left out, val.object is None, which log_epoch tests before
                // it asks for the dictionary's size.
                return log_epoch(nb::borrow(self), epoch.object, train.object, val.object);
            },
            kit::coroutine,
            "Logs an epoch summary row (step -1) from the epoch's training and validation figures.")
        .def(
            "log",
            [](nb::handle self, kit::Any<"metrics"> metrics) {
                return log_record(nb::borrow(self), metrics.object);
            },
            kit::coroutine, "Logs a finished record (anything with to_dict).")
        .def(
            "stop", [](nb::handle self) { LUMENOR_GET(self, "writer").attr("stop")(); }, kit::plain,
            "Stops the writer thread (it writes what it holds first), waiting up to 5 seconds.")
        .def("stats", &logger_stats, kit::plain, "The buffer's and the writer's statistics.")
        .def("__del__", &logger_del, kit::plain,
             "A logger dropped without stop(): its writer writes what it holds, and its thread "
             "ends.")
        .def_property(
            "held_rows",
            [](nb::handle self) {
                // The caller gets a new list, so changing it leaves the writer's own list alone,
                // and later flushes that hold back more rows do not alter it. The rows inside are
                // the same objects.
                nb::object held = LUMENOR_GET(LUMENOR_GET(self, "writer"), "held_rows");
                return nb::steal(kit::check(PySequence_List(held.ptr())));
            },
            "The rows the writer held back because their values do not combine with the other "
            "rows (a text among numbers in one column), oldest first; they are not in the file.")
        .finish();
}
