// Hooks for a caller's training loop: the callback base and a list that fans each hook out,
// checkpoints, a CSV log, progress and learning-rate logs, TensorBoard, MLflow and Weights &
// Biases tracking, and `create_callback`.
//
// The loop calls the hooks; nothing in the package does. Every hook receives one `logs`
// dictionary, shared by all callbacks of a call. The tracking packages are imported when a
// tracking callback is built, never at load.
#include "lumenor/domain/temp_files.hpp"
#include "lumenor/kit/calls.hpp"
#include "lumenor/kit/kit.hpp"

#include "tracking/mlflow_uri.hpp"

#include <random>
#include <string>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {

namespace {

namespace mlflow_uri = lumenor::ml::mlflow_uri;

// Turns a name literal into the PyObject * that field, set_field, call0 and call1 take. The
// callers below use it as borrowed and release nothing.
#define F(name) LUMENOR_INTERN(name)

using Logs = kit::Dict<"logs", kit::none>;

// Ordinary Python attribute access: a property or `__getattr__` of a subclass runs here. The
// callbacks keep their state in instance attributes and not in C++ members, so Python code can
// read or replace any of it between two hooks, and each hook reads it afresh.
nb::object field(nb::handle self, PyObject *name) {
    return nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
}
// The counterpart of field. A `__setattr__` or property of a subclass may run Python code, so
// borrowed pointers must not be held across it.
void set_field(nb::handle self, PyObject *name, nb::handle value) {
    kit::check(PyObject_SetAttr(self.ptr(), name, value.ptr()));
}
// Goes by Python truth and not by type, because a caller may have put something other than a bool
// into the attribute.
bool field_bool(nb::handle self, PyObject *name) { return kit::truthy(field(self, name)); }

/// The logs of a call: the caller's dictionary, or a new empty one for none or an empty one.
nb::object logs_of(const Logs &logs) {
    // An empty dictionary is treated like None: the hook works on a new one, so entries that a
    // callback adds then do not reach the caller's dictionary.
    if (logs.is_none() || PyDict_GET_SIZE(logs.object.ptr()) == 0)
        return nb::steal(kit::check(PyDict_New()));
    // A filled dictionary is passed on as the same object, so what one callback stores in it is
    // visible to the next one and to the caller.
    return logs.object;
}

/// logs.get(key), borrowed or null.
PyObject *entry(nb::handle logs, PyObject *key) {
    // The result is borrowed from the dictionary. A caller that runs Python code before its last
    // use of the value must take a strong reference first, since that code may remove the entry.
    PyObject *v = PyDict_GetItemWithError(logs.ptr(), key);
    // Null has two meanings: the key is absent, or hashing or comparing it raised. Only the
    // pending error tells them apart, and it must not be left set.
    if (!v && PyErr_Occurred())
        kit::raise_current();
    return v;
}

// The type test comes first because the comparison call requires a str. Keys of other types simply
// count as not being "model".
bool is_model_key(PyObject *key) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "model") == 0;
}

/// int or float, booleans and subclasses included: what the tracking callbacks send.
bool is_number(PyObject *v) { return PyLong_Check(v) || PyFloat_Check(v); }

/// A new dictionary of the numeric entries of the logs other than "model", in their order.
nb::dict numeric_entries(nb::handle logs) {
    nb::dict out;
    // Strong pairs: storing a key hashes it, which may run Python code that changes the logs.
    for (auto &[k, v] : kit::dict_items(logs))
        if (!is_model_key(k.ptr()) && is_number(v.ptr()))
            kit::check(PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()));
    return out;
}

// Looks the method up on the object at call time, so an override in a subclass or on the instance
// is the one that runs.
nb::object call0(nb::handle obj, PyObject *name) {
    return nb::steal(kit::check(PyObject_CallMethodNoArgs(obj.ptr(), name)));
}
nb::object call1(nb::handle obj, PyObject *name, nb::handle a) {
    return nb::steal(kit::check(PyObject_CallMethodOneArg(obj.ptr(), name, a.ptr())));
}

/// The directory part of a path pattern, created with its parents when missing.
void make_parent_directory(nb::handle path) {
    // A bare file name such as "log.csv" has an empty directory part. The truth test below then
    // skips makedirs, which raises for an empty path.
    nb::object dir = kit::import_cached("os.path", "dirname")(path);
    // `exist_ok` covers a directory that another process creates between the exists test and this
    // call.
    if (kit::truthy(dir) && !kit::truthy(kit::import_cached("os.path", "exists")(dir)))
        kit::import_cached("os", "makedirs")(dir, "exist_ok"_a = true);
}

/// Imports `module` (and, with `attr`, takes that name from it, as `from module import attr`)
/// through the interpreter, every time; null when the import fails with an ImportError.
nb::object import_optional(const char *module, const char *attr) {
    try {
        nb::object mod = nb::module_::import_(module);
        if (!attr)
            return mod;
        // A module that loads but lacks the name is handled as an import failure, as Python's own
        // `from ... import` does.
        nb::object v = kit::optional_attr(mod, attr);
        if (v.is_valid())
            return v;
        kit::raise_import_error(std::string("cannot import name '") + attr + "' from '" + module +
                                "'");
    } catch (nb::python_error &e) {
        // ModuleNotFoundError is a subclass of ImportError and so counts as not installed. Any
        // other error raised while the module loads is passed on, so that a broken installation is
        // not taken for an absent one.
        if (!e.matches(PyExc_ImportError))
            throw;
        return nb::object();
    }
}

/// Runs `cleanup` while an error is on its way out; an error of the cleanup itself is dropped.
template <typename Cleanup>
void during_error(Cleanup &&cleanup) {
    // Meant for use inside a catch block. The cleanup's own exception begins and ends in this
    // inner try, so the bare `throw;` after the call still rethrows the original error.
    try {
        cleanup();
    } catch (nb::python_error &) {
    } catch (...) {
    }
}

/// The file names that a path pattern gives, as a shell pattern: each replacement field of its
/// last component becomes "*" ("ckpt/model_{epoch:03d}.pkl" gives "model_*.pkl").
nb::object name_glob(nb::handle pattern) {
    // Only the last component becomes a pattern, because the search for leftovers looks in a
    // single directory.
    nb::object base = kit::import_cached("os.path", "basename")(pattern);
    // Literal text has to be escaped, or a bracket in a file name would be read as a character
    // set: "m[1]_{epoch}.pkl" gives "m[[]1]_*.pkl".
    nb::handle escape = kit::import_cached("glob", "escape");
    nb::object glob = nb::str("");
    // Formatter.parse yields tuples of literal text, field name, format spec and conversion. For
    // "model_{epoch:03d}.pkl" the pieces start with ("model_", "epoch") and (".pkl", None).
    for (nb::handle piece : kit::import_cached("string", "Formatter")().attr("parse")(base)) {
        glob = glob + escape(piece[0]);
        // The field name is None only for a piece of trailing text. An unnamed field "{}" has an
        // empty name, which is not None, so it gives a "*" as well.
        if (!nb::object(piece[1]).is_none())
            glob = glob + nb::str("*");
    }
    return glob;
}

/// Removes the temp files that killed saves left beside `path`: those of `path` itself and, for
/// a pattern, of the other names the pattern gives. A temp file whose writer runs stays.
void remove_stale_checkpoint_temps(nb::handle path, nb::handle pattern) {
    nb::object base = kit::import_cached("os.path", "basename")(path);
    nb::object glob;
    // The pattern is read from an instance attribute and may be None or another type. Then `glob`
    // stays invalid and only the file's own name is matched.
    if (PyUnicode_Check(pattern.ptr())) {
        try {
            glob = name_glob(pattern);
        } catch (nb::python_error &e) {
            // An ordinary parse error just leaves the pattern match out, since the cleanup is not
            // a reason to refuse a save. Other errors go on to the caller.
            if (!kit::is_ordinary(e))
                throw;
        }
    }
    // fnmatchcase does not fold case or change separators, so a pattern matches the same names on
    // every platform.
    nb::handle fnmatch = kit::import_cached("fnmatch", "fnmatchcase");
    std::string own = kit::str(base);
    lumenor::domain::remove_stale_temps(
        kit::import_cached("os.path", "dirname")(path), [&](std::string_view t) {
            // The file's own name is compared as plain text first. This works without a pattern
            // and spares a Python call.
            if (t == own)
                return true;
            return glob.is_valid() && kit::truthy(fnmatch(nb::str(t.data(), t.size()), glob));
        });
}

/// Pickles `obj` into `path` through a new file beside it, which then replaces `path`: a failed
/// dump leaves the previous file as it was, and no partial file behind. The new file's name
/// carries this process, so that a later save can tell the leftover of a killed one.
void pickle_atomically(nb::handle obj, nb::handle path) {
    // The new file has to be in the target's directory: a rename replaces a file in one step only
    // within one file system.
    nb::object tmp = lumenor::domain::temp_path_beside(path);
    nb::object file;
    try {
        // Mode "x" refuses a name that exists, so another writer's temp file is not overwritten.
        file = kit::import_cached("builtins", "open")(tmp, "xb");
    } catch (nb::python_error &e) {
        // A folder that is missing or not writable is reported for the checkpoint's own path,
        // not for the new file beside it.
        if (!e.matches(PyExc_OSError))
            throw;
        nb::object error = nb::borrow(e.value());
        nb::object code = error.attr("errno");
        // Two errors are passed on as they are: one without an errno, which cannot be rebuilt for
        // another path, and FileExistsError, which speaks of the temp name and not of the
        // checkpoint.
        if (code.is_none() || e.matches(PyExc_FileExistsError))
            throw;
        // Called with an errno, OSError returns the matching subclass: ENOENT gives a
        // FileNotFoundError that now names `path`.
        nb::object mine = nb::handle(PyExc_OSError)(code, error.attr("strerror"), path);
        // The type is taken from the new object and not given as OSError, so that a caller's
        // `except FileNotFoundError` still matches.
        PyErr_SetObject((PyObject *) Py_TYPE(mine.ptr()), mine.ptr());
        kit::raise_current();
    }
    // Tells the handler whether the file still needs closing.
    bool closed = false;
    try {
        kit::import_cached("pickle", "dump")(obj, file);
        // Set before the call and not after it: when close itself fails, for example on a full
        // disk, the handler does not try to close a second time.
        closed = true;
        // Closing comes before the replace because it writes out the buffered bytes, and because
        // Windows does not rename a file that is open in this way.
        call0(file, F("close"));
        kit::import_cached("os", "replace")(tmp, path);
    } catch (...) {
        // Close and remove are guarded separately, so a failing close does not keep the temp file
        // from being removed.
        during_error([&] {
            if (!closed)
                call0(file, F("close"));
        });
        // `path` has not been touched at this point, because os.replace is the last step of the
        // try block.
        during_error([&] { kit::import_cached("os", "remove")(tmp); });
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Callback and CallbackList

enum Hook { TRAIN_BEGIN, TRAIN_END, EPOCH_BEGIN, EPOCH_END, BATCH_BEGIN, BATCH_END, HOOKS };
// Indexed by Hook, so both must keep the same order. The same index selects the hook's arguments
// in noop_hook and list_hook and its entry in base_hook.
const char *hook_names[HOOKS] = {"on_train_begin", "on_train_end",   "on_epoch_begin",
                                 "on_epoch_end",   "on_batch_begin", "on_batch_end"};
// Filled by the module body after the Callback class is finished; runs_base_hook and forward
// depend on that.
kit::OwnMethod base_hook[HOOKS];  ///< the base class's do-nothing hooks, and their names

/// Whether calling `cb`'s hook would run the base class's do-nothing hook: the hook that the
/// type provides is the base's own, the instance does not shadow it and attribute access is the
/// standard one. Such a call (its arguments are already checked) is skipped; when the instance's
/// dictionary cannot be read, the hook is called and meets the error itself.
bool runs_base_hook(PyObject *cb, int h) {
    // A class with its own `__getattribute__` or `__getattr__` has a different slot here and could
    // supply the hook from anywhere, so its hook has to be called for real.
    if (Py_TYPE(cb)->tp_getattro != PyObject_GenericGetAttr)
        return false;
    try {
        return base_hook[h].is_own(cb);
    } catch (nb::python_error &) {
        return false;
    }
}

/// Calls hook `h` of every held callback in order, over the live list.
void forward(nb::handle self, int h, PyObject *index, nb::handle logs) {
    // a list that holds itself (directly or through another list) ends in RecursionError, not
    // in an overflow of the native stack
    if (Py_EnterRecursiveCall(" while calling the callbacks of a CallbackList"))
        kit::raise_current();
    // Balances the recursion counter on every way out, exceptions included. It is declared after
    // the check because a failed Py_EnterRecursiveCall must not be paired with a leave.
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // The strong reference keeps this list alive when a hook assigns a new one to self.callbacks.
    // The walk then goes on over the old list.
    nb::object callbacks = field(self, F("callbacks"));
    // Slot 0 is spare: PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite the slot
    // before the first argument for a while, so argv must not start at the array's beginning.
    PyObject *args[4] = {nullptr, nullptr, index, logs.ptr()};
    // With an index, argv covers slots 1 to 3: callback, index, logs. Without one it covers slots
    // 2 and 3, and the callback takes the unused index slot. In both cases argv[-1] is a slot of
    // this array.
    PyObject **argv = index ? args + 1 : args + 2;
    size_t nargs = index ? 3 : 2;
    auto call = [&](PyObject *cb) {
        // Saves the call for hooks that a callback does not override. CSVLogger, for example, has
        // no batch hooks, so a batch costs it only this test.
        if (runs_base_hook(cb, h))
            return;
        argv[0] = cb;
        // Looks the name up on the callback itself, so a hook set on a single instance is found
        // too. `nargs` counts the callback as the first argument.
        PyObject *r = PyObject_VectorcallMethod(base_hook[h].name(), argv,
                                                nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        // The first hook that raises ends the round, and callbacks later in the list are not
        // called for this event.
        if (!r)
            kit::raise_current();
        Py_DECREF(r);
    };
    if (PyList_Check(callbacks.ptr())) {
        // The size is read again on each turn because a hook may change the list while it is
        // walked. A length saved beforehand could index past the end.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(callbacks.ptr()); ++i) {
            // The list's own reference is not enough: a hook may remove its own callback from the
            // list while it runs.
            nb::object cb = nb::borrow(PyList_GET_ITEM(callbacks.ptr(), i));
            call(cb.ptr());
        }
    } else {
        // Serves an attribute that was replaced by something other than a list, such as a tuple.
        nb::object it = nb::steal(kit::check(PyObject_GetIter(callbacks.ptr())));
        while (PyObject *cb = PyIter_Next(it.ptr())) {
            nb::object hold = nb::steal(cb);
            call(cb);
        }
        // PyIter_Next returns null both at the end and on failure, so the error state has to be
        // checked after the loop.
        if (PyErr_Occurred())
            kit::raise_current();
    }
}

void list_init(nb::handle self, kit::List<"callbacks", kit::none> callbacks) {
    // A filled list is shared with the caller, and appends on either side are seen by both. For an
    // empty one a new list is made, so later appends to the caller's own empty list have no effect
    // here.
    if (callbacks.is_none() || PyList_GET_SIZE(callbacks.object.ptr()) == 0)
        set_field(self, F("callbacks"), nb::list());
    else
        set_field(self, F("callbacks"), callbacks.object);
}

// ---------------------------------------------------------------------------------------------
// ModelCheckpoint

void checkpoint_init(nb::handle self, kit::Str<"filepath"> filepath,
                     kit::Str<"monitor", "val_loss"_fs> monitor, kit::Str<"mode", "min"_fs> mode,
                     kit::Bool<"save_best_only", false> best_only,
                     kit::Bool<"save_weights_only", false> weights_only,
                     kit::Bool<"verbose", true> verbose) {
    std::string m = mode.value();
    // Checked before any attribute is set or directory made, so a wrong mode leaves nothing behind
    // on disk.
    if (m != "min" && m != "max")
        kit::raise_value_error("Mode must be 'min' or 'max', got: " + m);
    set_field(self, F("filepath"), filepath.object);
    set_field(self, F("monitor"), monitor.object);
    set_field(self, F("mode"), mode.object);
    set_field(self, F("save_best_only"), nb::bool_(best_only.value));
    set_field(self, F("save_weights_only"), nb::bool_(weights_only.value));
    set_field(self, F("verbose"), nb::bool_(verbose.value));
    // The directory is made at construction, so a location that cannot be created raises here and
    // not at the first save.
    make_parent_directory(filepath.object);
    nb::handle np = kit::import_cached("numpy");
    bool is_min = m == "min";
    // The worst possible value for the mode, so the first ordinary reading counts as an
    // improvement: with "min", 0.9 < infinity. A NaN reading compares false either way and does
    // not replace it.
    set_field(self, F("best_value"), nb::float_(is_min ? HUGE_VAL : -HUGE_VAL));
    // Both comparisons are strict, so a value equal to the best one is no improvement. The exact
    // numpy objects matter, because `improved` recognizes them by identity.
    set_field(self, F("monitor_op"), np.attr(is_min ? "less" : "greater"));
    kit::logger().info("Initialized ModelCheckpoint: filepath={}, monitor={}, mode={}",
                       filepath.object, monitor.object, mode.object);
}

/// monitor_op(current, best_value) by its truth value; numpy's less and greater of two floats
/// are compared directly.
bool improved(nb::handle op, nb::handle current, nb::handle best) {
    // The short way is for exact Python floats only. numpy.float64 is a subclass of float, so such
    // readings go through the operator itself.
    if (PyFloat_CheckExact(current.ptr()) && PyFloat_CheckExact(best.ptr())) {
        double c = PyFloat_AS_DOUBLE(current.ptr()), b = PyFloat_AS_DOUBLE(best.ptr());
        // Compared by identity: a monitor_op that the user has replaced fails both tests and is
        // called below.
        if (op.is(kit::import_cached("numpy", "less")))
            return c < b;
        if (op.is(kit::import_cached("numpy", "greater")))
            return c > b;
    }
    // The operator may return any object. Its truth value decides, so an array of several elements
    // raises here.
    nb::object r = nb::steal(
        kit::check(PyObject_CallFunctionObjArgs(op.ptr(), current.ptr(), best.ptr(), nullptr)));
    return kit::truthy(r);
}

void checkpoint_epoch_end(nb::handle self, kit::Int<"epoch"> epoch, Logs logs_arg) {
    nb::object logs = logs_of(logs_arg);
    // The epoch is a format field beside the logs entries. With epoch 3 and val_loss 0.25,
    // "m_{epoch:02d}_{val_loss:.2f}.pkl" gives "m_03_0.25.pkl".
    nb::dict first;
    first["epoch"] = epoch.object;
    nb::object pattern = field(self, F("filepath"));
    nb::object format = nb::steal(kit::check(PyObject_GetAttr(pattern.ptr(), F("format"))));
    // The name is formatted before anything is decided. A pattern that uses a key missing from the
    // logs therefore raises even at an epoch that would save nothing.
    nb::object path = kit::call_with_keywords(format, first, logs);
    nb::object monitor = field(self, F("monitor"));
    PyObject *cur = entry(logs, monitor.ptr());
    nb::object current = nb::borrow(cur);  // strong: the reads below may run Python code
    bool verbose = field_bool(self, F("verbose"));
    // A metric given as None counts as missing. This holds without save_best_only too: no
    // monitored value means no file for that epoch.
    if (!cur || cur == Py_None) {
        if (verbose)
            kit::logger().warning("ModelCheckpoint: {} not found in logs. Available metrics: {}",
                                  monitor, nb::list(logs));
        return;
    }
    if (field_bool(self, F("save_best_only"))) {
        nb::object best = field(self, F("best_value"));
        // `best` was read before the comparison and is kept, so the messages can still show the
        // old value after the attribute has changed.
        if (improved(field(self, F("monitor_op")), current, best)) {
            if (verbose)
                kit::logger().info(
                    "Epoch {}: {} improved from {:.5f} to {:.5f}, saving model to {}", epoch.object,
                    monitor, best, current, path);
            set_field(self, F("best_value"), current);
            // Taken as an attribute of the instance, so a subclass can replace the saving step and
            // keep the decision made here.
            nb::object save = field(self, F("_save_model"));
            nb::steal(kit::check(
                PyObject_CallFunctionObjArgs(save.ptr(), path.ptr(), logs.ptr(), nullptr)));
        } else if (verbose) {
            kit::logger().debug("Epoch {}: {} did not improve from {:.5f}", epoch.object, monitor,
                                best);
        }
        return;
    }
    // Reached only without save_best_only; best_value is neither read nor changed on this way.
    if (verbose)
        kit::logger().info("Epoch {}: saving model to {}", epoch.object, path);
    nb::object save = field(self, F("_save_model"));
    nb::steal(
        kit::check(PyObject_CallFunctionObjArgs(save.ptr(), path.ptr(), logs.ptr(), nullptr)));
}

void checkpoint_save_model(nb::handle self, kit::Str<"filepath"> filepath, kit::Dict<"logs"> logs) {
    PyObject *m = entry(logs.object, F("model"));
    // Training without a model in the logs is allowed: the hook warns and goes on.
    if (!m || m == Py_None) {
        kit::logger().warning("No model found in logs to save");
        return;
    }
    // The attribute reads and calls below may run Python code that changes the logs, so the model
    // needs its own reference.
    nb::object model = nb::borrow(m);
    try {
        if (field_bool(self, F("save_weights_only"))) {
            // A model without the method is reported and skipped. An error raised inside
            // get_weights goes to the handler below instead.
            nb::object getter = kit::optional_attr(model, F("get_weights"));
            if (!getter.is_valid()) {
                kit::logger().warning("Model does not have get_weights method");
                return;
            }
            nb::object weights = nb::steal(kit::check(PyObject_CallNoArgs(getter.ptr())));
            // The write step is looked up on the instance as well, and it gets the logs because
            // the file stores the metrics beside the weights.
            nb::object save = field(self, F("_save_weights"));
            nb::steal(kit::check(PyObject_CallFunctionObjArgs(
                save.ptr(), filepath.object.ptr(), weights.ptr(), logs.object.ptr(), nullptr)));
        } else {
            nb::object save = field(self, F("_save_full_model"));
            nb::steal(kit::check(PyObject_CallFunctionObjArgs(
                save.ptr(), filepath.object.ptr(), model.ptr(), logs.object.ptr(), nullptr)));
        }
    } catch (nb::python_error &e) {
        // A failed save must not end a long training, so ordinary errors stop here as a log line.
        // Errors that is_ordinary rejects still reach the loop.
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().error("Error saving model: {}", e.value());
    }
}

/// One checkpoint file: {first_key: value, "metrics": logs without "model", "timestamp": now}.
void write_checkpoint(nb::handle self, const char *first_key, nb::handle filepath, nb::handle value,
                      nb::handle logs) {
    // Imported before the cleanup and before the temp file is made, so an import failure touches
    // no file.
    kit::import_cached("pickle");
    nb::dict data;
    data[first_key] = value;
    // Unlike the tracking callbacks, this keeps every entry except "model" whatever its type, such
    // as a "params" dictionary. Each of them must therefore be picklable, or the dump fails.
    nb::dict metrics;
    for (auto &[k, v] : kit::dict_items(logs))  // a key's hash may run Python code
        if (!is_model_key(k.ptr()))
            kit::check(PyDict_SetItem(metrics.ptr(), k.ptr(), v.ptr()));
    data["metrics"] = metrics;
    data["timestamp"] = kit::wall_clock_object();
    // `filepath` is the formatted name and self.filepath the pattern. The pattern is needed
    // because a leftover from saving model_001.pkl would not match the name model_002.pkl of a
    // later epoch.
    remove_stale_checkpoint_temps(filepath, kit::attr_or(self, "filepath", nb::none()));
    pickle_atomically(data, filepath);
}

// ---------------------------------------------------------------------------------------------
// CSVLogger

void csv_init(nb::handle self, kit::Str<"filename"> filename,
              kit::Str<"separator", ","_fs> separator, kit::Bool<"append", false> append) {
    set_field(self, F("filename"), filename.object);
    set_field(self, F("separator"), separator.object);
    set_field(self, F("append"), nb::bool_(append.value));
    // None in these three attributes means no training has begun. on_train_begin supplies the
    // file, and the first epoch end supplies the writer and the keys.
    set_field(self, F("writer"), nb::none());
    set_field(self, F("csv_file"), nb::none());
    set_field(self, F("keys"), nb::none());
    make_parent_directory(filename.object);
    kit::logger().info("Initialized CSVLogger: filename={}", filename.object);
}

void csv_train_begin(nb::handle self, Logs) {
    nb::object mode = nb::str(field_bool(self, F("append")) ? "a" : "w");
    // The new file is opened before any attribute changes, so a failure here leaves the old state
    // whole. `newline=""` is needed because the csv module writes CR LF itself, and text mode on
    // Windows would otherwise add another CR.
    nb::object file =
        kit::import_cached("builtins", "open")(field(self, F("filename")), mode, "newline"_a = "");
    // A new training starts a new log: the previous run's file is closed, and the first epoch
    // end writes the header on the new file.
    nb::object previous = field(self, F("csv_file"));
    // After a normal on_train_end the attribute still holds the closed file, so only a training
    // that was cut short has something to close here.
    if (!previous.is_none() && !kit::truthy(field(previous, F("closed"))))
        call0(previous, F("close"));
    set_field(self, F("csv_file"), file);
    // Clearing the keys makes the next epoch end build a writer for the new file and fix the
    // columns again, so two trainings may have different metrics.
    set_field(self, F("keys"), nb::none());
    set_field(self, F("writer"), nb::none());
}

/// Kept in a row: int, float, str or bool, subclasses included.
bool is_scalar(PyObject *v) { return PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v); }

/// DictWriter.writerow(row); for a plain DictWriter whose row has only known columns, its
/// underlying writer gets the list of fields directly (the same text).
void write_row(nb::handle writer, nb::handle row) {
    nb::handle dict_writer = kit::import_cached("csv", "DictWriter");
    // Tests for the exact type, because a subclass may define its own writerow, which must then be
    // called.
    if ((PyObject *) Py_TYPE(writer.ptr()) == dict_writer.ptr()) {
        // the writer's own attributes, read without running its code
        nb::object attrs = nb::steal(kit::check(PyObject_GenericGetDict(writer.ptr(), nullptr)));
        // strong references: the membership tests below may run Python code
        auto get = [&](const char *name) {
            // The attributes dictionary and each entry in it are optional here. Anything missing
            // comes out as an invalid object and leads to the ordinary writerow call.
            PyObject *v =
                PyDict_Check(attrs.ptr()) ? PyDict_GetItemString(attrs.ptr(), name) : nullptr;
            return v ? nb::borrow(v) : nb::object();
        };
        nb::object names_ref = get("fieldnames"), action_ref = get("extrasaction"),
                   restval_ref = get("restval"), inner_ref = get("writer");
        PyObject *names = names_ref.ptr(), *action = action_ref.ptr(), *restval = restval_ref.ptr(),
                 *inner = inner_ref.ptr();
        // These conditions describe the case in which DictWriter would only check the keys and put
        // the values in column order. Any other setting is left to DictWriter.
        if (names && PyList_CheckExact(names) && action && PyUnicode_Check(action) &&
            PyUnicode_CompareWithASCIIString(action, "raise") == 0 && restval && inner) {
            bool known = true;
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            // A private copy of the columns: a comparison that runs Python code could change the
            // list while it is being searched.
            nb::object columns = nb::steal(kit::check(PySequence_Tuple(names)));
            // Stops at the first key that is not a column. The row then goes to
            // DictWriter.writerow, which raises the usual ValueError for extra fields.
            while (known && PyDict_Next(row.ptr(), &pos, &k, &v))
                known = kit::check(PySequence_Contains(columns.ptr(), k)) == 1;
            if (known) {
                const Py_ssize_t n = PyTuple_GET_SIZE(columns.ptr());
                nb::object fields = nb::steal(kit::check(PyList_New(n)));
                // A new list starts with null slots. They are filled with None first, because the
                // lookups below may run Python code or raise while the list is incomplete.
                for (Py_ssize_t i = 0; i < n; ++i)
                    PyList_SET_ITEM(fields.ptr(), i, Py_NewRef(Py_None));
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject *value = entry(row, PyTuple_GET_ITEM(columns.ptr(), i));
                    // Columns set the order, and a missing entry gets restval: with columns epoch
                    // and loss, the row {"epoch": 3} becomes [3, restval]. PyList_SetItem is used
                    // and not the macro because it releases the None already in the slot.
                    kit::check(PyList_SetItem(fields.ptr(), i, Py_NewRef(value ? value : restval)));
                }
                call1(inner_ref, F("writerow"), fields);
                return;
            }
        }
    }
    call1(writer, F("writerow"), row);
}

void csv_epoch_end(nb::handle self, kit::Int<"epoch"> epoch, Logs logs_arg) {
    nb::object logs = logs_of(logs_arg);
    nb::dict row;
    // Put in first so that it becomes the first column. A logs entry also named "epoch" would
    // replace the value but keep this place.
    row["epoch"] = epoch.object;
    for (auto &[k, v] : kit::dict_items(logs))  // a key's hash may run Python code
        if (!is_model_key(k.ptr()) && is_scalar(v.ptr()))
            kit::check(PyDict_SetItem(row.ptr(), k.ptr(), v.ptr()));
    // on_train_begin must have run before: the attribute is None until then, and nothing in this
    // method opens a file.
    nb::object file = field(self, F("csv_file"));
    nb::object writer = field(self, F("writer"));
    if (field(self, F("keys")).is_none() || writer.is_none()) {
        // The columns are fixed by the first row written to this file; they are kept only once
        // the writer exists and the header is written, so a failed attempt can be repeated.
        nb::object keys = nb::steal(kit::check(PyDict_Keys(row.ptr())));
        writer = kit::import_cached("csv", "DictWriter")(
            file, "fieldnames"_a = keys, "delimiter"_a = field(self, F("separator")));
        call0(writer, F("writeheader"));
        set_field(self, F("keys"), keys);
        set_field(self, F("writer"), writer);
    }
    // The columns stay as the first row set them. A later row may lack one of them, but a new
    // metric makes DictWriter raise ValueError.
    write_row(writer, row);
    // Flushed for every row, so the finished epochs can be read while training runs and are not
    // lost in the buffer if the process dies.
    call0(file, F("flush"));
}

void csv_train_end(nb::handle self, Logs) {
    nb::object file = field(self, F("csv_file"));
    // Without a preceding on_train_begin there is nothing to close and nothing to report.
    if (file.is_none())
        return;
    call0(file, F("close"));
    kit::logger().info("Training log saved to {}", field(self, F("filename")));
}

// ---------------------------------------------------------------------------------------------
// ProgressCallback

void progress_init(nb::handle self, kit::Int<"print_freq", 1> print_freq,
                   kit::List<"metrics_to_display", kit::none> metrics,
                   kit::Int<"verbose", 1> verbose) {
    set_field(self, F("print_freq"), print_freq.object);
    set_field(self, F("metrics_to_display"), metrics.object);
    set_field(self, F("verbose"), verbose.object);
    // None means the matching begin hook has not run. The epoch line then shows a duration of 0,
    // and the end of training logs no total.
    set_field(self, F("start_time"), nb::none());
    set_field(self, F("epoch_start_time"), nb::none());
}

// Exact built-in types only, since their formatting runs no user code. A subclass may define its
// own `__format__`, so it does not count as plain; bool cannot be subclassed, so its ordinary
// check is already exact.
bool plain_value(PyObject *v) {
    return PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
           PyUnicode_CheckExact(v);
}

void progress_epoch_end(nb::handle self, kit::Int<"epoch"> epoch, Logs logs_arg) {
    nb::object logs = logs_of(logs_arg);
    nb::object freq = field(self, F("print_freq"));
    PyObject *e = epoch.object.ptr();
    // An epoch is due when epoch % print_freq is zero: with a frequency of 5 these are epochs 0,
    // 5, 10 and so on.
    bool due;
    if (PyLong_CheckExact(e) && PyLong_CheckExact(freq.ptr())) {
        int overflow_e = 0, overflow_f = 0;
        long long a = PyLong_AsLongLongAndOverflow(e, &overflow_e);
        long long b = PyLong_AsLongLongAndOverflow(freq.ptr(), &overflow_f);
        // A zero frequency and numbers beyond 64 bits go to Python's own remainder, which raises
        // ZeroDivisionError for zero. The sign rules of C++ and Python differ for negative numbers
        // (-4 % 3 is -1 or 2), but both agree on when the result is zero.
        if (!overflow_e && !overflow_f && b != 0)
            due = b == -1 || a % b == 0;  // INT64_MIN % -1 would trap
        else
            due = !kit::truthy(nb::steal(kit::check(PyNumber_Remainder(e, freq.ptr()))));
    } else {
        due = !kit::truthy(nb::steal(kit::check(PyNumber_Remainder(e, freq.ptr()))));
    }
    if (!due)
        return;
    nb::object start = field(self, F("epoch_start_time"));
    // Wall-clock time since on_epoch_begin. Without that hook the integer 0 stands in, which the
    // log line shows as 0.00s.
    nb::object epoch_time =
        kit::truthy(start)
            ? nb::steal(
                  kit::check(PyNumber_Subtract(nb::float_(kit::wall_clock()).ptr(), start.ptr())))
            : nb::object(nb::int_(0));
    nb::object wanted = field(self, F("metrics_to_display"));
    // None and an empty list both mean that every metric is shown.
    bool filter = kit::truthy(wanted);
    // The selected entries, in the logs' order (a snapshot: the membership test may run
    // Python code)
    nb::object items = nb::steal(kit::check(PyDict_Items(logs.ptr())));
    // Borrowed pointers into the tuples of `items`, valid only as long as that list lives.
    std::vector<std::pair<PyObject *, PyObject *>> selected;
    bool plain = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
        PyObject *k = PyTuple_GET_ITEM(kv, 0), *v = PyTuple_GET_ITEM(kv, 1);
        if (is_model_key(k))
            continue;
        if (filter && kit::check(PySequence_Contains(wanted.ptr(), k)) != 1)
            continue;
        selected.emplace_back(k, v);
        // The key counts too, because it is formatted as well: a key that is not an exact str
        // makes the entry not plain.
        plain &= plain_value(v) && PyUnicode_CheckExact(k);
    }
    bool verbose = kit::truthy(field(self, F("verbose")));
    // Asking for the level first avoids building text that the logger would drop.
    bool shown = verbose && kit::logger().enabled(kit::Logger::info_level);
    // The text is made when it is logged, or when a value's own formatting might fail.
    if (!shown && plain)
        return;
    nb::object empty = nb::str("");
    nb::object six = nb::str(".6f");
    std::string text;
    // `items` keeps the selected entries alive
    for (size_t i = 0; i < selected.size(); ++i) {
        auto [key, value] = selected[i];
        if (i)
            text += " - ";
        text += nb::cast<std::string>(nb::steal(kit::check(PyObject_Format(key, empty.ptr()))));
        text += ": ";
        text += nb::cast<std::string>(nb::steal(
            kit::check(PyObject_Format(value, PyFloat_Check(value) ? six.ptr() : empty.ptr()))));
    }
    // The text may have been built only to let a formatting error come out, so whether it is shown
    // has to be asked again.
    if (shown)
        kit::logger().info("Epoch {} - {:.2f}s - {}", epoch.object, epoch_time, text);
}

void progress_train_end(nb::handle self, Logs) {
    if (!kit::truthy(field(self, F("verbose"))))
        return;
    nb::object start = field(self, F("start_time"));
    // No start time means on_train_begin did not run, so there is no total to report.
    if (!kit::truthy(start))
        return;
    nb::object total =
        nb::steal(kit::check(PyNumber_Subtract(nb::float_(kit::wall_clock()).ptr(), start.ptr())));
    kit::logger().info("Training completed in {:.2f}s", total);
}

// ---------------------------------------------------------------------------------------------
// LearningRateLogger

void lr_epoch_end(nb::handle self, kit::Int<"epoch"> epoch, Logs logs_arg) {
    nb::object logs = logs_of(logs_arg);
    // strong references: a rate's truth test may run Python code that changes the logs
    nb::object rate = nb::borrow(entry(logs, F("lr")));
    // The choice goes by truth, like Python's `or`: a missing "lr", None or 0.0 all give way to
    // "learning_rate".
    if (!rate.is_valid() || !kit::truthy(rate))
        rate = nb::borrow(entry(logs, F("learning_rate")));
    // "learning_rate" is tested only for being absent or None, so a rate of 0.0 given under that
    // name is recorded.
    if (!rate.is_valid() || rate.is_none())
        return;
    PyObject *lr = rate.ptr();
    // A new dictionary for each epoch; sharing one would make all history entries show the last
    // epoch.
    nb::dict item;
    item["epoch"] = epoch.object;
    item["lr"] = rate;
    nb::object history = field(self, F("lr_history"));
    // Exact lists are appended to directly. A subclass or another object put into the attribute
    // gets its own append method called.
    if (PyList_CheckExact(history.ptr()))
        kit::check(PyList_Append(history.ptr(), item.ptr()));
    else
        call1(history, F("append"), item);
    // Only the message depends on `verbose`; the history entry has already been added.
    if (!field_bool(self, F("verbose")))
        return;
    if (kit::logger().enabled(kit::Logger::info_level))
        kit::logger().info("Epoch {}: learning_rate = {:.6e}", epoch.object, rate);
    else if (!PyFloat_CheckExact(lr) && !PyLong_Check(lr))
        nb::steal(
            kit::check(PyObject_Format(lr, nb::str(".6e").ptr())));  // its formatting error, if any
}

nb::object lr_history(nb::handle self) {
    nb::object h = field(self, F("lr_history"));
    // The attribute can be replaced from Python, so its type is checked before it is handed out.
    // None is let through.
    if (!h.is_none() && !PyList_Check(h.ptr()))
        kit::raise_type_error("Expected list, got " + kit::py_type_name(h));
    return h;
}

// ---------------------------------------------------------------------------------------------
// TensorBoardCallback

void tensorboard_init(nb::handle self, kit::Str<"log_dir", "./logs"_fs> log_dir,
                      kit::Bool<"write_graph", false> graph,
                      kit::Any<"update_freq", "epoch"_fs> update_freq) {
    set_field(self, F("log_dir"), log_dir.object);
    set_field(self, F("write_graph"), nb::bool_(graph.value));
    set_field(self, F("update_freq"), update_freq.object);
    set_field(self, F("writer"), nb::none());
    // The import is tried when the callback is built, and the result decides for the life of the
    // instance whether the hooks do anything.
    nb::object cls = import_optional("torch.utils.tensorboard", "SummaryWriter");
    if (cls.is_valid()) {
        set_field(self, F("tensorboard_available"), nb::bool_(true));
        // Set only when the import succeeded, so every use has to check tensorboard_available
        // first.
        set_field(self, F("SummaryWriter"), cls);
    } else {
        kit::logger().warning("TensorBoard not available. Install with: pip install tensorboard");
        set_field(self, F("tensorboard_available"), nb::bool_(false));
    }
}

void tensorboard_train_begin(nb::handle self, Logs) {
    if (!field_bool(self, F("tensorboard_available")))
        return;
    // A writer left by a previous training is closed first: its scalars reach the disk and its
    // flush thread ends.
    nb::object previous = field(self, F("writer"));
    // on_train_end closes the writer but leaves it in the attribute, so after a normal training
    // this calls close on it once more.
    if (!previous.is_none())
        call0(previous, F("close"));
    nb::object log_dir = field(self, F("log_dir"));
    // Calls the stored class with the directory as its argument. As an instance attribute it is
    // not bound, so the callback itself is not passed.
    nb::object writer = call1(self, F("SummaryWriter"), log_dir);
    set_field(self, F("writer"), writer);
    kit::logger().info("TensorBoard logging to {}", log_dir);
}

void tensorboard_epoch_end(nb::handle self, kit::Int<"epoch"> epoch, Logs logs_arg) {
    if (!field_bool(self, F("tensorboard_available")))
        return;
    nb::object writer = field(self, F("writer"));
    // The package can be there without a writer: on_train_begin may not have run.
    if (writer.is_none())
        return;
    nb::object logs = logs_of(logs_arg);
    // A snapshot with its own references, because add_scalar is Python code and could change the
    // logs during the walk.
    nb::object items = nb::steal(kit::check(PyDict_Items(logs.ptr())));
    for (nb::handle kv : items) {
        PyObject *k = PyTuple_GET_ITEM(kv.ptr(), 0), *v = PyTuple_GET_ITEM(kv.ptr(), 1);
        // The key serves as the tag and the epoch as the step. Strings, lists and other values
        // that are not numbers are skipped silently.
        if (!is_model_key(k) && is_number(v))
            nb::steal(kit::check(
                PyObject_CallMethod(writer.ptr(), "add_scalar", "OOO", k, v, epoch.object.ptr())));
    }
}

void tensorboard_train_end(nb::handle self, Logs) {
    // No availability check is needed here: without the package on_train_begin returns early and
    // the writer stays None.
    nb::object writer = field(self, F("writer"));
    if (writer.is_none())
        return;
    call0(writer, F("close"));
    kit::logger().info("TensorBoard writer closed");
}

// ---------------------------------------------------------------------------------------------
// MLflowCallback

void mlflow_init(nb::handle self, kit::Str<"tracking_uri", kit::none> uri,
                 kit::Str<"experiment_name", "quantum_ml"_fs> experiment,
                 kit::Str<"run_name", kit::none> run_name,
                 kit::Bool<"log_models", false> log_models) {
    set_field(self, F("tracking_uri"), uri.object);
    set_field(self, F("experiment_name"), experiment.object);
    set_field(self, F("run_name"), run_name.object);
    set_field(self, F("log_models"), nb::bool_(log_models.value));
    // None means that no run is open, and the epoch and end hooks then return at once.
    set_field(self, F("run"), nb::none());
    nb::object mlflow = import_optional("mlflow", nullptr);
    if (mlflow.is_valid()) {
        set_field(self, F("mlflow_available"), nb::bool_(true));
        set_field(self, F("mlflow"), mlflow);
    } else {
        kit::logger().warning("MLflow not available. Install with: pip install mlflow");
        set_field(self, F("mlflow_available"), nb::bool_(false));
    }
}

void mlflow_train_begin(nb::handle self, Logs logs_arg) {
    if (!field_bool(self, F("mlflow_available")))
        return;
    nb::object logs = logs_of(logs_arg);
    nb::object mlflow = field(self, F("mlflow"));
    nb::object uri = field(self, F("tracking_uri"));
    // Collected before the try block, so the handler at the end has the masks even when the very
    // first step inside fails.
    mlflow_uri::Masks masks;
    mlflow_uri::add_masks(uri, masks);
    try {
        // Without a URI MLflow's current setting is left alone, so a server chosen elsewhere in
        // the process stays in use.
        if (kit::truthy(uri)) {
            // MLflow gets the URI without its user info, the credentials through its own settings.
            mlflow_uri::Split split = mlflow_uri::split(uri);
            mlflow_uri::apply(split);
            call1(mlflow, F("set_tracking_uri"), split.uri);
        }
        call1(mlflow, F("set_experiment"), field(self, F("experiment_name")));
        nb::object run = mlflow.attr("start_run")("run_name"_a = field(self, F("run_name")));
        // Stored as soon as the run exists. The steps after it can fail, and their handler sets
        // the attribute back to None.
        set_field(self, F("run"), run);
        try {
            PyObject *p = entry(logs, F("params"));
            nb::object params = p ? nb::borrow(p) : nb::object(nb::dict());
            // Missing, None and empty parameters are all treated alike: nothing is sent.
            if (kit::truthy(params))
                call1(mlflow, F("log_params"), params);
            kit::logger().info("MLflow run started: {}", run.attr("info").attr("run_id"));
        } catch (...) {
            // A run that could not be set up is ended, so that the next training can start one.
            during_error([&] {
                // end_run acts on MLflow's active run, which is the one just started above.
                mlflow.attr("end_run")("status"_a = "FAILED");
                set_field(self, F("run"), nb::none());
            });
            throw;
        }
    } catch (nb::python_error &e) {
        // Errors rethrown by the inner handler arrive here too, so both connection and parameter
        // errors have the masks applied before the caller sees them.
        mlflow_uri::scrub_error(e, masks);
        throw;
    }
}

void mlflow_epoch_end(nb::handle self, kit::Int<"epoch"> epoch, Logs logs_arg) {
    if (!field_bool(self, F("mlflow_available")) || field(self, F("run")).is_none())
        return;
    nb::object logs = logs_of(logs_arg);
    nb::dict metrics = numeric_entries(logs);
    // An epoch without numeric entries makes no request at all.
    if (PyDict_GET_SIZE(metrics.ptr()) > 0)
        field(self, F("mlflow")).attr("log_metrics")(metrics, "step"_a = epoch.object);
}

/// Logs the model as an artifact: a path (str or PathLike) as it is, any other object pickled
/// into a file of a temporary directory.
void log_model_artifact(nb::handle mlflow, nb::handle model) {
    // A string is always taken as a path, so a model that is itself a str is not pickled. The
    // PathLike test also accepts any class that defines `__fspath__`.
    if (PyUnicode_Check(model.ptr()) ||
        kit::check(PyObject_IsInstance(model.ptr(), kit::import_cached("os", "PathLike").ptr())) ==
            1) {
        call1(mlflow, F("log_artifact"), model);
        return;
    }
    // Each call gets its own directory, so the fixed name "model.pkl" cannot collide with another
    // process, and the artifact has the same name for every run.
    nb::object dir = kit::import_cached("tempfile", "mkdtemp")("prefix"_a = "lumenor-model-");
    try {
        nb::object path = kit::import_cached("os.path", "join")(dir, "model.pkl");
        nb::object file = kit::import_cached("builtins", "open")(path, "wb");
        try {
            kit::import_cached("pickle", "dump")(model, file);
        } catch (...) {
            // The file is closed before the outer handler removes the directory, because Windows
            // does not delete a file that is still open.
            during_error([&] { call0(file, F("close")); });
            throw;
        }
        // Closing writes out the buffer. Logging the path before this could send an incomplete
        // file.
        call0(file, F("close"));
        call1(mlflow, F("log_artifact"), path);
    } catch (...) {
        during_error(
            [&] { kit::import_cached("shutil", "rmtree")(dir, "ignore_errors"_a = true); });
        throw;
    }
    // The normal way out. Errors are ignored because the artifact has already been logged, and a
    // leftover directory is no reason to fail.
    kit::import_cached("shutil", "rmtree")(dir, "ignore_errors"_a = true);
}

void mlflow_train_end(nb::handle self, Logs logs_arg) {
    if (!field_bool(self, F("mlflow_available")) || field(self, F("run")).is_none())
        return;
    nb::object mlflow = field(self, F("mlflow"));
    try {
        if (field_bool(self, F("log_models"))) {
            nb::object model =
                logs_arg.is_none() ? nb::object() : nb::borrow(entry(logs_arg.object, F("model")));
            // Goes by truth: a missing model, None, or an object that counts as false is not
            // logged, and the run just ends.
            if (model.is_valid() && kit::truthy(model))
                log_model_artifact(mlflow, model);
        }
    } catch (...) {
        // The run ends whatever happened, so that the next training can start one.
        during_error([&] { call0(mlflow, F("end_run")); });
        throw;
    }
    // Placed after the try block, so an end_run that fails here is not called again by the
    // handler.
    call0(mlflow, F("end_run"));
    kit::logger().info("MLflow run ended");
}

// ---------------------------------------------------------------------------------------------
// WandBCallback

void wandb_init(nb::handle self, kit::Str<"project"> project, kit::Str<"entity", kit::none> entity,
                kit::Str<"name", kit::none> name, kit::Dict<"config", kit::none> config) {
    set_field(self, F("project"), project.object);
    set_field(self, F("entity"), entity.object);
    set_field(self, F("name"), name.object);
    // A filled config is kept as the caller's own object, so changes made to it before training
    // starts are still picked up.
    bool keep = !config.is_none() && PyDict_GET_SIZE(config.object.ptr()) > 0;
    set_field(self, F("config"), keep ? config.object : nb::object(nb::dict()));
    nb::object wandb = import_optional("wandb", nullptr);
    if (wandb.is_valid()) {
        set_field(self, F("wandb_available"), nb::bool_(true));
        set_field(self, F("wandb"), wandb);
    } else {
        kit::logger().warning("Weights & Biases not available. Install with: pip install wandb");
        set_field(self, F("wandb_available"), nb::bool_(false));
    }
}

void wandb_train_begin(nb::handle self, Logs logs_arg) {
    if (!field_bool(self, F("wandb_available")))
        return;
    nb::object logs = logs_of(logs_arg);
    // The merge goes into a new dictionary, so neither the caller's config nor self.config takes
    // on the parameters.
    nb::object config = nb::steal(kit::check(PyDict_New()));
    kit::check(PyDict_Merge(config.ptr(), field(self, F("config")).ptr(), 1));
    nb::object params =
        nb::borrow(entry(logs, F("params")));  // strong: the test may run Python code
    if (PyObject *p = params.ptr()) {
        // The same requirement as Python's `**`: a dictionary or an object with `keys`. "params"
        // given as None therefore raises a TypeError, while a missing entry is skipped.
        if (!PyDict_Check(p) && !kit::has_attr(p, "keys"))
            kit::raise_type_error("argument after ** must be a mapping, not " +
                                  kit::py_type_name(p));
        // The last argument lets the parameters win: config {"lr": 0.1} with params {"lr": 0.01}
        // starts the run with 0.01.
        kit::check(PyDict_Merge(config.ptr(), p, 1));
    }
    nb::object wandb = field(self, F("wandb"));
    wandb.attr("init")("project"_a = field(self, F("project")),
                       "entity"_a = field(self, F("entity")), "name"_a = field(self, F("name")),
                       "config"_a = config);
    kit::logger().info("W&B run initialized: {}", wandb.attr("run").attr("name"));
}

void wandb_epoch_end(nb::handle self, kit::Int<"epoch"> epoch, Logs logs_arg) {
    if (!field_bool(self, F("wandb_available")))
        return;
    nb::object logs = logs_of(logs_arg);
    nb::dict metrics = numeric_entries(logs);
    // Tested before the epoch is added, because afterwards the dictionary would always have an
    // entry and epochs without metrics would be logged too.
    if (PyDict_GET_SIZE(metrics.ptr()) == 0)
        return;
    // Replaces a logs entry of the same name, so the logged epoch is the hook's own argument.
    metrics["epoch"] = epoch.object;
    call1(field(self, F("wandb")), F("log"), metrics);
}

void wandb_train_end(nb::handle self, Logs) {
    if (!field_bool(self, F("wandb_available")))
        return;
    // No run object is kept in this class; finish goes through the wandb module, which holds the
    // current run.
    call0(field(self, F("wandb")), F("finish"));
    kit::logger().info("W&B run finished");
}

// ---------------------------------------------------------------------------------------------
// create_callback

nb::object create_callback(kit::Str<"callback_type"> type_arg, nb::kwargs kwargs) {
    // Runs parallel to `classes`: the position found here picks the class there. A new type needs
    // an entry at the same place in both arrays and a higher loop limit.
    static const char *names[] = {"checkpoint", "csv",      "tensorboard", "mlflow",
                                  "wandb",      "progress", "lr_logger"};
    static const char *classes[] = {"ModelCheckpoint",   "CSVLogger",     "TensorBoardCallback",
                                    "MLflowCallback",    "WandBCallback", "ProgressCallback",
                                    "LearningRateLogger"};
    for (int i = 0; i < 7; ++i) {
        // The whole name has to match, and case counts: "CSV" is not accepted.
        if (PyUnicode_CompareWithASCIIString(type_arg.object.ptr(), names[i]) == 0) {
            // Read from the module at call time, so a class that was replaced there is the one
            // that gets built.
            nb::object cls = kit::this_module().attr(classes[i]);
            nb::object copy = nb::steal(kit::check(PyDict_Copy(kwargs.ptr())));
            // The settings go on as keyword arguments, and the class's own `__init__` rejects
            // unknown or wrong ones.
            return nb::steal(kit::check(PyObject_Call(cls.ptr(), nb::tuple().ptr(), copy.ptr())));
        }
    }
    nb::list all;
    for (const char *n : names)
        all.append(nb::str(n));
    kit::raise_value_error("Unsupported callback type: " + kit::str(type_arg.object) +
                           ". Available types: " + kit::repr(all));
}

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

namespace {

/// A hook that checks its arguments and does nothing else.
template <int H>
nb::object noop_hook() {
    // The hook number is a template argument, so each hook gets its own fixed signature: logs
    // alone, or an index before it. The index is named epoch or batch because callers may pass it
    // by keyword.
    if constexpr (H == TRAIN_BEGIN || H == TRAIN_END)
        return kit::function<true>(
            hook_names[H], std::string("Callback.") + hook_names[H], kit::module_path,
            [](nb::handle, Logs) {}, kit::plain, "Called by the training loop; does nothing here.");
    else if constexpr (H == EPOCH_BEGIN || H == EPOCH_END)
        return kit::function<true>(
            hook_names[H], std::string("Callback.") + hook_names[H], kit::module_path,
            [](nb::handle, kit::Int<"epoch">, Logs) {}, kit::plain,
            "Called by the training loop; does nothing here.");
    else
        return kit::function<true>(
            hook_names[H], std::string("Callback.") + hook_names[H], kit::module_path,
            [](nb::handle, kit::Int<"batch">, Logs) {}, kit::plain,
            "Called by the training loop; does nothing here.");
}

// Registers one hook of CallbackList with the signature that noop_hook gives the same index. The
// logs are normalized once before forward, so with None every callback still receives the same new
// dictionary.
template <int H>
void list_hook(kit::ClassBuilder &b) {
    const char *doc =
        "Calls this hook of every held callback, in list order, with one logs dictionary.";
    if constexpr (H == TRAIN_BEGIN || H == TRAIN_END)
        b.def(
            hook_names[H],
            [](nb::handle self, Logs logs) { forward(self, H, nullptr, logs_of(logs)); },
            kit::plain, doc);
    else if constexpr (H == EPOCH_BEGIN || H == EPOCH_END)
        b.def(
            hook_names[H],
            [](nb::handle self, kit::Int<"epoch"> e, Logs logs) {
                // The index is passed on as the Python object that came in, so no conversion
                // changes it on the way to the callbacks.
                forward(self, H, e.object.ptr(), logs_of(logs));
            },
            kit::plain, doc);
    else
        b.def(
            hook_names[H],
            [](nb::handle self, kit::Int<"batch"> i, Logs logs) {
                forward(self, H, i.object.ptr(), logs_of(logs));
            },
            kit::plain, doc);
}

}  // namespace

// The order of the steps matters: Callback has to be finished before base_hook can be filled from
// it and before the classes that derive from it are built.
LUMENOR_MODULE(m) {
    m.doc() = "Training callbacks: the Callback base and CallbackList, ModelCheckpoint, CSVLogger, "
              "ProgressCallback, "
              "LearningRateLogger, TensorBoardCallback, MLflowCallback, WandBCallback and "
              "create_callback.";
    // What the callbacks use: the tracking packages are imported by their callbacks only.
    kit::import_cached("os");
    kit::import_cached("csv");
    kit::import_cached("time");
    kit::import_cached("numpy");

    kit::ClassBuilder callback(m, "Callback", nb::make_tuple(kit::import_cached("abc", "ABC")));
    callback.doc("Base of the training callbacks. Its six hooks (on_train_begin, on_train_end, "
                 "on_epoch_begin, "
                 "on_epoch_end, on_batch_begin, on_batch_end) check their arguments and do "
                 "nothing; a subclass "
                 "overrides the hooks it needs. `logs` is a dictionary or None; `epoch` and "
                 "`batch` are integers.");
    // The template numbers follow the order of Hook, because the loop below pairs them with
    // hook_names by position.
    nb::object hooks[HOOKS] = {noop_hook<0>(), noop_hook<1>(), noop_hook<2>(),
                               noop_hook<3>(), noop_hook<4>(), noop_hook<5>()};
    for (int h = 0; h < HOOKS; ++h)
        callback.attr(hook_names[h], hooks[h]);
    nb::object base = callback.finish();
    // Done on the finished class, since these records are what runs_base_hook later compares a
    // callback's hook with.
    for (int h = 0; h < HOOKS; ++h)
        base_hook[h] = kit::OwnMethod(base, hook_names[h]);
    nb::object bases = nb::make_tuple(base);

    // Not derived from Callback. A list can still be held by another list, because forward finds
    // hooks by name and not by type.
    kit::ClassBuilder list(m, "CallbackList");
    list.doc("Holds callbacks (the caller's own list object when it is not empty) and calls each "
             "hook on all of "
             "them in list order, with one logs dictionary for the whole call; entries added to "
             "the list while a "
             "hook runs are reached in the same call.");
    list.def("__init__", &list_init);
    list.def(
        "append",
        [](nb::handle self, kit::Any<"callback"> cb) {
            nb::object callbacks = field(self, F("callbacks"));
            // Calls the held object's own append. When the caller's list is shared, the caller
            // sees the new entry too.
            call1(callbacks, F("append"), cb.object);
        },
        kit::plain, "Adds a callback at the end of the list.");
    list_hook<0>(list);
    list_hook<1>(list);
    list_hook<2>(list);
    list_hook<3>(list);
    list_hook<4>(list);
    list_hook<5>(list);
    list.finish();

    // Only the epoch end hook is defined. The other five come from the base, so forward skips
    // them.
    kit::ClassBuilder(m, "ModelCheckpoint", bases)
        .doc("Saves logs[\"model\"] (or its get_weights()) at each epoch end whose logs hold the "
             "monitored metric, "
             "or only when it improved (save_best_only), to `filepath` formatted with the epoch "
             "and the logs "
             "entries. Each file is a pickle of {\"model\" or \"weights\", \"metrics\", "
             "\"timestamp\"}, written "
             "to a new file that then replaces the old one.\n\n"
             "Loading a checkpoint with pickle runs code stored in the file: load only files from "
             "a trusted "
             "source.")
        .def("__init__", &checkpoint_init)
        .def("on_epoch_end", &checkpoint_epoch_end, kit::plain, "Saves the model when due.")
        .def("_save_model", &checkpoint_save_model, kit::plain,
             "Saves logs[\"model\"] or its weights; errors are logged, not raised.")
        .def(
            "_save_full_model",
            [](nb::handle self, kit::Str<"filepath"> path, kit::Any<"model"> model,
               kit::Dict<"logs"> logs) {
                // Both write methods end in write_checkpoint and differ only in the first key,
                // which tells a reader of the file what it holds.
                write_checkpoint(self, "model", path.object, model.object, logs.object);
            },
            kit::plain,
            "Writes one checkpoint file holding the model (a pickle: load only trusted files).")
        .def(
            "_save_weights",
            [](nb::handle self, kit::Str<"filepath"> path, kit::Any<"weights"> weights,
               kit::Dict<"logs"> logs) {
                write_checkpoint(self, "weights", path.object, weights.object, logs.object);
            },
            kit::plain,
            "Writes one checkpoint file holding the weights (a pickle: load only trusted files).")
        .finish();

    kit::ClassBuilder(m, "CSVLogger", bases)
        .doc("Writes one CSV row per epoch (csv.DictWriter, CR LF line ends): \"epoch\" first, "
             "then the first "
             "epoch's int, float, str and bool logs entries. Each training opens the file anew "
             "(mode \"a\" with "
             "append) and starts with a header line.")
        .def("__init__", &csv_init)
        .def("on_train_begin", &csv_train_begin, kit::plain, "Opens the file.")
        .def("on_epoch_end", &csv_epoch_end, kit::plain, "Writes and flushes the epoch's row.")
        .def("on_train_end", &csv_train_end, kit::plain, "Closes the file.")
        .finish();

    kit::ClassBuilder(m, "ProgressCallback", bases)
        .doc("Logs the start, one line per reported epoch (epoch, duration, metrics) and the total "
             "time.")
        .def("__init__", &progress_init)
        .def(
            "on_train_begin",
            [](nb::handle self, Logs) {
                // Recorded whatever `verbose` says, so turning it on during training still gives a
                // correct total at the end.
                set_field(self, F("start_time"), nb::float_(kit::wall_clock()));
                if (kit::truthy(field(self, F("verbose"))))
                    kit::logger().info("Training started");
            },
            kit::plain, "Records the start time.")
        .def(
            "on_epoch_begin",
            [](nb::handle self, kit::Int<"epoch">, Logs) {
                // Overwritten at each epoch, so the duration in the log covers one epoch and not
                // the time since the last printed line.
                set_field(self, F("epoch_start_time"), nb::float_(kit::wall_clock()));
            },
            kit::plain, "Records the epoch's start time.")
        .def("on_epoch_end", &progress_epoch_end, kit::plain, "Logs the epoch's line when due.")
        .def("on_train_end", &progress_train_end, kit::plain, "Logs the total time.")
        .finish();

    kit::ClassBuilder(m, "LearningRateLogger", bases)
        .doc("Records {\"epoch\", \"lr\"} for every epoch whose logs carry \"lr\" (or else "
             "\"learning_rate\"); "
             "the rate is kept as it was given.")
        .def("__init__",
             [](nb::handle self, kit::Bool<"verbose", true> verbose) {
                 set_field(self, F("verbose"), nb::bool_(verbose.value));
                 // One list per instance, made here and cleared by no hook, so several trainings
                 // with the same callback add to one history.
                 set_field(self, F("lr_history"), nb::list());
             })
        .def("on_epoch_end", &lr_epoch_end, kit::plain, "Records the epoch's rate.")
        .def("get_lr_history", &lr_history, kit::plain, "The history list itself (not a copy).")
        .finish();

    // There is no hook for the start of an epoch or for batches, so scalars are written once per
    // epoch.
    kit::ClassBuilder(m, "TensorBoardCallback", bases)
        .doc("Writes each epoch's numeric logs entries as TensorBoard scalars through "
             "torch.utils.tensorboard.SummaryWriter; without it, warns once and does nothing.")
        .def("__init__", &tensorboard_init)
        .def("on_train_begin", &tensorboard_train_begin, kit::plain,
             "Opens a writer (closing the previous training's writer).")
        .def("on_epoch_end", &tensorboard_epoch_end, kit::plain,
             "One scalar per numeric entry, step = epoch.")
        .def("on_train_end", &tensorboard_train_end, kit::plain, "Closes the writer.")
        .finish();

    kit::ClassBuilder(m, "MLflowCallback", bases)
        .doc("Makes each training one MLflow run: parameters from logs[\"params\"], numeric "
             "metrics per epoch, "
             "and with log_models the model as an artifact (a path as it is, any other object "
             "pickled); without "
             "mlflow, warns once and does nothing. The run is ended even when logging the model "
             "fails.")
        .def("__init__", &mlflow_init)
        .def("on_train_begin", &mlflow_train_begin, kit::plain, "Starts the run.")
        .def("on_epoch_end", &mlflow_epoch_end, kit::plain,
             "Logs the numeric metrics at step = epoch.")
        .def("on_train_end", &mlflow_train_end, kit::plain,
             "Logs the model when asked, then ends the run.")
        .finish();

    kit::ClassBuilder(m, "WandBCallback", bases)
        .doc("Makes each training one Weights & Biases run: config merged with logs[\"params\"], "
             "numeric metrics "
             "with the epoch per epoch; without wandb, warns once and does nothing.")
        .def("__init__", &wandb_init)
        .def("on_train_begin", &wandb_train_begin, kit::plain, "Starts the run.")
        .def("on_epoch_end", &wandb_epoch_end, kit::plain,
             "Logs the numeric metrics and the epoch.")
        .def("on_train_end", &wandb_train_end, kit::plain, "Finishes the run.")
        .finish();

    // Settings are passed through unchanged, so the accepted keywords are those of the chosen
    // class's `__init__`.
    kit::def(m, "create_callback", &create_callback, kit::plain,
             "Builds a callback by type name (\"checkpoint\", \"csv\", \"tensorboard\", "
             "\"mlflow\", \"wandb\", "
             "\"progress\", \"lr_logger\") from keyword settings.");
}
