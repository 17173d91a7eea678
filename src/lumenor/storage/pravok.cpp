// The checkpoint store: one Zarr group per epoch in a directory, written off the event loop.
//
// A checkpoint is written as a hierarchy of its own under a temporary name
// (".pending-epoch_NNNN~<save>@<writer>", which listing never takes for a checkpoint) and
// renamed into place only once it is complete, attributes included. An existing group of the
// same epoch is first renamed aside (a rename cannot replace a non-empty directory) and
// deleted after the new one is in place; retention renames a group away before deleting it.
// An interrupted save or removal thus leaves either the old checkpoint or the new one, and the
// next manager on the directory tidies up the rest.
//
// Every temporary name is unique to its save and carries its writer (process id and start
// time): the tidy touches only what a writer that has ended left behind, never the save of a
// manager still at work, in this process or in another.
//
// Managers that share the directory (threads, processes) take its lock (flock on the folder):
// loads, listing and inspection shared, for their whole read; the renames that put a
// checkpoint in place or take one away, opening a new store and the tidy exclusive. A load
// thus reads one committed save from start to end, never a group being replaced or removed.
// The way in passes a brief exclusive flock on the parent folder, so that a save waiting to
// commit is not kept waiting by loads that follow one another.
#include "lumenor/domain/temp_files.hpp"
#include "lumenor/kit/kit.hpp"
#include "file_lock.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::storage {

namespace {

const char *const pending_prefix = ".pending-";    ///< a checkpoint being written
const char *const replaced_prefix = ".replaced-";  ///< the group a save is replacing
const char *const removed_prefix = ".removed-";    ///< a group being removed by retention
const char *const model_arrays_attr = "arrays";    ///< attribute of "model": its array names

void print_line(const std::string &line) {
    kit::import_cached("builtins", "print")(nb::str(line.c_str(), line.size()));
}

nb::handle os_mod() { return kit::import_cached("os"); }

std::string group_name(nb::handle epoch) {
    return "epoch_" + nb::cast<std::string>(nb::str("{:04d}").format(epoch));
}

nb::object child_path(nb::handle self, const std::string &name) {
    return LUMENOR_GET(self, "checkpoint_dir").attr("joinpath")(nb::str(name.c_str(), name.size()));
}

bool is_dir(nb::handle path) { return kit::truthy(kit::import_cached("os.path", "isdir")(path)); }

void remove_tree_quietly(nb::handle path) {
    kit::import_cached("shutil", "rmtree")(path, "ignore_errors"_a = true);
}

void rename(nb::handle from, nb::handle to) { os_mod().attr("rename")(from, to); }

bool is_v3(nb::handle self) { return kit::truthy(LUMENOR_GET(self, "is_zarr_v3")); }

/// True when the root holds a member of that name (the library's own lookup).
bool root_holds(nb::handle self, const std::string &name) {
    nb::object root = LUMENOR_GET(self, "root");
    return kit::check(PySequence_Contains(root.ptr(), nb::str(name.c_str(), name.size()).ptr())) ==
           1;
}

/// A temporary name for `name`, of this save alone ("<prefix><name>~<16 hex>@<pid>-<start>").
std::string own_temp(const char *prefix, const std::string &name) {
    return prefix + name + "~" + lumenor::domain::random_hex(16) + "@" +
           lumenor::domain::writer_tag();
}

/// The directory's lock (see the top of the file). Its parent folder serves as the turnstile
/// that lets a save waiting to commit go before loads that come after it. On a file system
/// without locks on folders, managers work as they did before there was a lock.
PathLock directory_lock(nb::handle self, LockMode mode) {
    nb::object dir = LUMENOR_GET(self, "checkpoint_dir");
    return PathLock(dir, mode, false, LUMENOR_GET(dir, "parent"), false);
}

/// A temporary file of the storage library's atomic writes ("zarr.json" is written through
/// "zarr.<32 hex>.partial", zarr 2's ".zattrs" through ".zattrs.<32 hex>.partial").
bool is_library_temp(const std::string &name) {
    const std::string suffix = ".partial";
    if (name.size() <= suffix.size() + 33 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string stem = name.substr(0, name.size() - suffix.size());
    if (stem[stem.size() - 33] != '.')
        return false;
    return lumenor::domain::all_hex(std::string_view(stem).substr(stem.size() - 32));
}

/// Removes the storage library's temporary files from the top of the directory. Called with
/// the directory locked exclusively: every writer of the root's metadata holds that lock, so
/// what is found then was left by a writer that ended in the middle of a write.
void remove_library_temps(nb::handle dir) {
    nb::object entries;
    try {
        entries = os_mod().attr("listdir")(dir);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        return;
    }
    for (nb::handle entry : entries) {
        if (!PyUnicode_Check(entry.ptr()) || !is_library_temp(nb::cast<std::string>(entry)))
            continue;
        try {
            os_mod().attr("unlink")(dir.attr("joinpath")(entry));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
    }
}

/// Puts the directory in order after an interrupted save or removal: temporary groups of
/// writers that have ended go, and a group such a writer set aside comes back when its epoch
/// has no group; so do the storage library's temporary files. Names without a writer come from
/// earlier releases and count as abandoned. Runs with the directory locked exclusively; the
/// groups that go are deleted once the lock is given up (nothing reads them).
void recover(nb::handle self) {
    nb::object dir = LUMENOR_GET(self, "checkpoint_dir");
    std::vector<nb::object> doomed;
    {
        PathLock held = directory_lock(self, LockMode::exclusive);
        remove_library_temps(dir);
        nb::object entries = os_mod().attr("listdir")(dir);
        const char *prefixes[] = {pending_prefix, removed_prefix, replaced_prefix};
        for (nb::handle entry : entries) {
            if (!PyUnicode_Check(entry.ptr()))
                continue;
            std::string text = nb::cast<std::string>(entry);
            const char *prefix = nullptr;
            for (const char *p : prefixes)
                if (text.rfind(p, 0) == 0)
                    prefix = p;
            if (!prefix)
                continue;
            std::string rest = text.substr(strlen(prefix));
            size_t at = rest.rfind('@');
            if (at != std::string::npos) {
                if (!lumenor::domain::writer_gone(std::string_view(rest).substr(at + 1)))
                    continue;  // its writer is still at work
                rest.resize(at);
            }
            if (size_t save = rest.find('~'); save != std::string::npos)
                rest.resize(save);  // the save's own mark
            nb::object path = dir.attr("joinpath")(entry);
            if (!is_dir(path))
                continue;
            if (prefix != replaced_prefix) {
                doomed.push_back(path);
                continue;
            }
            nb::object original = dir.attr("joinpath")(nb::str(rest.c_str(), rest.size()));
            try {
                if (is_dir(original))
                    doomed.push_back(path);
                else
                    rename(path, original);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_OSError))
                    throw;
            }
        }
    }
    for (nb::object &path : doomed)
        remove_tree_quietly(path);
}

void manager_init(nb::handle self, kit::Any<"checkpoint_dir"> checkpoint_dir,
                  kit::Int<"keep_last", 5> keep_last,
                  kit::Str<"compression", "zstd"_fs> compression,
                  kit::Int<"compression_level", 3> level) {
    nb::object dir = kit::import_cached("pathlib", "Path")(checkpoint_dir.object);
    dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    LUMENOR_SET(self, "checkpoint_dir", dir);
    LUMENOR_SET(self, "keep_last", keep_last.object);
    LUMENOR_SET(self, "compression", compression.object);
    LUMENOR_SET(self, "compression_level", level.object);

    nb::object pieces = nb::str(kit::import_cached("zarr").attr("__version__")).attr("split")(".");
    nb::object major = nb::steal(kit::check(PyNumber_Long(nb::object(pieces[0]).ptr())));
    nb::object minor = nb::steal(kit::check(PyNumber_Long(nb::object(pieces[1]).ptr())));
    nb::object version = nb::make_tuple(major, minor);
    bool v3 =
        kit::check(PyObject_RichCompareBool(version.ptr(), nb::make_tuple(3, 0).ptr(), Py_GE)) == 1;
    LUMENOR_SET(self, "is_zarr_v3", nb::bool_(v3));

    nb::object location = nb::str(dir);
    nb::object codec, store;
    if (v3) {
        codec = nb::module_::import_("zarr.codecs")
                    .attr("BloscCodec")("cname"_a = compression.object, "clevel"_a = level.object);
        store = nb::module_::import_("zarr.storage").attr("LocalStore")(location);
    } else {
        codec = kit::import_cached("numcodecs", "Blosc")("cname"_a = compression.object,
                                                         "clevel"_a = level.object);
        store = kit::import_cached("zarr").attr("DirectoryStore")(location);
    }
    LUMENOR_SET(self, "compressor", codec);
    LUMENOR_SET(self, "store", store);
    {
        // Another manager may be creating the store at this moment: the second opens it.
        PathLock held = directory_lock(self, LockMode::exclusive);
        LUMENOR_SET(
            self, "root",
            kit::import_cached("zarr").attr("open_group")("store"_a = store, "mode"_a = "a"));
    }
    // One store operation at a time per manager (saves, loads, listing and retention).
    LUMENOR_SET(self, "_lock", kit::import_cached("threading", "RLock")());
    recover(self);
}

/// A new group that is a hierarchy of its own, in folder `path`: a checkpoint being written,
/// which touches nothing of the store's root until it is renamed into it.
nb::object standalone_group(nb::handle self, nb::handle path) {
    nb::object location = nb::str(path);
    nb::object store = is_v3(self)
                           ? nb::module_::import_("zarr.storage").attr("LocalStore")(location)
                           : kit::import_cached("zarr").attr("DirectoryStore")(location);
    return kit::import_cached("zarr").attr("open_group")("store"_a = store, "mode"_a = "w");
}

/// A state key names a group or array of its own: refuse those the store would resolve to
/// another node (the group itself, its parent, a nested path).
void check_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        return;  // the store refuses what is not text with its own error
    std::string k = nb::cast<std::string>(key);
    if (k.empty() || k == "." || k == ".." || k.find('/') != std::string::npos)
        kit::raise_value_error("Invalid checkpoint key " + kit::repr(key) +
                               ": keys must be non-empty, without '/', and not '.' or '..'");
}

void check_keys(nb::handle model_state, nb::handle optimizer_state) {
    for (nb::handle key : nb::borrow<nb::dict>(model_state).keys())
        check_key(key);
    if (optimizer_state.is_none())
        return;
    for (auto [key, value] : nb::borrow<nb::dict>(optimizer_state)) {
        check_key(key);
        if (PyDict_Check(value.ptr()))
            for (nb::handle inner : nb::borrow<nb::dict>(value).keys())
                check_key(inner);
    }
}

/// A tensor is copied to host memory and detached; anything else goes through numpy.
nb::object to_array(nb::handle value) {
    if (kit::has_attr(value, "cpu"))
        return value.attr("cpu")().attr("detach")().attr("numpy")();
    if (kit::has_attr(value, "numpy"))
        return value.attr("numpy")();
    return kit::import_cached("numpy", "asarray")(value);
}

/// Awaits the writes of one batch together; every write ends before the first error is
/// raised, so that nothing is still writing into a group that is about to be removed.
kit::Coro gather_writes(nb::list writes) {
    nb::object gather_args = nb::steal(kit::check(PyList_AsTuple(writes.ptr())));
    nb::object results = co_await kit::import_cached("asyncio", "gather")(
        *gather_args, "return_exceptions"_a = true);
    for (nb::handle r : results)
        if (PyExceptionInstance_Check(r.ptr())) {
            PyErr_SetObject((PyObject *) Py_TYPE(r.ptr()), r.ptr());
            kit::raise_current();
        }
    co_return nb::none();
}

/// Arrays written at once compress in parallel; more than this many at a time would only hold
/// more compressed data in memory.
constexpr size_t write_batch = 16;

struct PendingArray {
    nb::object group, key, data;
};

/// Writes the arrays, each through the library generation's own call. With zarr 3 the writes
/// of a batch go to the library's event loop together.
void write_arrays(nb::handle self, std::vector<PendingArray> &arrays) {
    nb::object codec = LUMENOR_GET(self, "compressor");
    nb::list compressors;
    compressors.append(codec);
    if (!is_v3(self)) {
        for (PendingArray &a : arrays)
            a.group.attr("array")(a.key, "data"_a = a.data, "compressor"_a = codec);
        return;
    }
    nb::object run_sync;
    try {
        run_sync = kit::optional_attr(nb::module_::import_("zarr.core.sync"), "sync");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
    }
    if (!run_sync.is_valid() || arrays.empty()) {
        for (PendingArray &a : arrays)
            a.group.attr("create_array")("name"_a = a.key, "data"_a = a.data,
                                         "compressors"_a = compressors, "overwrite"_a = true);
        return;
    }
    nb::handle asarray = kit::import_cached("numpy", "asarray");
    for (size_t start = 0; start < arrays.size(); start += write_batch) {
        nb::list writes;
        for (size_t i = start; i < std::min(arrays.size(), start + write_batch); ++i) {
            PendingArray &a = arrays[i];
            writes.append(LUMENOR_GET(a.group, "_async_group")
                              .attr("create_array")("name"_a = a.key, "data"_a = asarray(a.data),
                                                    "compressors"_a = compressors,
                                                    "overwrite"_a = true));
        }
        run_sync(kit::to_object(gather_writes(writes)));
    }
}

void check_optional_dict(nb::handle value, const char *name) {
    if (!value.is_none() && !PyDict_CheckExact(value.ptr()))
        kit::raise_argument_type(name, "dict", value);
}

void cleanup_old(nb::handle self);

void save_sync(nb::handle self, kit::Int<"epoch"> epoch, kit::Dict<"model_state"> model_state,
               kit::Any<"optimizer_state"> optimizer_state, kit::Any<"metadata"> metadata) {
    check_optional_dict(optimizer_state.object, "optimizer_state");
    check_optional_dict(metadata.object, "metadata");
    kit::LockGuard held(LUMENOR_GET(self, "_lock"));
    double start = kit::wall_clock();
    std::string name = group_name(epoch.object);
    check_keys(model_state.object, optimizer_state.object);

    std::string pending_name = own_temp(pending_prefix, name);
    nb::object pending = child_path(self, pending_name);
    nb::object replaced;  // the group this save put aside, deleted once the new one is in place
    try {
        nb::object group = standalone_group(self, pending);
        nb::object model = group.attr("create_group")("model");
        // The names of the model arrays, so that a load can tell a checkpoint that lost arrays
        // from one whose model state was empty.
        nb::dict manifest;
        manifest[model_arrays_attr] = nb::list(model_state.get().keys());
        LUMENOR_GET(model, "attrs").attr("update")(manifest);
        std::vector<PendingArray> arrays;
        // Over strong pairs: converting a value (its cpu(), numpy() or __array__) runs Python
        // code that may change the caller's dictionaries.
        for (auto &[key, value] : kit::dict_items(model_state.object))
            arrays.push_back({model, key, to_array(value)});
        if (kit::truthy(optimizer_state.object)) {
            nb::object opt = group.attr("create_group")("optimizer");
            for (auto &[key, value] : kit::dict_items(optimizer_state.object)) {
                if (PyDict_Check(value.ptr())) {
                    nb::object sub = opt.attr("create_group")(key);
                    for (auto &[inner, v] : kit::dict_items(value))
                        arrays.push_back({sub, inner, to_array(v)});
                } else {
                    arrays.push_back({opt, key, to_array(value)});
                }
            }
        }
        write_arrays(self, arrays);
        nb::dict attrs;
        attrs["epoch"] = epoch.object;
        attrs["timestamp"] = kit::wall_clock_object();
        attrs["save_duration_ms"] = nb::float_((kit::wall_clock() - start) * 1000.0);
        if (kit::truthy(metadata.object))
            for (auto &[key, value] :
                 kit::dict_items(metadata.object))  // a key's hash may run Python code
                attrs[key] = value;
        LUMENOR_GET(group, "attrs").attr("update")(attrs);

        // In place: the old group aside, the new one in (with no reader in the middle of either),
        // the old one gone.
        PathLock committing = directory_lock(self, LockMode::exclusive);
        nb::object final_path = child_path(self, name);
        bool replacing = is_dir(final_path);
        nb::object aside;
        if (replacing) {
            aside = child_path(self, own_temp(replaced_prefix, name));
            rename(final_path, aside);
        }
        try {
            rename(pending, final_path);
        } catch (nb::python_error &) {
            if (replacing)
                rename(aside, final_path);
            throw;
        }
        remove_library_temps(LUMENOR_GET(self, "checkpoint_dir"));
        replaced = aside;
    } catch (nb::python_error &) {
        remove_tree_quietly(pending);  // the error travels in the exception object meanwhile
        throw;
    }
    if (replaced.is_valid())
        remove_tree_quietly(replaced);

    if (kit::convert::int64(kit::convert::integer(LUMENOR_GET(self, "keep_last"), "keep_last")) > 0)
        self.attr("_cleanup_old_checkpoints")();
    print_line("\xE2\x9C\x93 Checkpoint saved: " + name + " (" +
               nb::cast<std::string>(nb::str("{:.2f}").format(kit::wall_clock() - start)) + "s)");
}

nb::object read_array(nb::handle array) {
    if (nb::cast<int64_t>(LUMENOR_GET(array, "ndim")) == 0) {
        nb::object v = array[nb::make_tuple()];
        if (PyObject_TypeCheck(v.ptr(),
                               (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr()))
            v = v[nb::make_tuple()];  // a zero-dimensional array: its single value
        return v;
    }
    return array[nb::slice(nb::none(), nb::none(), nb::none())];
}

bool is_group(nb::handle node) {
    return kit::check(PyObject_IsInstance(node.ptr(), kit::import_cached("zarr", "Group").ptr())) ==
           1;
}

nb::object load_sync(nb::handle self, kit::Int<"epoch"> epoch) {
    kit::LockGuard held(LUMENOR_GET(self, "_lock"));
    PathLock reading = directory_lock(self, LockMode::shared);
    std::string name = group_name(epoch.object);
    if (!root_holds(self, name))
        kit::raise_value_error("Checkpoint not found: " + name);
    nb::object group = LUMENOR_GET(self, "root")[nb::str(name.c_str())];
    nb::dict model_state, optimizer_state;
    if (kit::check(PySequence_Contains(group.ptr(), nb::str("model").ptr())) != 1)
        kit::raise_value_error("Checkpoint " + name + " is incomplete: it has no model group");
    nb::object model = group["model"];
    for (nb::handle key : model.attr("keys")())
        model_state[key] = read_array(model[key]);
    nb::object listed = LUMENOR_GET(model, "attrs").attr("get")(model_arrays_attr);
    if (PyList_Check(listed.ptr())) {
        nb::list missing;
        for (nb::handle key : nb::steal<nb::list>(kit::check(PySequence_List(listed.ptr()))))
            if (kit::check(PyDict_Contains(model_state.ptr(), key.ptr())) != 1)
                missing.append(key);
        if (nb::len(missing) > 0)
            kit::raise_value_error("Checkpoint " + name +
                                   " is incomplete: model arrays missing: " + kit::repr(missing));
    } else if (nb::len(model_state) == 0) {
        kit::logger().warning(
            "Checkpoint {} has an empty model group, and no list of the arrays it "
            "should hold: its model state may have been lost",
            nb::str(name.c_str()));
    }
    if (kit::check(PySequence_Contains(group.ptr(), nb::str("optimizer").ptr())) == 1) {
        nb::object opt = group["optimizer"];
        for (nb::handle key : opt.attr("keys")()) {
            nb::object member = opt[key];
            if (is_group(member)) {
                nb::dict inner;
                for (nb::handle k : member.attr("keys")())
                    inner[k] = read_array(member[k]);
                optimizer_state[key] = inner;
            } else {
                optimizer_state[key] = read_array(member);
            }
        }
    }
    nb::dict out;
    out["epoch"] = epoch.object;
    out["model_state"] = model_state;
    out["optimizer_state"] = optimizer_state;
    out["metadata"] = kit::import_cached("builtins", "dict")(LUMENOR_GET(group, "attrs"));
    return out;
}

/// Epochs of the complete checkpoints: groups named "epoch_" and an integer (the piece up to
/// the next "_") that carry the "epoch" attribute. Other members are not checkpoints. The
/// folder's entries are read directly, so the temporary groups of a save or a removal under
/// way (here or in another process) are never opened, and a group removed meanwhile is
/// passed over.
nb::list list_checkpoints(nb::handle self) {
    kit::LockGuard held(LUMENOR_GET(self, "_lock"));
    PathLock reading = directory_lock(self, LockMode::shared);
    nb::object root = LUMENOR_GET(self, "root");
    nb::object entries = os_mod().attr("listdir")(LUMENOR_GET(self, "checkpoint_dir"));
    nb::list epochs;
    for (nb::handle name : entries) {
        if (!PyUnicode_Check(name.ptr()) || !kit::truthy(name.attr("startswith")("epoch_")))
            continue;
        nb::object piece = name.attr("split")("_")[1];
        PyObject *number = PyNumber_Long(piece.ptr());
        if (!number) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError))
                kit::raise_current();
            PyErr_Clear();
            continue;
        }
        nb::object n = nb::steal(number);
        nb::object node;
        try {
            node = root[name];
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_OSError))
                throw;
            continue;  // not a group of the hierarchy, or removed meanwhile
        }
        if (!is_group(node) || kit::check(PySequence_Contains(LUMENOR_GET(node, "attrs").ptr(),
                                                              nb::str("epoch").ptr())) != 1)
            continue;
        epochs.append(n);
    }
    epochs.sort();
    return epochs;
}

nb::object latest_checkpoint(nb::handle self) {
    nb::list epochs =
        nb::steal<nb::list>(kit::check(PySequence_List(self.attr("list_checkpoints")().ptr())));
    if (nb::len(epochs) == 0)
        return nb::none();
    return kit::import_cached("builtins", "max")(epochs);
}

void cleanup_old(nb::handle self) {
    kit::LockGuard held(LUMENOR_GET(self, "_lock"));
    std::vector<std::pair<std::string, nb::object>> removed;  // group name, where it went
    try {
        // The groups go out of sight together, with no reader in the middle of one; they are
        // deleted once the lock is given up.
        PathLock changing = directory_lock(self, LockMode::exclusive);
        nb::list epochs =
            nb::steal<nb::list>(kit::check(PySequence_List(self.attr("list_checkpoints")().ptr())));
        int64_t keep =
            kit::convert::int64(kit::convert::integer(LUMENOR_GET(self, "keep_last"), "keep_last"));
        int64_t count = (int64_t) nb::len(epochs);
        if (keep <= 0 || count <= keep)  // keeping all (or none asked for) removes nothing
            return;
        for (int64_t i = 0; i < count - keep; ++i) {
            std::string name = group_name(epochs[(size_t) i]);
            nb::object path = child_path(self, name);
            if (!root_holds(self, name) || !is_dir(path))
                continue;
            nb::object away = child_path(self, own_temp(removed_prefix, name));
            rename(path, away);
            removed.emplace_back(name, away);
        }
    } catch (nb::python_error &) {
        for (auto &[name, away] : removed)
            remove_tree_quietly(away);
        throw;
    }
    for (auto &[name, away] : removed) {
        remove_tree_quietly(away);
        print_line("  Removed old checkpoint: " + name);
    }
}

nb::dict checkpoint_info(nb::handle self, kit::Int<"epoch"> epoch) {
    kit::LockGuard held(LUMENOR_GET(self, "_lock"));
    PathLock reading = directory_lock(self, LockMode::shared);
    std::string name = group_name(epoch.object);
    if (!root_holds(self, name))
        kit::raise_value_error("Checkpoint not found: " + name);
    nb::object group = LUMENOR_GET(self, "root")[nb::str(name.c_str())];
    nb::object size = nb::int_(0);
    if (kit::check(PySequence_Contains(group.ptr(), nb::str("model").ptr())) == 1) {
        nb::object model = group["model"];
        for (nb::handle key : model.attr("keys")())
            size = nb::steal(
                kit::check(PyNumber_Add(size.ptr(), LUMENOR_GET(model[key], "nbytes").ptr())));
    }
    nb::object attrs = kit::import_cached("builtins", "dict")(LUMENOR_GET(group, "attrs"));
    nb::dict out;
    out["epoch"] = epoch.object;
    out["timestamp"] = attrs.attr("get")("timestamp");
    out["model_size_mb"] =
        nb::steal(kit::check(PyNumber_TrueDivide(size.ptr(), nb::int_(1048576).ptr())));
    out["metadata"] = attrs;
    return out;
}

kit::Coro run_in_executor(nb::object fn, nb::object args) {
    nb::object loop = kit::import_cached("asyncio", "get_event_loop")();
    nb::object call_args =
        nb::steal(kit::check(PySequence_Concat(nb::make_tuple(nb::none(), fn).ptr(), args.ptr())));
    nb::object future = nb::steal(
        kit::check(PyObject_CallObject(loop.attr("run_in_executor").ptr(), call_args.ptr())));
    nb::object result = co_await future;
    co_return result;
}

}  // namespace

}  // namespace lumenor::storage

using namespace lumenor::storage;

LUMENOR_MODULE(m) {
    m.doc() = "Training checkpoints in a Zarr directory: one compressed group per epoch.";
    kit::import_cached("zarr");
    kit::import_cached("numcodecs");
    kit::import_cached("numpy");

    kit::ClassBuilder(m, "CheckpointManager")
        .doc(
            "Saves model and optimizer state per epoch as Blosc-compressed arrays in a Zarr "
            "directory, keeping the keep_last highest epochs (all when 0 or less). Managers of one "
            "directory may work in several threads and processes at once: a load reads one whole "
            "committed save, never a save being replaced or removed.\n\n"
            "    manager = CheckpointManager(\"runs/checkpoints\", keep_last=3)\n"
            "    await manager.save(5, model.state_dict(), metadata={\"loss\": 0.31})\n"
            "    state = await manager.load(manager.latest_checkpoint())\n")
        .def("__init__", &manager_init)
        .def(
            "save",
            [](nb::handle self, kit::Int<"epoch"> epoch, kit::Dict<"model_state"> model_state,
               kit::Dict<"optimizer_state", kit::none> optimizer_state,
               kit::Dict<"metadata", kit::none> metadata) {
                return run_in_executor(LUMENOR_GET(self, "_save_sync"),
                                       nb::make_tuple(epoch.object, model_state.object,
                                                      optimizer_state.object, metadata.object));
            },
            kit::coroutine, "Save checkpoint (async).")
        .def("_save_sync", &save_sync, kit::plain, "Synchronous save operation.")
        .def(
            "load",
            [](nb::handle self, kit::Int<"epoch"> epoch) {
                return run_in_executor(LUMENOR_GET(self, "_load_sync"),
                                       nb::make_tuple(epoch.object));
            },
            kit::coroutine, "Load checkpoint (async).")
        .def("_load_sync", &load_sync, kit::plain, "Synchronous load operation.")
        .def("list_checkpoints", &list_checkpoints, kit::plain, "List available checkpoints.")
        .def("latest_checkpoint", &latest_checkpoint, kit::plain,
             "Get latest checkpoint epoch number.")
        .def("_cleanup_old_checkpoints", &cleanup_old, kit::plain,
             "Remove old checkpoints, keeping only last N.")
        .def("get_checkpoint_info", &checkpoint_info, kit::plain,
             "Get checkpoint metadata without loading full state.")
        .finish();
}
