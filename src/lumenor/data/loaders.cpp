// Data sets for training code: the source, request and container records, the adapter
// registry with its seeded split, and the Keras, HuggingFace, dataset-service and local-files
// adapters.
//
// Optional packages are probed at import and imported again (cached) where they are used, so
// that the module loads without any of them; the flags are read at each use.
#include "lumenor/domain/temp_files.hpp"
#include "lumenor/kit/kit.hpp"

#include "archives.hpp"

#include "lumenor/core/gather.hpp"

#if LUMENOR_HAVE_ZLIB
#include "png_reader.hpp"
#endif

#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kit = lumenor::kit;
namespace core = lumenor::core;
namespace nb = nanobind;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::data_loaders {

// Turns data from four kinds of source into one Dataset type and exposes this to Python. A
// DatasetConfig names the source; DatasetLoader.load finds that source's adapter in a dictionary
// shared on the class and calls its load, which gathers up to six arrays and builds a Dataset,
// whose constructor checks that data and labels match in length. Arrays travel in one fixed order:
// data at even positions and labels at odd ones, for train, validation and test. Adapters call
// their helper methods through the Python object, so a subclass can override a step. Module
// start-up must create the enum and the classes before it registers the default adapters, because
// registration looks them up.
enum class Source : uint8_t { KERAS, HUGGINGFACE, BACKEND_API, LOCAL_FILES };
// The entries carry no enumerator, so position is what ties them to Source: keep both lists in the
// same order. Module start-up also casts the numbers 0 to 3 to Source.
inline constexpr auto source_table = kit::make_enum_table(
    kit::EnumEntry{"KERAS", "keras"}, kit::EnumEntry{"HUGGINGFACE", "huggingface"},
    kit::EnumEntry{"BACKEND_API", "backend_api"}, kit::EnumEntry{"LOCAL_FILES", "local_files"});
using PySource = kit::StrEnum<Source, source_table>;

nb::handle np() { return kit::import_cached("numpy"); }
// Null until module start-up stores the class here. The reference is released into this handle, so
// the class stays alive for as long as the process uses make_dataset.
nb::handle dataset_cls;  ///< the module's Dataset class

// ---------------------------------------------------------------------------------------------
// Small helpers

bool equals(nb::handle a, const char *text) {
    // Uses Python equality rather than a C string comparison, so the argument may be any object:
    // None or a number compares unequal to the text instead of failing.
    return kit::check(PyObject_RichCompareBool(a.ptr(), nb::str(text).ptr(), Py_EQ)) == 1;
}

/// `mapping.get(key)` or `mapping.get(key, default)`.
nb::object lookup(nb::handle mapping, const char *key, nb::handle dflt = nb::none()) {
    // The default applies to an absent key. A key that is present with the value None gives None,
    // which is why callers test the result for truth even where they name a default.
    return mapping.attr("get")(key, dflt);
}

// DatasetConfig replaces a None here with an empty dict when it is built, and lookup depends on
// that because it calls get on the result.
nb::object params_of(nb::handle config) { return LUMENOR_GET(config, "source_params"); }

// True for directories as well as files; load_images relies on this to test its image folder.
bool path_exists(nb::handle path) {
    return kit::truthy(kit::import_cached("os.path", "exists")(path));
}

[[noreturn]] void raise_not_found(const std::string &message) {
    kit::raise(PyExc_FileNotFoundError, message);
}

// Builds through the Python constructor, so every adapter's result passes the length checks of
// dataset_init. A missing validation or test part is passed as None.
nb::object make_dataset(nb::handle name, nb::handle x_train, nb::handle y_train, nb::handle x_val,
                        nb::handle y_val, nb::handle x_test, nb::handle y_test,
                        nb::handle metadata) {
    return dataset_cls("name"_a = name, "x_train"_a = x_train, "y_train"_a = y_train,
                       "x_val"_a = x_val, "y_val"_a = y_val, "x_test"_a = x_test,
                       "y_test"_a = y_test, "metadata"_a = metadata);
}

// ---------------------------------------------------------------------------------------------
// DatasetConfig

void config_post_init(nb::handle self) {
    // Tests truth, so None and the empty string are both refused.
    if (!kit::truthy(LUMENOR_GET(self, "name")))
        kit::raise_value_error("Dataset name cannot be empty");
    nb::object source = LUMENOR_GET(self, "source");
    // A member of the enum is required. The plain text 'keras' is refused here, although it is the
    // value of a member, because adapters are looked up by member and its `value` attribute is
    // read later.
    if (!kit::check(PyObject_IsInstance(source.ptr(), PySource::type().ptr())))
        kit::raise_value_error("Invalid source type: " + kit::str(source));
    // An omitted field already gets a fresh dict from its default; this covers a caller who passes
    // None explicitly.
    if (LUMENOR_GET(self, "source_params").is_none())
        LUMENOR_SET(self, "source_params", nb::dict());
    nb::object split = LUMENOR_GET(self, "split_config");
    // None and an empty dict both skip the check. The sum takes every value in the dict, 'test'
    // included, so {'train': 0.7, 'val': 0.2} gives 0.9 and is refused, while adding 'test': 0.1
    // makes it pass, although the split itself reads just 'train' and 'val'.
    if (kit::truthy(split)) {
        nb::object total = kit::import_cached("builtins", "sum")(split.attr("values")());
        // The accepted range is 0.99 to 1.01 with both ends included, which absorbs float rounding
        // in sums such as 0.7 + 0.2 + 0.1. Both tests are written as "must hold", so a NaN total
        // fails them and is refused.
        bool low =
            kit::check(PyObject_RichCompareBool(nb::float_(0.99).ptr(), total.ptr(), Py_LE)) == 1;
        if (!low ||
            kit::check(PyObject_RichCompareBool(total.ptr(), nb::float_(1.01).ptr(), Py_LE)) != 1)
            kit::raise_value_error("Split ratios must sum to 1.0, got " + kit::str(total));
    }
}

// ---------------------------------------------------------------------------------------------
// Dataset

void dataset_init(nb::handle self, kit::Str<"name"> name, kit::Any<"x_train"> x_train,
                  kit::Any<"y_train"> y_train, kit::Any<"x_val", kit::none> x_val,
                  kit::Any<"y_val", kit::none> y_val, kit::Any<"x_test", kit::none> x_test,
                  kit::Any<"y_test", kit::none> y_test, kit::Dict<"metadata", kit::none> metadata) {
    // The arrays are stored as given, without a copy, so later changes by the caller show through.
    // The attributes are set before the length checks below, which raise out of the constructor on
    // a mismatch.
    LUMENOR_SET(self, "name", name.object);
    LUMENOR_SET(self, "x_train", x_train.object);
    LUMENOR_SET(self, "y_train", y_train.object);
    LUMENOR_SET(self, "x_val", x_val.object);
    LUMENOR_SET(self, "y_val", y_val.object);
    LUMENOR_SET(self, "x_test", x_test.object);
    LUMENOR_SET(self, "y_test", y_test.object);
    // A non-empty dict is kept as the caller's own object. None or an empty dict is replaced with
    // a new one, so two data sets built from the same empty dict do not share metadata.
    bool given = !metadata.is_none() && PyDict_GET_SIZE(metadata.object.ptr()) > 0;
    LUMENOR_SET(self, "metadata", given ? metadata.object : nb::object(nb::dict()));
    // Lengths come from Python's len, so any sized container passes; what is compared is the
    // number of rows, not the shapes.
    Py_ssize_t n = kit::py_len(x_train.object), m = kit::py_len(y_train.object);
    if (n != m)
        kit::raise_value_error("Training data and labels must have same length: " +
                               std::to_string(n) + " vs " + std::to_string(m));
    // The pair is compared when both halves are present. Data without labels is accepted, and
    // get_split then returns None in the place of the labels.
    if (!x_val.is_none() && !y_val.is_none()) {
        n = kit::py_len(x_val.object), m = kit::py_len(y_val.object);
        if (n != m)
            kit::raise_value_error("Validation data and labels must have same length: " +
                                   std::to_string(n) + " vs " + std::to_string(m));
    }
    if (!x_test.is_none() && !y_test.is_none()) {
        n = kit::py_len(x_test.object), m = kit::py_len(y_test.object);
        if (n != m)
            kit::raise_value_error("Test data and labels must have same length: " +
                                   std::to_string(n) + " vs " + std::to_string(m));
    }
}

// Counts rows of the data arrays alone; the constructor has matched the labels to them where both
// exist. With 70 training, 20 validation and 10 test rows the result is 100.
nb::object num_samples(nb::handle self) {
    Py_ssize_t n = kit::py_len(LUMENOR_GET(self, "x_train"));
    nb::object x_val = LUMENOR_GET(self, "x_val"), x_test = LUMENOR_GET(self, "x_test");
    if (!x_val.is_none())
        n += kit::py_len(x_val);
    if (!x_test.is_none())
        n += kit::py_len(x_test);
    return nb::int_(n);
}

nb::object num_classes(nb::handle self) {
    nb::object labels = LUMENOR_GET(self, "y_train");
    for (const char *name : {"y_val", "y_test"}) {
        nb::object more = self.attr(name);
        if (!more.is_none()) {
            nb::list both;
            both.append(labels);
            both.append(more);
            labels = np().attr("concatenate")(both);
        }
    }
    return LUMENOR_GET(np().attr("unique")(labels), "size");
}

// Drops the first axis of the training data, which counts samples: (60000, 28, 28) gives (28, 28)
// and a one-dimensional array gives (). The data must have a `shape`, so a plain list fails here
// even though the constructor accepts it.
nb::object input_shape(nb::handle self) {
    nb::object shape = LUMENOR_GET(LUMENOR_GET(self, "x_train"), "shape");
    nb::object rest = nb::steal(kit::check(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX)));
    return nb::steal(kit::check(PySequence_Tuple(rest.ptr())));
}

// (28, 28) gives 784. For an empty shape np.prod returns the float 1.0, so the result is converted
// to a Python int.
nb::object num_features(nb::handle self) {
    return kit::import_cached("builtins",
                              "int")(np().attr("prod")(LUMENOR_GET(self, "input_shape")));
}

// Training data is returned without a test because the constructor requires it. For the other two,
// presence is decided by the data array; the labels are passed on as they are, None included.
nb::object get_split(nb::handle self, kit::Str<"split"> split) {
    if (equals(split.object, "train"))
        return nb::make_tuple(LUMENOR_GET(self, "x_train"), LUMENOR_GET(self, "y_train"));
    if (equals(split.object, "val")) {
        nb::object x = LUMENOR_GET(self, "x_val");
        if (x.is_none())
            kit::raise_value_error("Validation split not available");
        return nb::make_tuple(x, LUMENOR_GET(self, "y_val"));
    }
    if (equals(split.object, "test")) {
        nb::object x = LUMENOR_GET(self, "x_test");
        if (x.is_none())
            kit::raise_value_error("Test split not available");
        return nb::make_tuple(x, LUMENOR_GET(self, "y_test"));
    }
    kit::raise_value_error("Invalid split: " + split.value() +
                           ". Must be 'train', 'val', or 'test'");
}

// An unknown name answers false here, whereas get_split raises for it. The data array decides, so
// true does not promise that labels exist.
bool has_split(nb::handle self, kit::Str<"split"> split) {
    if (equals(split.object, "train"))
        return true;
    if (equals(split.object, "val"))
        return !LUMENOR_GET(self, "x_val").is_none();
    if (equals(split.object, "test"))
        return !LUMENOR_GET(self, "x_test").is_none();
    return false;
}

// Reads the computed properties, so turning a Dataset into text joins and sorts all its labels
// through num_classes. On large label arrays a log line that shows a Dataset is therefore not
// free.
std::string dataset_repr(nb::handle self) {
    std::string splits = "train=" + std::to_string(kit::py_len(LUMENOR_GET(self, "x_train")));
    nb::object x_val = LUMENOR_GET(self, "x_val"), x_test = LUMENOR_GET(self, "x_test");
    if (!x_val.is_none())
        splits += ", val=" + std::to_string(kit::py_len(x_val));
    if (!x_test.is_none())
        splits += ", test=" + std::to_string(kit::py_len(x_test));
    return "Dataset(name='" + kit::str(LUMENOR_GET(self, "name")) +
           "', samples=" + kit::str(LUMENOR_GET(self, "num_samples")) +
           ", classes=" + kit::str(LUMENOR_GET(self, "num_classes")) +
           ", input_shape=" + kit::str(LUMENOR_GET(self, "input_shape")) + ", splits=(" + splits +
           "))";
}

// ---------------------------------------------------------------------------------------------
// Dataset files

const char *const split_keys[6] = {"x_train", "y_train", "x_val", "y_val", "x_test", "y_test"};

/// The arrays a save writes, in file order. An object array of texts becomes a NumPy text
/// array (it loads back without unpickling); any other object array, and texts in HDF5, are
/// refused before anything is written.
std::vector<std::pair<const char *, nb::object>> arrays_to_save(nb::handle self, bool hdf5) {
    // Runs in full before dataset_save creates a file, so a refusal leaves the disk untouched. The
    // keys are string literals from split_keys, so the stored pointers stay valid.
    std::vector<std::pair<const char *, nb::object>> out;
    for (int pair = 0; pair < 3; ++pair) {
        // Each pair takes two neighbouring slots: pair 1 is x_val at 2 and y_val at 3. The
        // training pair is not tested, and a validation or test pair is left out when its data is
        // None.
        if (pair > 0 && self.attr(split_keys[2 * pair]).is_none())
            continue;
        for (int k = 0; k < 2; ++k) {
            const char *key = split_keys[2 * pair + k];
            nb::object value = self.attr(key);
            // Accepts lists and other sequences as well as arrays, keeping array subclasses.
            // Labels of None beside present data become an object array holding None, which the
            // check below refuses.
            nb::object arr = np().attr("asanyarray")(value);
            nb::object dtype = LUMENOR_GET(arr, "dtype");
            std::string kind = nb::cast<std::string>(LUMENOR_GET(dtype, "kind"));
            if (kind == "O") {
                // Starts true and turns false at the first item that is not a Python string, so an
                // empty object array counts as texts and is converted as well.
                bool texts = true;
                for (nb::handle item : arr.attr("flat"))
                    if (!PyUnicode_Check(item.ptr())) {
                        texts = false;
                        break;
                    }
                if (!texts)
                    kit::raise_value_error(
                        "Cannot save '" + std::string(key) +
                        "': an object array can be saved only when it holds texts");
                // NumPy picks a width that fits the longest string. The kind is updated by hand so
                // that the HDF5 check below also sees arrays that have just been converted.
                arr = arr.attr("astype")(np().attr("str_"));
                kind = "U";
            } else if (kit::truthy(
                           LUMENOR_GET(dtype, "hasobject"))) {  // records with an object field
                kit::raise_value_error("Cannot save '" + std::string(key) +
                                       "': an object array can be saved only when it holds texts");
            }
            // Must follow the conversion above: it has to catch both arrays that were text from
            // the start and object arrays turned into text.
            if (hdf5 && kind == "U")
                kit::raise_value_error(
                    "Cannot save '" + std::string(key) +
                    "' in HDF5: it holds texts, which HDF5 datasets do not store; use 'npz'");
            out.emplace_back(key, arr);
        }
    }
    return out;
}

/// A fresh name beside `target` for the file written before it replaces the target; it carries
/// this process, so that a later save can tell the leftover of a killed one.
nb::object temporary_beside(nb::handle target) {
    // The predicate accepts a name equal to the target's own file name, which limits the clean-up
    // to leftovers of saves to this target. It runs before the new name is made.
    std::string own = kit::str(kit::import_cached("os.path", "basename")(target));
    lumenor::domain::remove_stale_temps(kit::import_cached("os.path", "dirname")(target),
                                        [&](std::string_view name) { return name == own; });
    return lumenor::domain::temp_path_beside(target);
}

// Called from a catch block, where a Python error may be pending. That error is set aside and put
// back, and a failed unlink is cleared, so the reason the save failed is what the caller sees. The
// unlink may well fail, for instance when the temporary file was never created.
void remove_quietly(nb::handle path) {
    PyObject *saved = kit::fetch_exception();
    PyObject *r = PyObject_CallOneArg(kit::import_cached("os", "unlink").ptr(), path.ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
    if (saved)
        kit::restore_exception(saved);
}

// Order matters here: format and package checks first, then array conversion, then the temporary
// file, then the replace. A failure at any step leaves an existing target as it was.
void dataset_save(nb::handle self, kit::Str<"path"> path, kit::Str<"format", "npz"_fs> format) {
    bool npz = equals(format.object, "npz");
    if (!npz && !equals(format.object, "hdf5"))
        kit::raise_value_error("Unsupported format: " + format.value() + ". Use 'npz' or 'hdf5'");
    if (!npz && !kit::flag("H5PY_AVAILABLE"))
        kit::raise_import_error("h5py is required for HDF5 format. Install with: pip install h5py");
    auto arrays = arrays_to_save(self, !npz);
    nb::object target = path.object;
    // NumPy adds the suffix when it is given a name, but below it gets an open file, so the suffix
    // is added here: 'run1' becomes 'run1.npz'. An HDF5 path is used unchanged, and dataset_load
    // recognises HDF5 by '.h5' or '.hdf5'.
    if (npz && !kit::truthy(path.object.attr("endswith")(".npz")))
        target = path.object + nb::str(".npz");  // where NumPy itself would have written
    // Lies in the target's own directory, so that os.replace stays within one file system, where a
    // rename is possible.
    nb::object tmp = temporary_beside(target);
    try {
        if (npz) {
            // Mode 'x' makes the open fail if the name already exists, so no other file can be
            // overwritten. Passing the open file keeps NumPy from altering the temporary name.
            nb::object file = kit::import_cached("builtins", "open")(tmp, "xb");
            try {
                nb::dict keywords;
                for (auto &[key, arr] : arrays)
                    keywords[key] = arr;
                // Each keyword becomes the name of an array in the archive, and dataset_load asks
                // for the same names. Only arrays are written in this format: metadata is not
                // stored, so a data set loaded from it starts with an empty dict.
                nb::object fn = np().attr("savez_compressed");
                nb::object r = nb::steal(kit::check(
                    PyObject_Call(fn.ptr(), nb::make_tuple(file).ptr(), keywords.ptr())));
            } catch (...) {
                // Closed before the outer handler unlinks the temporary file, since some platforms
                // refuse to delete an open file.
                lumenor::data::close_quietly(file);
                throw;
            }
            // An ordinary close, unlike the quiet one in the handler: writing the last buffered
            // bytes can fail, and that error must stop the replace below.
            file.attr("close")();
        } else {
            // As with the archive, 'x' creates the file and fails if it exists.
            nb::object f = kit::import_cached("h5py", "File")(tmp, "x");
            try {
                for (auto &[key, arr] : arrays)
                    f.attr("create_dataset")(key, "data"_a = arr, "compression"_a = "gzip");
                nb::object attrs = LUMENOR_GET(f, "attrs");
                nb::object entries = kit::import_cached("builtins", "list")(
                    LUMENOR_GET(self, "metadata").attr("items")());
                // Each metadata entry becomes an attribute of the root group, where dataset_load
                // reads it back. A value that h5py cannot store as an attribute raises here, and
                // the whole save is then abandoned.
                for (nb::handle entry : entries)
                    attrs[entry[0]] = entry[1];
            } catch (...) {
                lumenor::data::close_quietly(f);
                throw;
            }
            f.attr("close")();
        }
        // Swaps the finished file into place in one step, overwriting an older target. It comes
        // after both close calls because the file must be complete by now.
        kit::import_cached("os", "replace")(tmp, target);
    } catch (...) {
        // Covers errors in writing, closing and replacing alike.
        remove_quietly(tmp);
        throw;
    }
    kit::logger().info("Saved dataset to {}", path.object);
}

// Builds through `cls`, so a subclass gets its own type back. The data set's name is taken from
// the file: 'runs/toy.npz' loads as 'toy', whatever name it had when saved.
nb::object dataset_load(nb::handle cls, kit::Str<"path"> path) {
    nb::object p = kit::import_cached("pathlib", "Path")(path.object);
    nb::object ending = LUMENOR_GET(p, "suffix"), stem = LUMENOR_GET(p, "stem");
    nb::object values[6];
    // The suffix picks the reader and is compared exactly, so '.NPZ' counts as unsupported.
    if (equals(ending, ".npz")) {
        // np.load opens the archive lazily and reads an array when it is indexed, so all six must
        // be fetched before the archive is closed. By default it also refuses pickled object
        // arrays, which is why saving turns texts into a NumPy text array.
        nb::object data = np().attr("load")(path.object);
        try {
            for (int i = 0; i < 6; ++i) {
                nb::str key(split_keys[i]);
                // The two training arrays are indexed without a test, so their absence raises a
                // KeyError. The other four become None when they are missing.
                if (i < 2 ||
                    kit::check(PySequence_Contains(LUMENOR_GET(data, "files").ptr(), key.ptr())))
                    values[i] = data[key];
                else
                    values[i] = nb::none();
            }
        } catch (...) {
            lumenor::data::close_archive(data);
            throw;
        }
        lumenor::data::close_archive(data);
        return cls("name"_a = stem, "x_train"_a = values[0], "y_train"_a = values[1],
                   "x_val"_a = values[2], "y_val"_a = values[3], "x_test"_a = values[4],
                   "y_test"_a = values[5]);
    }
    if (equals(ending, ".h5") || equals(ending, ".hdf5")) {
        if (!kit::flag("H5PY_AVAILABLE"))
            kit::raise_import_error(
                "h5py is required for HDF5 format. Install with: pip install h5py");
        nb::object f = kit::import_cached("h5py", "File")(path.object, "r");
        nb::object result;
        try {
            // The attributes are a live view of the open file; copying them into a dict lets them
            // outlast the close.
            nb::object metadata = kit::import_cached("builtins", "dict")(LUMENOR_GET(f, "attrs"));
            // Indexing an HDF5 dataset with an empty tuple reads all of it into memory. Without
            // this the values would be handles into the file, useless once it is closed.
            nb::tuple everything;
            for (int i = 0; i < 6; ++i) {
                nb::str key(split_keys[i]);
                if (i < 2 || kit::check(PySequence_Contains(f.ptr(), key.ptr())))
                    values[i] = f[key][everything];
                else
                    values[i] = nb::none();
            }
            result = cls("name"_a = stem, "x_train"_a = values[0], "y_train"_a = values[1],
                         "x_val"_a = values[2], "y_val"_a = values[3], "x_test"_a = values[4],
                         "y_test"_a = values[5], "metadata"_a = metadata);
        } catch (...) {
            lumenor::data::close_archive(f);
            throw;
        }
        lumenor::data::close_archive(f);
        return result;
    }
    kit::raise_value_error("Unsupported file format: " + kit::str(ending));
}

// ---------------------------------------------------------------------------------------------
// The split

/// Rows [lo, hi) of `arr` as Python slicing of a length-n axis gives them.
nb::object slice_of(nb::handle arr, nb::handle lo, nb::handle hi) {
    // None and negative bounds mean what they mean in Python. For a NumPy array the result is a
    // view, not a copy, so it shares memory with the input.
    nb::object s = nb::steal(kit::check(PySlice_New(lo.ptr(), hi.ptr(), nullptr)));
    return nb::steal(kit::check(PyObject_GetItem(arr.ptr(), s.ptr())));
}

/// An exact, C-contiguous ndarray of plain (non-object) items with at least one axis, whose
/// buffer the rows can be copied from.
bool gatherable(nb::handle a) {
    // The type must be exactly ndarray. A subclass, such as a masked array, can hold more than its
    // buffer shows, so it goes through NumPy's own indexing.
    if (Py_TYPE(a.ptr()) != (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr())
        return false;
    // gather finds row i at i times the row size, which holds when the items lie without gaps in C
    // order.
    if (!kit::truthy(LUMENOR_GET(LUMENOR_GET(a, "flags"), "c_contiguous")))
        return false;
    if (nb::cast<int64_t>(LUMENOR_GET(a, "ndim")) < 1)
        return false;
    nb::object dtype = LUMENOR_GET(a, "dtype");
    // Items that are Python objects are pointers with reference counts; copying their bytes would
    // not adjust the counts.
    if (kit::truthy(LUMENOR_GET(dtype, "hasobject")))
        return false;
    // Dates and durations have no buffer format: numpy moves those rows itself.
    std::string kind = nb::cast<std::string>(LUMENOR_GET(dtype, "kind"));
    return kind != "M" && kind != "m";
}

/// Rows perm[lo:hi] of `arr` (lo and hi already clamped to [0, n]) into a new array.
nb::object gather(nb::handle arr, const int64_t *perm, Py_ssize_t lo, Py_ssize_t hi) {
    // An empty or reversed range gives zero rows rather than a negative count.
    const Py_ssize_t count = hi > lo ? hi - lo : 0;
    nb::object shape = LUMENOR_GET(arr, "shape");
    nb::object rest = nb::steal(kit::check(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX)));
    // The new length replaces the first axis and the rest is kept: 100 rows of a (60000, 28, 28)
    // array make (100, 28, 28).
    nb::object out_shape = nb::make_tuple(nb::int_(count)) + nb::borrow<nb::tuple>(rest);
    nb::object out = np().attr("empty")(out_shape, "dtype"_a = LUMENOR_GET(arr, "dtype"));
    const Py_ssize_t rows = kit::py_len(arr);
    // Exact because the array is contiguous: float32 rows of 28x28 take 3136 bytes each. An array
    // with no rows has no row size to compute, hence the zero.
    const size_t row_bytes =
        rows > 0 ? nb::cast<size_t>(LUMENOR_GET(arr, "nbytes")) / (size_t) rows : 0;
    // Nothing to copy. The early return also keeps a zero row size away from the division that
    // sets the grain.
    if (count == 0 || row_bytes == 0)
        return out;
    // Both buffers are taken while the interpreter lock is held and live until after the inner
    // block ends, so the memory stays pinned during the copy and is released with the lock held
    // again.
    kit::Buffer src(arr, PyBUF_C_CONTIGUOUS);
    kit::Buffer dst(out, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
    {
        lumenor::kit::Unlocked released;
        const core::index_t n = (core::index_t) count;
        // Aims at about 4 MiB of data per chunk: 4194304 / 3136 gives 1337 rows. A row larger than
        // 4 MiB would give 0, so the floor of 1 applies.
        const core::index_t grain =
            std::max<core::index_t>(1, (core::index_t{1} << 22) / (core::index_t) row_bytes);
        // `perm + lo` makes the part's first output row the one named by perm[lo]. No Python
        // object may be touched in this block, so it works on raw pointers alone.
        core::gather_rows(src.data(), row_bytes, perm + lo, n, dst.data(),
                          core::ThreadedFor(0, grain));
    }
    return out;
}

// Returns four values when there is no split config and six otherwise, so a caller that unpacks
// six must test the config first, as the adapters do. An empty dict is not None: it takes the
// defaults, 0.7 for training, no validation, and the rest for test.
nb::object apply_split_config(nb::handle, kit::Any<"x_data"> x_data, kit::Any<"y_data"> y_data,
                              kit::Dict<"split_config", kit::none> split_config,
                              kit::Bool<"shuffle", true> shuffle,
                              kit::Int<"random_seed", 42> random_seed) {
    nb::object x = x_data.object, y = y_data.object;
    if (split_config.is_none())
        return nb::make_tuple(x, y, nb::none(), nb::none());
    const Py_ssize_t n = kit::py_len(x);
    nb::object n_obj = nb::int_(n);

    nb::handle to_int = kit::import_cached("builtins", "int");
    nb::object train_ratio = lookup(split_config.object, "train", nb::float_(0.7));
    nb::object val_ratio = lookup(split_config.object, "val", nb::float_(0.0));
    // int() drops the fraction. With 101 rows and ratios 0.7 and 0.15, training ends at 70 (from
    // 70.7) and validation takes 15 (from 15.15), ending at 85. The test part gets the remaining
    // 16 rows, including what rounding left over.
    nb::object train_end = to_int(n_obj * train_ratio);
    nb::object val_end = train_end + to_int(n_obj * val_ratio);
    // Judged by the ratio, not by the row count: 3 rows at a ratio of 0.2 give an empty validation
    // array, not None.
    const bool has_val =
        kit::check(PyObject_RichCompareBool(val_ratio.ptr(), nb::int_(0).ptr(), Py_GT)) == 1;
    // A test part exists whenever rows are left over. With 11 rows and ratios 0.8 and 0.2 the ends
    // are 8 and 10, so one row becomes test data although the ratios already sum to 1.
    const bool has_test =
        kit::check(PyObject_RichCompareBool(val_end.ptr(), n_obj.ptr(), Py_LT)) == 1;

    nb::object none = nb::none();
    // Cuts the rows in their given order. The seed plays no part, and for NumPy arrays the parts
    // are views of the input.
    if (!shuffle.value) {
        return nb::make_tuple(slice_of(x, none, train_end), slice_of(y, none, train_end),
                              has_val ? slice_of(x, train_end, val_end) : none,
                              has_val ? slice_of(y, train_end, val_end) : none,
                              has_test ? slice_of(x, val_end, none) : none,
                              has_test ? slice_of(y, val_end, none) : none);
    }

    // A seeded generator of its own leaves NumPy's global random state alone. The same seed and
    // row count give the same permutation, so a split can be repeated.
    nb::object rng = kit::import_cached("numpy.random", "RandomState")(random_seed.object);
    // Drawn once and applied to data and labels alike; a second draw would break the pairing of
    // rows.
    nb::object perm = rng.attr("permutation")(n_obj);
    // Bounds of the three parts as slicing a permuted axis of length n takes them.
    auto bounds = [&](nb::handle lo, nb::handle hi) {
        nb::object s = nb::steal(kit::check(PySlice_New(lo.ptr(), hi.ptr(), nullptr)));
        Py_ssize_t start, stop, step;
        kit::check(PySlice_Unpack(s.ptr(), &start, &stop, &step));
        // Unpacking turns None into 0 or a very large stop, and this call brings both into 0 to n.
        // Raising stop to at least start then rules out negative sizes. With 10 rows and ratios
        // 0.7 and 0.2 the parts are (0, 7), (7, 9) and (9, 10).
        PySlice_AdjustIndices(n, &start, &stop, step);
        return std::make_pair(start, std::max(start, stop));
    };
    const auto train = bounds(none, train_end), val = bounds(train_end, val_end),
               test = bounds(val_end, none);

    // Two routes to the same rows. The native one copies each part straight from the source,
    // without a permuted copy of the whole array in between. Data skips the length test because n
    // is its own length; labels need at least n rows, since the permutation holds indices up to n
    // - 1.
    auto cut = [&](nb::handle arr, bool is_labels) -> std::vector<nb::object> {
        // Labels shorter than the data cannot be taken by the permutation: numpy says why.
        bool native = gatherable(arr) && (!is_labels || kit::py_len(arr) >= n);
        if (native) {
            // Typed as a contiguous int64 array in CPU memory, which is what gather's pointer
            // expects. `p` must stay in scope while the pointer is in use.
            auto p = nb::cast<nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>>(perm);
            return {gather(arr, p.data(), train.first, train.second),
                    has_val ? gather(arr, p.data(), val.first, val.second) : none,
                    has_test ? gather(arr, p.data(), test.first, test.second) : none};
        }
        // NumPy permutes the whole array into a new one, and the parts are then sliced from that.
        nb::object permuted = nb::steal(kit::check(PyObject_GetItem(arr.ptr(), perm.ptr())));
        return {slice_of(permuted, none, train_end),
                has_val ? slice_of(permuted, train_end, val_end) : none,
                has_test ? slice_of(permuted, val_end, none) : none};
    };
    auto xs = cut(x, false);
    auto ys = cut(y, true);
    // Interleaves the two results into the order of split_keys, which every caller that unpacks
    // six values counts on.
    return nb::make_tuple(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2]);
}

// ---------------------------------------------------------------------------------------------
// DatasetLoader

nb::object adapters_of(nb::handle cls) { return LUMENOR_GET(cls, "_adapters"); }

// Changes the class's dictionary in place. Registering a source a second time replaces its adapter
// without an error.
void register_adapter(nb::handle cls, kit::Any<"source"> source, kit::Any<"adapter"> adapter) {
    nb::object adapters = adapters_of(cls);
    kit::check(PyObject_SetItem(adapters.ptr(), source.object.ptr(), adapter.object.ptr()));
    kit::logger().info("Registered adapter for source: {}", LUMENOR_GET(source.object, "value"));
}

// Does nothing for a source that is not registered, so it can be called twice.
void unregister_adapter(nb::handle cls, kit::Any<"source"> source) {
    nb::object adapters = adapters_of(cls);
    if (kit::check(PySequence_Contains(adapters.ptr(), source.object.ptr()))) {
        kit::check(PyObject_DelItem(adapters.ptr(), source.object.ptr()));
        kit::logger().info("Unregistered adapter for source: {}",
                           LUMENOR_GET(source.object, "value"));
    }
}

// The checks up to the adapter lookup lie outside the try block, so an unregistered source stays a
// ValueError. Errors from the adapter itself, its ValueError and ImportError included, come back
// as RuntimeError.
nb::object loader_load(nb::handle cls, kit::Any<"config"> config,
                       kit::Str<"cache_dir", kit::none> cache_dir) {
    nb::object adapters = adapters_of(cls);
    nb::object source = LUMENOR_GET(config.object, "source");
    if (!kit::check(PySequence_Contains(adapters.ptr(), source.ptr())))
        kit::raise_value_error(
            "No adapter registered for source: " + kit::str(source) +
            ". Available sources: " + kit::str(kit::import_cached("builtins", "list")(adapters)));
    nb::object adapter = adapters[source];
    nb::object value = LUMENOR_GET(source, "value");
    kit::logger().info("Loading dataset '{}' from source: {}", LUMENOR_GET(config.object, "name"),
                       value);
    try {
        // The argument wins over the config's directory; None or an empty string falls back to the
        // config.
        nb::object dir = kit::truthy(cache_dir.object) ? cache_dir.object
                                                       : LUMENOR_GET(config.object, "cache_dir");
        nb::object result = adapter.attr("load")(config.object, dir);
        kit::logger().info("Successfully loaded dataset: {}", result);
        return result;
    } catch (nb::python_error &e) {
        // Exceptions that kit::is_ordinary rejects pass through unchanged and are not wrapped.
        if (!kit::is_ordinary(e))
            throw;
        std::string text = kit::exception_text(e);
        kit::logger().error("Failed to load dataset: {}", nb::str(text.c_str(), text.size()));
        // The original error goes along as the cause, so its type and traceback can still be found
        // from the RuntimeError.
        kit::raise_from(PyExc_RuntimeError,
                        "Failed to load dataset from " + kit::str(value) + ": " + text, e);
    }
}

nb::object list_available(nb::handle cls, kit::Any<"source", kit::none> source) {
    nb::object adapters = adapters_of(cls);
    nb::dict out;
    // When one source is asked for, an error in its listing reaches the caller, unlike in the loop
    // over all sources below.
    if (!source.is_none()) {
        if (!kit::check(PySequence_Contains(adapters.ptr(), source.object.ptr())))
            kit::raise_value_error("No adapter registered for source: " + kit::str(source.object));
        nb::object listed = adapters[source.object].attr("list_datasets")();
        out[LUMENOR_GET(source.object, "value")] = listed;
        return out;
    }
    // Copies the entries into a list first, so an adapter that registers or removes a source while
    // listing does not disturb the loop.
    nb::object items = kit::import_cached("builtins", "list")(adapters.attr("items")());
    for (nb::handle item : items) {
        nb::object src = item[0], adapter = item[1];
        nb::object value = LUMENOR_GET(src, "value");
        try {
            out[value] = adapter.attr("list_datasets")();
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            kit::logger().warning("Failed to list datasets from {}: {}", value,
                                  nb::str(kit::exception_text(e).c_str()));
            // A source that fails still gets its key, with an empty list, so one unreachable
            // service does not hide the others.
            out[value] = nb::list();
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Keras

nb::object keras_load(nb::handle self, kit::Any<"config"> config,
                      kit::Str<"cache_dir", kit::none>) {
    // Any importable module with a suitable load_data will do; the name is not checked against
    // SUPPORTED_DATASETS. The unnamed cache_dir parameter is accepted to match the other adapters
    // and not used.
    nb::object module_name = lookup(params_of(config.object), "dataset_module");
    if (!kit::truthy(module_name))
        kit::raise_value_error("dataset_module required in source_params. Example: "
                               "'tensorflow.keras.datasets.fashion_mnist'");
    nb::object module;
    try {
        module = kit::import_cached("importlib", "import_module")(module_name);
    } catch (nb::python_error &e) {
        // Just import failures get the installation hint; another error raised while the module
        // loads passes through as it is.
        if (!e.matches(PyExc_ImportError))
            throw;
        kit::raise_from(PyExc_ImportError,
                        "Failed to import " + kit::str(module_name) +
                            ". Make sure TensorFlow is installed: pip install tensorflow",
                        e);
    }
    kit::logger().info("Loaded Keras dataset module: {}", module_name);
    try {
        // The expected shape is ((x_train, y_train), (x_test, y_test)). These lines are inside the
        // try block, so a different shape surfaces as a RuntimeError.
        auto parts = kit::unpack(module.attr("load_data")(), 2);
        auto train = kit::unpack(parts[0], 2), test = kit::unpack(parts[1], 2);
        nb::object x_train = train[0], y_train = train[1], x_test = test[0], y_test = test[1];
        kit::logger().info("Loaded Keras dataset: train={}, test={}", LUMENOR_GET(x_train, "shape"),
                           LUMENOR_GET(x_test, "shape"));
        nb::object x_val = nb::none(), y_val = nb::none(), x_all;
        nb::object split = LUMENOR_GET(config.object, "split_config");
        // With split ratios the module's own division is given up: train and test rows are joined,
        // shuffled and cut again. For MNIST, 60000 + 10000 rows at 0.8, 0.1 and 0.1 become 56000,
        // 7000 and 7000.
        if (kit::truthy(split)) {
            nb::list xs, ys;
            xs.append(x_train);
            xs.append(x_test);
            ys.append(y_train);
            ys.append(y_test);
            x_all = np().attr("concatenate")(xs, "axis"_a = 0);
            // Joined in the same order as the data, train then test, so that row i of one still
            // belongs to row i of the other.
            nb::object y_all = np().attr("concatenate")(ys, "axis"_a = 0);
            auto cut = kit::unpack(self.attr("_apply_split_config")(
                                       x_all, y_all, "split_config"_a = split, "shuffle"_a = true),
                                   6);
            x_train = cut[0], y_train = cut[1], x_val = cut[2], y_val = cut[3], x_test = cut[4],
            y_test = cut[5];
        }
        nb::dict metadata;
        metadata["source"] = "keras";
        metadata["module"] = module_name;
        metadata["original_train_size"] = nb::int_(kit::py_len(x_val.is_none() ? x_train : x_all));
        return make_dataset(LUMENOR_GET(config.object, "name"), x_train, y_train, x_val, y_val,
                            x_test, y_test, metadata);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::raise_from(PyExc_RuntimeError,
                        "Failed to load Keras dataset: " + kit::exception_text(e), e);
    }
}

nb::object keras_list(nb::handle self) {
    nb::list out;
    nb::object table = LUMENOR_GET(self, "SUPPORTED_DATASETS");
    for (nb::handle key : table) {
        nb::dict row;
        row["name"] = key;
        row["source"] = "keras";
        // Copies the entry's fields into a new row, so callers can change the row without touching
        // the class's table. These fields come last and would win over 'name' or 'source' if an
        // entry defined them.
        for (auto [k, v] : nb::borrow<nb::dict>(kit::import_cached("builtins", "dict")(table[key])))
            row[k] = v;
        out.append(row);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// HuggingFace

const char *const data_candidates[] = {"image", "img", "pixel_values", "text", "sentence", "input"};
// Order is priority, here and in the data list: the first candidate found among the columns wins,
// wherever it stands in the table.
const char *const label_candidates[] = {"label", "labels", "target", "class", "category"};

// Uses Python's `in`, so it serves lists, mappings, pandas column indexes and archive name lists
// alike.
bool contains(nb::handle seq, const char *name) {
    return kit::check(PySequence_Contains(seq.ptr(), nb::str(name).ptr())) == 1;
}

// Looks at the columns of the first split alone, and convert_hf then uses the two names for every
// split it reads.
nb::object detect_columns(nb::handle, kit::Any<"hf_dataset"> hf_dataset) {
    nb::object keys =
        nb::steal(kit::check(PyObject_GetIter(hf_dataset.object.attr("keys")().ptr())));
    // PyIter_Next returns null both at the end and on an error, so the pending error must be
    // checked before concluding that there are no splits.
    nb::object first = nb::steal(PyIter_Next(keys.ptr()));
    if (!first.is_valid()) {
        if (PyErr_Occurred())
            kit::raise_current();
        kit::raise_value_error("HuggingFace dataset has no splits");
    }
    nb::object columns = LUMENOR_GET(hf_dataset.object[first], "column_names");
    nb::object data_col = nb::none(), label_col = nb::none();
    for (const char *c : data_candidates)
        if (contains(columns, c)) {
            data_col = nb::str(c);
            break;
        }
    // Falls back to the first column that does not carry a label name. For the columns 'id',
    // 'review' and 'stars' that is 'id'. If all of them are label names, the result stays None.
    if (data_col.is_none()) {
        for (nb::handle c : columns) {
            bool is_label = false;
            for (const char *l : label_candidates)
                is_label = is_label || equals(c, l);
            if (!is_label) {
                data_col = nb::borrow(c);
                break;
            }
        }
    }
    for (const char *c : label_candidates)
        if (contains(columns, c)) {
            label_col = nb::str(c);
            break;
        }
    // Falls back to the last column, which is 'stars' in the example above. A table with the
    // single column 'image' therefore gives 'image' for both.
    if (label_col.is_none())
        label_col = columns[nb::int_(-1)];
    kit::logger().info("Detected columns: data='{}', label='{}'", data_col, label_col);
    return nb::make_tuple(data_col, label_col);
}

// Tries three routes in turn: an array is returned as it is, a column of images is converted one
// by one and stacked, and anything else goes to np.array.
nb::object convert_data_column(nb::handle, kit::Any<"data_col"> data_col) {
    nb::handle col = data_col.object;
    if (PyObject_TypeCheck(col.ptr(),
                           (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr()))
        return nb::borrow(col);
    // A `mode` attribute marks a Pillow image. The first item stands for the whole column, and the
    // length test keeps an empty column from being indexed.
    if (kit::flag("PIL_AVAILABLE") && kit::py_len(col) > 0 &&
        kit::has_attr(nb::object(col[nb::int_(0)]), "mode")) {
        nb::list images;
        for (nb::handle image : col)
            images.append(np().attr("array")(image));
        return np().attr("array")(images);
    }
    try {
        return np().attr("array")(col);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().warning("Failed to convert data column to numpy: {}",
                              nb::str(kit::exception_text(e).c_str()));
    }
    // The last resort keeps the items as Python objects, for example rows of unequal length that
    // np.array would not turn into a regular array.
    return np().attr("array")(col, "dtype"_a = kit::import_cached("builtins", "object"));
}

nb::object convert_hf(nb::handle self, kit::Any<"hf_dataset"> hf_dataset,
                      kit::Any<"config"> config) {
    auto cols = kit::unpack(self.attr("_detect_columns")(hf_dataset.object), 2);
    nb::handle ds = hf_dataset.object;
    if (!contains(ds, "train"))
        kit::raise_value_error("No 'train' split found in HuggingFace dataset");
    // Fills one data and label pair through references into `v`. Labels go straight to np.array,
    // while data takes the route that knows about images.
    auto convert = [&](const char *name, nb::object &x, nb::object &y) {
        nb::object split = ds[name];
        nb::object data = split[cols[0]], labels = split[cols[1]];
        y = np().attr("array")(labels);
        x = self.attr("_convert_data_column")(data);
    };
    nb::object none = nb::none();
    // Same order as split_keys: even slots hold data, odd slots labels. Splits with names other
    // than 'train', 'validation' and 'test' are not read.
    nb::object v[6] = {none, none, none, none, none, none};
    convert("train", v[0], v[1]);
    if (contains(ds, "validation"))
        convert("validation", v[2], v[3]);
    if (contains(ds, "test"))
        convert("test", v[4], v[5]);
    nb::object split = LUMENOR_GET(config.object, "split_config");
    // A data set that already has both validation and test parts keeps them, even when ratios are
    // given. If either is missing, all present rows are pooled and cut anew, so rows of a
    // published test split can end up in training.
    if (kit::truthy(split) && (v[2].is_none() || v[4].is_none())) {
        nb::list xs, ys;
        // Walks the data slots 0, 2 and 4 and takes the labels from the slot after each, which
        // keeps both lists in step.
        for (int i = 0; i < 6; i += 2)
            if (!v[i].is_none()) {
                xs.append(v[i]);
                ys.append(v[i + 1]);
            }
        nb::object x_all = np().attr("concatenate")(xs, "axis"_a = 0);
        nb::object y_all = np().attr("concatenate")(ys, "axis"_a = 0);
        // Returned without unpacking: the ratios are present at this point, so the result has the
        // six values that hf_load expects.
        return self.attr("_apply_split_config")(x_all, y_all, "split_config"_a = split,
                                                "shuffle"_a = true);
    }
    return nb::make_tuple(v[0], v[1], v[2], v[3], v[4], v[5]);
}

nb::object hf_load(nb::handle self, kit::Any<"config"> config,
                   kit::Str<"cache_dir", kit::none> cache_dir) {
    // This check also protects the lookup of `hf_load_dataset` below, which exists on the module
    // just when the import succeeded.
    if (!kit::flag("HF_AVAILABLE"))
        kit::raise_import_error(
            "HuggingFace datasets library is required. Install with: pip install datasets");
    nb::object params = params_of(config.object);
    nb::object name = lookup(params, "dataset_name");
    if (!kit::truthy(name))
        kit::raise_value_error(
            "dataset_name required in source_params. Example: {'dataset_name': 'fashion_mnist'}");
    nb::object config_name = lookup(params, "config_name"), revision = lookup(params, "revision");
    // Stays False unless source_params sets it.
    nb::object trust = lookup(params, "trust_remote_code", nb::bool_(false));
    try {
        kit::logger().info("Loading HuggingFace dataset: {}", name);
        // Looked up on the module at each call, so a replacement assigned to that attribute takes
        // effect.
        nb::object loader = kit::this_module().attr("hf_load_dataset");
        nb::object hf = loader(name, "name"_a = config_name, "revision"_a = revision,
                               "cache_dir"_a = cache_dir.object, "trust_remote_code"_a = trust);
        nb::handle list = kit::import_cached("builtins", "list");
        kit::logger().info("HuggingFace dataset loaded. Available splits: {}",
                           list(hf.attr("keys")()));
        auto v = kit::unpack(self.attr("_convert_hf_dataset_to_numpy")(hf, config.object), 6);
        nb::dict metadata;
        metadata["source"] = "huggingface";
        metadata["dataset_name"] = name;
        metadata["config_name"] = config_name;
        metadata["revision"] = revision;
        // Records the names of the splits as the library gave them, which may differ from the
        // parts of the resulting Dataset after a new cut.
        metadata["splits"] = list(hf.attr("keys")());
        return make_dataset(LUMENOR_GET(config.object, "name"), v[0], v[1], v[2], v[3], v[4], v[5],
                            metadata);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::raise_from(PyExc_RuntimeError,
                        "Failed to load HuggingFace dataset '" + kit::str(name) +
                            "': " + kit::exception_text(e),
                        e);
    }
}

// A fixed table, so listing needs neither the network nor the datasets library.
nb::object hf_list(nb::handle) {
    static const char *const rows[6][3] = {
        {"fashion_mnist", "Fashion MNIST - 70K fashion product images", "image-classification"},
        {"mnist", "MNIST - Handwritten digits dataset", "image-classification"},
        {"cifar10", "CIFAR-10 - 60K 32x32 color images in 10 classes", "image-classification"},
        {"cifar100", "CIFAR-100 - 60K 32x32 color images in 100 classes", "image-classification"},
        {"imdb", "IMDB - Movie review sentiment dataset", "text-classification"},
        {"glue", "GLUE - General Language Understanding Evaluation", "text-classification"},
    };
    nb::list out;
    for (const auto &r : rows) {
        nb::dict row;
        row["name"] = r[0];
        row["description"] = r[1];
        nb::list tasks;
        tasks.append(r[2]);
        row["tasks"] = tasks;
        row["source"] = "huggingface";
        out.append(row);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Dataset service

const char *const fennick_missing = "fennick module is required for BackendAPISourceAdapter. "
                                    "Ensure fennick is available in lumenor.data/";

// A relative import with its package named, resolving to lumenor.data.fennick. It happens on use,
// so the other adapters work without that module.
nb::object fennick_module() {
    return kit::import_cached("importlib", "import_module")(".fennick", "lumenor.data");
}

// A module that lacks the class is reported in the same way as a missing module, with the original
// error as the cause.
nb::object client_class() {
    try {
        return fennick_module().attr("BackendAPIClient");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError))
            throw;
        kit::raise_from(PyExc_ImportError, fennick_missing, e);
    }
}

nb::object backend_load(nb::handle self, kit::Any<"config"> config,
                        kit::Str<"cache_dir", kit::none>) {
    // Comes first, so a missing client module is reported even when the caller brings its own
    // client or leaves out the id.
    nb::object client_cls = client_class();
    nb::object params = params_of(config.object);
    nb::object dataset_id = lookup(params, "dataset_id");
    if (!kit::truthy(dataset_id))
        kit::raise_value_error(
            "BackendAPISourceAdapter requires 'dataset_id' in source_params. Example: "
            "source_params={'dataset_id': 'uuid-123', ...}");
    // A client passed in belongs to the caller and stays open. One built here is marked by
    // `created` and closed on both the normal and the error path.
    nb::object client = lookup(params, "api_client");
    bool created = false;
    if (!kit::truthy(client)) {
        // The default address is read from the module even when base_url is given, since arguments
        // are evaluated before the lookup.
        nb::object base_url =
            lookup(params, "base_url", LUMENOR_GET(fennick_module(), "DEFAULT_BASE_URL"));
        nb::object api_key = lookup(params, "api_key"), jwt_token = lookup(params, "jwt_token");
        client =
            client_cls("base_url"_a = base_url, "api_key"_a = api_key, "jwt_token"_a = jwt_token);
        created = true;
        kit::logger().info("Created BackendAPIClient for {}", base_url);
    }
    nb::object dataset;
    try {
        kit::logger().info("Fetching dataset metadata for {}", dataset_id);
        nb::object info = client.attr("get_dataset")(dataset_id);
        nb::object none = nb::none();
        nb::object x_train = none, y_train = none, x_val = none, y_val = none, x_test = none,
                   y_test = none;
        nb::object splits = LUMENOR_GET(info, "splits");
        // When the service names no splits, 'train' and 'test' are tried; one that does not exist
        // becomes a warning in the loop below.
        if (!kit::truthy(splits)) {
            nb::list fallback;
            fallback.append("train");
            fallback.append("test");
            splits = fallback;
        }
        // Each split is downloaded in a try block of its own, so a failure leaves its slots at
        // None and the rest go on. The training part is needed in the end: the Dataset constructor
        // takes its length.
        for (nb::handle split : splits) {
            try {
                kit::logger().info("Downloading {} split for dataset {}", split, dataset_id);
                auto pair = kit::unpack(
                    client.attr("download_dataset_data")("dataset_id"_a = dataset_id,
                                                         "split"_a = split, "format"_a = "numpy"),
                    2);
                // Both 'val' and 'validation' fill the validation part. A split with another name
                // is downloaded but assigned to nothing.
                if (equals(split, "train"))
                    x_train = pair[0], y_train = pair[1];
                else if (equals(split, "val") || equals(split, "validation"))
                    x_val = pair[0], y_val = pair[1];
                else if (equals(split, "test"))
                    x_test = pair[0], y_test = pair[1];
            } catch (nb::python_error &e) {
                if (!kit::is_ordinary(e))
                    throw;
                kit::logger().warning("Failed to download {} split: {}", split,
                                      nb::str(kit::exception_text(e).c_str()));
            }
        }
        nb::object split_config = LUMENOR_GET(config.object, "split_config");
        // Cuts the training data alone, unlike the Keras adapter, which joins the test rows first.
        // Downloaded test data is kept: 1000 training rows at 0.8, 0.1 and 0.1 give 800 and 100,
        // and the last 100 become the test part just when none was downloaded.
        if (x_val.is_none() && !x_train.is_none() && kit::truthy(split_config)) {
            kit::logger().info("No validation split found, applying split_config to training data");
            auto v =
                kit::unpack(self.attr("_apply_split_config")(x_train, y_train, split_config), 6);
            x_train = v[0], y_train = v[1], x_val = v[2], y_val = v[3];
            if (x_test.is_none())
                x_test = v[4], y_test = v[5];
        }
        nb::dict metadata;
        metadata["source"] = "backend_api";
        metadata["dataset_id"] = dataset_id;
        // Data from the service gets keys of its own, so that it does not clash with 'source',
        // which names this adapter.
        metadata["backend_source"] = LUMENOR_GET(info, "source");
        metadata["description"] = LUMENOR_GET(info, "description");
        metadata["backend_metadata"] = LUMENOR_GET(info, "metadata");
        nb::object name = LUMENOR_GET(config.object, "name");
        if (!kit::truthy(name))
            name = LUMENOR_GET(info, "name");
        dataset = make_dataset(name, x_train, y_train, x_val, y_val, x_test, y_test, metadata);
        kit::logger().info("Successfully loaded dataset from backend: {}", dataset);
    } catch (...) {
        // Catches everything, not just Python errors, so that a client made here is closed on
        // every way out.
        if (created)
            client.attr("close")();
        throw;
    }
    if (created)
        client.attr("close")();
    return dataset;
}

// Uses a client with the default address and no credentials. Ordinary failures, a missing client
// module among them, end in a warning and an empty list, so listing all sources still works
// offline.
nb::object backend_list(nb::handle) {
    try {
        nb::object client_cls = fennick_module().attr("BackendAPIClient");
        nb::object client =
            client_cls("base_url"_a = LUMENOR_GET(fennick_module(), "DEFAULT_BASE_URL"));
        nb::list rows;
        try {
            for (nb::handle info : client.attr("list_datasets")()) {
                nb::dict row;
                // Copies the fields into plain dicts, so the rows do not depend on the client
                // after it is closed.
                for (const char *key : {"name", "id", "source", "description", "num_samples",
                                        "num_classes", "splits"})
                    row[key] = info.attr(key);
                rows.append(row);
            }
            kit::logger().info("Listed {} datasets from backend",
                               nb::int_(PyList_GET_SIZE(rows.ptr())));
        } catch (...) {
            client.attr("close")();
            throw;
        }
        client.attr("close")();
        return rows;
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        kit::logger().warning("Failed to list datasets from backend: {}",
                              nb::str(kit::exception_text(e).c_str()));
    }
    return nb::list();
}

// ---------------------------------------------------------------------------------------------
// Local files: dispatch and NumPy

nb::object local_load(nb::handle self, kit::Any<"config"> config,
                      kit::Str<"cache_dir", kit::none>) {
    nb::object fmt = lookup(params_of(config.object), "format");
    nb::object formats = LUMENOR_GET(self, "SUPPORTED_FORMATS");
    if (!kit::truthy(fmt))
        kit::raise_value_error(
            "LocalFilesSourceAdapter requires 'format' in source_params. Supported formats: " +
            kit::str(formats));
    // Goes by the class attribute, while the table below picks the method. A new format needs an
    // entry in both; one that is listed without a reader ends at the last error of this function.
    if (!kit::check(PySequence_Contains(formats.ptr(), fmt.ptr())))
        kit::raise_value_error("Unsupported format: " + kit::str(fmt) +
                               ". Supported formats: " + kit::str(formats));
    kit::logger().info("Loading dataset from local files (format: {})", fmt);
    static const char *const readers[5][2] = {{"numpy", "_load_numpy"},
                                              {"csv", "_load_csv"},
                                              {"images", "_load_images"},
                                              {"hdf5", "_load_hdf5"},
                                              {"parquet", "_load_parquet"}};
    // The reader is looked up by name on the object, so a subclass can replace one format's reader
    // without touching this dispatch.
    for (const auto &r : readers)
        if (equals(fmt, r[0]))
            return self.attr(r[1])(config.object);
    kit::raise_value_error("Format handler not implemented: " + kit::str(fmt));
}

nb::object load_npy_file(nb::handle, kit::Str<"file_path"> file_path) {
    if (!path_exists(file_path.object))
        raise_not_found("File not found: " + file_path.value());
    kit::logger().debug("Loading: {}", file_path.object);
    return np().attr("load")(file_path.object);
}

// Changes `v` in place when ratios are given and the validation or test data is missing. It cuts
// just the training pair, in slots 0 and 1, and the six results overwrite every slot. Callers must
// have filled `v` from their files first, because the decision looks at slots 2 and 4.
nb::object local_split(nb::handle self, nb::handle config, std::vector<nb::object> &v) {
    nb::object split = LUMENOR_GET(config, "split_config");
    if (kit::truthy(split) && (v[2].is_none() || v[4].is_none()))
        v = kit::unpack(self.attr("_apply_split_config")(v[0], v[1], split), 6);
    return nb::none();
}

nb::object load_numpy_archive(nb::handle, kit::Any<"config"> config,
                              kit::Str<"archive_path"> archive_path) {
    if (!path_exists(archive_path.object))
        raise_not_found("Archive file not found: " + archive_path.value());
    kit::logger().info("Loading NumPy archive: {}", archive_path.object);
    nb::object data = np().attr("load")(archive_path.object);
    std::vector<nb::object> v(6);
    try {
        nb::object names = kit::import_cached("builtins", "list")(LUMENOR_GET(data, "files"));
        // Checked up front so that the error can list the names that are there, instead of a bare
        // KeyError from the indexing below.
        if (!contains(names, "x_train") || !contains(names, "y_train"))
            kit::raise_value_error("Archive must contain 'x_train' and 'y_train'. Found keys: " +
                                   kit::str(names));
        // Converting to nb::object performs the lookup now and so reads the array while the
        // archive is open.
        for (int i = 0; i < 6; ++i)
            v[i] = (i < 2 || contains(names, split_keys[i])) ? nb::object(data[split_keys[i]])
                                                             : nb::none();
    } catch (...) {
        lumenor::data::close_archive(data);
        throw;
    }
    lumenor::data::close_archive(data);
    nb::dict metadata;
    metadata["source"] = "local_files";
    metadata["format"] = "numpy_archive";
    metadata["archive_path"] = archive_path.object;
    return make_dataset(LUMENOR_GET(config.object, "name"), v[0], v[1], v[2], v[3], v[4], v[5],
                        metadata);
}

nb::object load_numpy(nb::handle self, kit::Any<"config"> config) {
    nb::object params = params_of(config.object);
    nb::object data_file = lookup(params, "data_file");
    // A single archive takes precedence: when data_file is set, the separate paths are not looked
    // at.
    if (kit::truthy(data_file))
        return self.attr("_load_numpy_archive")(config.object, data_file);
    nb::object train_data = lookup(params, "train_data"),
               train_labels = lookup(params, "train_labels");
    if (!kit::truthy(train_data) || !kit::truthy(train_labels))
        kit::raise_value_error("NumPy format requires 'train_data' and 'train_labels' paths, or a "
                               "single 'data_file' (.npz archive)");
    std::vector<nb::object> v(6, nb::none());
    v[0] = self.attr("_load_npy_file")(train_data);
    v[1] = self.attr("_load_npy_file")(train_labels);
    // Pair 1 fills slots 2 and 3, pair 2 fills slots 4 and 5. A pair is loaded when both of its
    // paths are given; one path alone is ignored.
    for (int pair = 1; pair < 3; ++pair) {
        nb::object data = lookup(params, pair == 1 ? "val_data" : "test_data");
        nb::object labels = lookup(params, pair == 1 ? "val_labels" : "test_labels");
        if (kit::truthy(data) && kit::truthy(labels)) {
            v[2 * pair] = self.attr("_load_npy_file")(data);
            v[2 * pair + 1] = self.attr("_load_npy_file")(labels);
        }
    }
    local_split(self, config.object, v);
    nb::dict metadata;
    metadata["source"] = "local_files";
    metadata["format"] = "numpy";
    metadata["train_data"] = train_data;
    metadata["train_labels"] = train_labels;
    return make_dataset(LUMENOR_GET(config.object, "name"), v[0], v[1], v[2], v[3], v[4], v[5],
                        metadata);
}

// ---------------------------------------------------------------------------------------------
// Local files: CSV and Parquet

/// (features, labels) of one table; `what` names the format in messages.
nb::object table_pair(nb::handle frame, nb::handle label_column, nb::handle feature_columns,
                      const char *what) {
    // Shared by the CSV and Parquet readers, which differ only in how they get the frame. Columns
    // are turned into a list for the membership test and the messages.
    nb::handle list = kit::import_cached("builtins", "list");
    nb::object columns = list(LUMENOR_GET(frame, "columns"));
    if (!kit::check(PySequence_Contains(columns.ptr(), label_column.ptr())))
        kit::raise_value_error("Label column '" + kit::str(label_column) + "' not found in " +
                               what + ". Available columns: " + kit::str(columns));
    // to_numpy, not values: pandas' text columns hold extension arrays, not NumPy arrays.
    nb::object labels = frame[label_column].attr("to_numpy")();
    nb::object selected;
    // The size macro needs a real list, which the callers' typed parameters provide. An empty list
    // means the same as None: use every column but the label.
    if (!feature_columns.is_none() && PyList_GET_SIZE(feature_columns.ptr()) > 0) {
        nb::handle set = kit::import_cached("builtins", "set");
        // The set difference is just for finding unknown names. The selection uses the list
        // itself, so features come out in the order asked for.
        nb::object missing = set(feature_columns) - set(LUMENOR_GET(frame, "columns"));
        if (kit::truthy(missing))
            kit::raise_value_error("Feature columns not found: " + kit::str(missing));
        selected = nb::borrow(feature_columns);
    } else {
        nb::list keep;
        for (nb::handle c : columns)
            if (!kit::check(PyObject_RichCompareBool(c.ptr(), label_column.ptr(), Py_EQ)))
                keep.append(c);
        selected = keep;
    }
    // Indexing with a list gives a table even for one column, so features are two-dimensional
    // while labels have one axis: columns a, b and y with label y give shapes (n, 2) and (n,).
    nb::object features = frame[selected].attr("to_numpy")();
    return nb::make_tuple(features, labels);
}

nb::object load_csv_file(nb::handle, kit::Str<"file_path"> file_path,
                         kit::Str<"label_column"> label_column,
                         kit::List<"feature_columns", kit::none> feature_columns,
                         kit::Str<"sep", ","_fs> sep, kit::Int<"header", 0> header) {
    if (!path_exists(file_path.object))
        raise_not_found("CSV file not found: " + file_path.value());
    kit::logger().info("Loading CSV: {}", file_path.object);
    nb::object frame = kit::import_cached("pandas", "read_csv")(
        file_path.object, "sep"_a = sep.object, "header"_a = header.object);
    return table_pair(frame, label_column.object, feature_columns.object, "CSV");
}

nb::object load_parquet_file(nb::handle, kit::Str<"file_path"> file_path,
                             kit::Str<"label_column"> label_column,
                             kit::List<"feature_columns", kit::none> feature_columns) {
    if (!path_exists(file_path.object))
        raise_not_found("Parquet file not found: " + file_path.value());
    kit::logger().info("Loading Parquet: {}", file_path.object);
    // Converted to a pandas frame so that table_pair can treat both formats alike.
    nb::object frame =
        kit::import_cached("pyarrow.parquet", "read_table")(file_path.object).attr("to_pandas")();
    return table_pair(frame, label_column.object, feature_columns.object, "Parquet file");
}

// One routine for both formats: `csv` chooses the package check, the reader and the wording of
// messages.
nb::object load_table(nb::handle self, nb::handle config, bool csv) {
    if (csv && !kit::flag("PANDAS_AVAILABLE"))
        kit::raise_import_error(
            "pandas is required for CSV loading. Install with: pip install pandas");
    if (!csv && !kit::flag("PARQUET_AVAILABLE"))
        kit::raise_import_error(
            "pyarrow is required for Parquet loading. Install with: pip install pyarrow");
    nb::object params = params_of(config);
    nb::object train_file = lookup(params, "train_file"),
               label_column = lookup(params, "label_column");
    if (!kit::truthy(train_file) || !kit::truthy(label_column))
        kit::raise_value_error(std::string(csv ? "CSV" : "Parquet") +
                               " format requires 'train_file' and 'label_column' in source_params");
    // Left unset for Parquet, whose branch in `read` does not use them.
    nb::object sep, header;
    if (csv) {
        sep = lookup(params, "sep", nb::str(","));
        header = lookup(params, "header", nb::int_(0));
    }
    nb::object feature_columns = lookup(params, "feature_columns");
    // Applies the same label and feature columns to all files. Without feature_columns each file
    // contributes its own columns in its own order, so the files should share one layout.
    auto read = [&](nb::handle path) {
        if (csv)
            return kit::unpack(
                self.attr("_load_csv_file")(path, label_column, feature_columns, sep, header), 2);
        return kit::unpack(self.attr("_load_parquet_file")(path, label_column, feature_columns), 2);
    };
    std::vector<nb::object> v(6, nb::none());
    auto train = read(train_file);
    v[0] = train[0], v[1] = train[1];
    nb::object val_file = lookup(params, "val_file");
    if (kit::truthy(val_file)) {
        auto val = read(val_file);
        v[2] = val[0], v[3] = val[1];
    }
    nb::object test_file = lookup(params, "test_file");
    if (kit::truthy(test_file)) {
        auto test = read(test_file);
        v[4] = test[0], v[5] = test[1];
    }
    // Must follow the reading of the optional files, since it splits the training table only when
    // a validation or test part is still missing.
    local_split(self, config, v);
    nb::dict metadata;
    metadata["source"] = "local_files";
    metadata["format"] = csv ? "csv" : "parquet";
    metadata["train_file"] = train_file;
    metadata["label_column"] = label_column;
    return make_dataset(LUMENOR_GET(config, "name"), v[0], v[1], v[2], v[3], v[4], v[5], metadata);
}

nb::object load_csv(nb::handle self, kit::Any<"config"> config) {
    return load_table(self, config.object, true);
}
nb::object load_parquet(nb::handle self, kit::Any<"config"> config) {
    return load_table(self, config.object, false);
}

// ---------------------------------------------------------------------------------------------
// Local files: image folders and HDF5

/// One image file as its array, converted and resized as asked; the file is closed after.
nb::object read_image(nb::handle path, nb::handle color_mode, nb::handle image_size) {
    nb::object image = kit::import_cached("PIL.Image", "open")(path);
    nb::object result;
    try {
        // `image` keeps hold of the opened file while `current` moves on to converted copies, so
        // that the close at the end reaches the right object.
        nb::object current = image;
        // A mode other than these two leaves the image as stored, palette or transparency
        // included.
        if (equals(color_mode, "grayscale"))
            current = current.attr("convert")("L");
        else if (equals(color_mode, "rgb"))
            current = current.attr("convert")("RGB");
        // Pillow takes the size as (width, height), while arrays have rows first: (64, 32) gives
        // an array of 32 rows and 64 columns.
        if (kit::truthy(image_size))
            current = current.attr("resize")(image_size);
        // Pillow reads pixels lazily, so they must be copied into the array before the file is
        // closed.
        result = np().attr("array")(current);
    } catch (...) {
        lumenor::data::close_archive(image);
        throw;
    }
    lumenor::data::close_archive(image);
    return result;
}

/// The images of `paths`, in order, as one array (np.array of the per-image arrays). Plain
/// PNGs converted to "RGB" or "L" are decoded on several threads without the interpreter;
/// every other file, and any file the native reader declines, goes through Pillow.
nb::object read_images(nb::handle paths, nb::handle color_mode, nb::handle image_size) {
    // Needs a real list, because the size and item macros do not check the type. The result keeps
    // the order of the paths, which the caller's labels follow.
    const Py_ssize_t count = PyList_GET_SIZE(paths.ptr());
#if LUMENOR_HAVE_ZLIB
    // Channels per pixel that the native decoder should produce; 0 stands for a colour mode left
    // to Pillow.
    int want = equals(color_mode, "rgb") ? 3 : equals(color_mode, "grayscale") ? 1 : 0;
    // Resizing is done by Pillow alone, so a requested size skips the native route, as does an
    // empty list.
    if (want != 0 && !kit::truthy(image_size) && count > 0) {
        std::vector<std::string> files((size_t) count);
        nb::handle fsencode = kit::import_cached("os", "fsencode");
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::bytes raw =
                nb::borrow<nb::bytes>(fsencode(nb::handle(PyList_GET_ITEM(paths.ptr(), i))));
            // Copies each path into C++ memory, encoded for the file system, because the worker
            // threads run without the interpreter lock and cannot touch Python strings.
            files[(size_t) i].assign(raw.c_str(), raw.size());
        }
        // Pillow warns above MAX_IMAGE_PIXELS and refuses above twice that: such files are
        // left to it, whatever the caller set the limit to.
        uint64_t max_pixels = 89478485u;
        nb::object limit = kit::import_cached("PIL.Image").attr("MAX_IMAGE_PIXELS");
        if (!limit.is_none()) {
            double value = nb::cast<double>(kit::import_cached("builtins", "float")(limit));
            // The caller's limit can lower the cap but not raise it: 1000000 gives 1000000, while
            // 200000000 leaves 89478485. Zero or less gives 0, and a limit of None keeps the
            // built-in cap.
            max_pixels = value <= 0 ? 0 : value < double(max_pixels) ? uint64_t(value) : max_pixels;
        }
        std::vector<png::Image> decoded((size_t) count);
        // One char per file rather than vector<bool>, which packs flags into shared bytes: threads
        // writing neighbouring flags would then race.
        std::vector<char> ok((size_t) count, 0);
        {
            lumenor::kit::Unlocked released;
            // Each index is handled by one thread, which writes to its own slots of `decoded` and
            // `ok`, so no lock is needed.
            core::ThreadedFor(0, 8)((core::index_t) count, [&](core::index_t lo, core::index_t hi) {
                for (core::index_t i = lo; i < hi; ++i)
                    try {
                        ok[(size_t) i] =
                            png::decode(files[(size_t) i], want, decoded[(size_t) i], max_pixels)
                                ? 1
                                : 0;
                    } catch (...) {  // out of memory: Pillow reads it, or says why it cannot
                        // An exception must not leave a worker thread, so it becomes "not decoded"
                        // and the file goes to Pillow later.
                        ok[(size_t) i] = 0;
                    }
            });
        }
        // True when every file was decoded and all have the size of the first. Then a single array
        // can be allocated and filled directly.
        bool uniform = true;
        for (size_t i = 0; i < (size_t) count && uniform; ++i)
            uniform = ok[i] && decoded[i].width == decoded[0].width &&
                      decoded[i].height == decoded[0].height;
        // Rows come before columns, and a channel axis is added for colour alone: ten RGB images,
        // 32 high and 24 wide, give (10, 32, 24, 3), and in greyscale (10, 32, 24).
        auto shape_of = [&](const png::Image &im, bool batch) {
            nb::list shape;
            if (batch)
                shape.append(nb::int_(count));
            shape.append(nb::int_(im.height));
            shape.append(nb::int_(im.width));
            if (im.channels == 3)
                shape.append(nb::int_(3));
            return nb::tuple(shape);
        };
        // `offset` is in bytes, which equals items because the arrays are uint8. The buffer view
        // is dropped when the lambda returns.
        auto fill = [](nb::handle arr, const png::Image &im, size_t offset) {
            kit::Buffer view(arr, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            std::memcpy(static_cast<uint8_t *>(view.data()) + offset, im.pixels.data(),
                        im.pixels.size());
        };
        nb::handle uint8 = kit::import_cached("numpy", "uint8");
        if (uniform) {
            // Image i starts at i times the size of one image: at 32x24 RGB that is 2304 bytes, so
            // image 2 starts at 4608.
            nb::object out = np().attr("empty")(shape_of(decoded[0], true), "dtype"_a = uint8);
            for (size_t i = 0; i < (size_t) count; ++i)
                fill(out, decoded[i], i * decoded[0].pixels.size());
            return out;
        }
        // The mixed case: decoded images are wrapped one by one and the others are read by Pillow,
        // in index order, so images and labels stay aligned.
        nb::list images;
        for (size_t i = 0; i < (size_t) count; ++i) {
            if (ok[i]) {
                nb::object arr = np().attr("empty")(shape_of(decoded[i], false), "dtype"_a = uint8);
                fill(arr, decoded[i], 0);
                images.append(arr);
            } else {
                images.append(read_image(nb::handle(PyList_GET_ITEM(paths.ptr(), (Py_ssize_t) i)),
                                         color_mode, image_size));
            }
        }
        // Stacked by the same call as on the pure Pillow route, so images of unequal size meet
        // NumPy's own behaviour in both.
        return np().attr("array")(images);
    }
#endif
    // Reached for resizing, for other colour modes, for an empty list, or when built without zlib.
    // An empty list gives an array of length 0.
    nb::list images;
    for (Py_ssize_t i = 0; i < count; ++i)
        images.append(
            read_image(nb::handle(PyList_GET_ITEM(paths.ptr(), i)), color_mode, image_size));
    return np().attr("array")(images);
}

nb::object load_images(nb::handle self, kit::Any<"config"> config) {
    if (!kit::flag("PIL_AVAILABLE"))
        kit::raise_import_error(
            "PIL/Pillow is required for image loading. Install with: pip install pillow");
    if (!kit::flag("PANDAS_AVAILABLE"))
        kit::raise_import_error(
            "pandas is required for reading labels file. Install with: pip install pandas");
    nb::object params = params_of(config.object);
    nb::object image_dir = lookup(params, "image_dir"), labels_file = lookup(params, "labels_file");
    if (!kit::truthy(image_dir) || !kit::truthy(labels_file))
        kit::raise_value_error(
            "Images format requires 'image_dir' and 'labels_file' in source_params");
    if (!path_exists(image_dir))
        raise_not_found("Image directory not found: " + kit::str(image_dir));
    if (!path_exists(labels_file))
        raise_not_found("Labels file not found: " + kit::str(labels_file));
    kit::logger().info("Loading labels from: {}", labels_file);
    nb::object table = kit::import_cached("pandas", "read_csv")(labels_file);
    nb::object columns = LUMENOR_GET(table, "columns");
    // Checked before any image is opened, so that a wrong labels file fails early and with a clear
    // message.
    if (!contains(columns, "filename") || !contains(columns, "label"))
        kit::raise_value_error("Labels CSV must contain 'filename' and 'label' columns");
    nb::object image_size = lookup(params, "image_size"),
               color_mode = lookup(params, "color_mode", nb::str("rgb"));
    kit::logger().info("Loading images from: {}", image_dir);
    // The two columns as plain values in row order (what a row-by-row walk of the table reads).
    nb::object names = table["filename"].attr("tolist")(), values = table["label"].attr("tolist")();
    nb::handle join = kit::import_cached("os.path", "join");
    nb::list paths, labels;
    const Py_ssize_t rows = PyList_GET_SIZE(names.ptr());
    for (Py_ssize_t i = 0; i < rows; ++i) {
        nb::object image_path = join(image_dir, nb::handle(PyList_GET_ITEM(names.ptr(), i)));
        // A row whose image is missing adds neither a path nor a label, which keeps the two lists
        // in step. Three rows with the second file absent give two images with the labels of rows
        // one and three.
        if (!path_exists(image_path)) {
            kit::logger().warning("Image not found: {}, skipping", image_path);
            continue;
        }
        paths.append(image_path);
        // The list macro hands out a borrowed reference, and append takes one of its own.
        labels.append(nb::handle(PyList_GET_ITEM(values.ptr(), i)));
    }
    std::vector<nb::object> v(6, nb::none());
    v[0] = read_images(paths, color_mode, image_size);
    v[1] = np().attr("array")(labels);
    kit::logger().info("Loaded {} images", nb::int_(kit::py_len(v[0])));
    nb::object split = LUMENOR_GET(config.object, "split_config");
    // There are no parameters for separate validation or test images, so the ratios are the one
    // way to get those parts, and no test for missing ones is needed.
    if (kit::truthy(split))
        v = kit::unpack(self.attr("_apply_split_config")(v[0], v[1], split), 6);
    nb::dict metadata;
    metadata["source"] = "local_files";
    metadata["format"] = "images";
    metadata["image_dir"] = image_dir;
    metadata["labels_file"] = labels_file;
    metadata["image_size"] = image_size;
    metadata["color_mode"] = color_mode;
    return make_dataset(LUMENOR_GET(config.object, "name"), v[0], v[1], v[2], v[3], v[4], v[5],
                        metadata);
}

nb::object load_hdf5(nb::handle self, kit::Any<"config"> config) {
    if (!kit::flag("H5PY_AVAILABLE"))
        kit::raise_import_error(
            "h5py is required for HDF5 loading. Install with: pip install h5py");
    nb::object params = params_of(config.object);
    nb::object hdf5_file = lookup(params, "hdf5_file");
    if (!kit::truthy(hdf5_file))
        kit::raise_value_error("HDF5 format requires 'hdf5_file' in source_params");
    if (!path_exists(hdf5_file))
        raise_not_found("HDF5 file not found: " + kit::str(hdf5_file));
    kit::logger().info("Loading HDF5 file: {}", hdf5_file);
    // Same order as split_keys, so index i gives both the parameter name and the default key
    // inside the file.
    static const char *const key_params[6] = {"train_data_key", "train_labels_key",
                                              "val_data_key",   "val_labels_key",
                                              "test_data_key",  "test_labels_key"};
    nb::object f = kit::import_cached("h5py", "File")(hdf5_file, "r");
    std::vector<nb::object> v(6, nb::none());
    nb::object metadata;
    try {
        nb::object keys[6];
        // Without a parameter the key is the name that dataset_save writes, so a saved file loads
        // with no key parameters at all.
        for (int i = 0; i < 2; ++i)
            keys[i] = lookup(params, key_params[i], nb::str(split_keys[i]));
        if (!kit::check(PySequence_Contains(f.ptr(), keys[0].ptr())) ||
            !kit::check(PySequence_Contains(f.ptr(), keys[1].ptr())))
            kit::raise_value_error(
                "Training data keys not found in HDF5 file. Expected: '" + kit::str(keys[0]) +
                "', '" + kit::str(keys[1]) + "'. Available keys: " +
                kit::str(kit::import_cached("builtins", "list")(f.attr("keys")())));
        // Reads each dataset whole into memory, which allows the file to be closed before
        // splitting.
        nb::tuple everything;
        v[0] = f[keys[0]][everything];
        v[1] = f[keys[1]][everything];
        for (int pair = 1; pair < 3; ++pair) {
            keys[2 * pair] = lookup(params, key_params[2 * pair], nb::str(split_keys[2 * pair]));
            keys[2 * pair + 1] =
                lookup(params, key_params[2 * pair + 1], nb::str(split_keys[2 * pair + 1]));
            // A pair is read when both of its keys exist; otherwise both slots stay None, so data
            // does not appear without its labels.
            if (kit::check(PySequence_Contains(f.ptr(), keys[2 * pair].ptr())) &&
                kit::check(PySequence_Contains(f.ptr(), keys[2 * pair + 1].ptr()))) {
                v[2 * pair] = f[keys[2 * pair]][everything];
                v[2 * pair + 1] = f[keys[2 * pair + 1]][everything];
            }
        }
        // Copied while the file is open. The keys set after the split overwrite attributes of the
        // same name, such as a 'source' stored by an earlier save.
        metadata = kit::import_cached("builtins", "dict")(LUMENOR_GET(f, "attrs"));
    } catch (...) {
        lumenor::data::close_archive(f);
        throw;
    }
    lumenor::data::close_archive(f);
    // Runs after the close, which is possible because the arrays no longer depend on the file.
    local_split(self, config.object, v);
    metadata["source"] = "local_files";
    metadata["format"] = "hdf5";
    metadata["hdf5_file"] = hdf5_file;
    return make_dataset(LUMENOR_GET(config.object, "name"), v[0], v[1], v[2], v[3], v[4], v[5],
                        metadata);
}

nb::object empty_list(nb::handle) { return nb::list(); }

}  // namespace lumenor::data_loaders

using namespace lumenor::data_loaders;

LUMENOR_MODULE(m) {
    for (const char *name :
         {"os", "importlib", "logging", "abc", "enum", "dataclasses", "typing", "pathlib"})
        nb::module_::import_(name);
    m.attr("np") = nb::module_::import_("numpy");

    // Optional packages; a missing one leaves only its flag.
    bool hf = true;
    try {
        m.attr("hf_load_dataset") = nb::module_::import_("datasets").attr("load_dataset");
    } catch (nb::python_error &e) {
        // Just an ImportError means that the package is absent. Another failure inside the package
        // stops this module's import instead of passing as "not installed".
        if (!e.matches(PyExc_ImportError))
            throw;
        hf = false;
    }
    m.attr("HF_AVAILABLE") = nb::bool_(hf);
    kit::probe("PANDAS_AVAILABLE", "pandas");
    kit::probe("H5PY_AVAILABLE", "h5py");
    kit::probe("PARQUET_AVAILABLE", "pyarrow.parquet");
    bool pil = true;
    try {
        nb::module_::import_("PIL.Image");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        pil = false;
    }
    m.attr("PIL_AVAILABLE") = nb::bool_(pil);

    // Has to exist before a DatasetConfig is validated and before the default adapters are
    // registered, since both use the enum's Python type.
    PySource::create(m, "DatasetSource");

    kit::RecordBuilder(m, "DatasetConfig")
        .doc("A request to load one data set: its name, source, the source's parameters, optional "
             "split\n"
             "ratios and a cache directory. Validated when built.")
        .field("name")
        .field("source")
        .field("source_params", kit::Kind::any, kit::Default::new_dict)
        .field("preprocessing", kit::Kind::any, kit::Default::none)
        .field("split_config", kit::Kind::any, kit::Default::none)
        .field("cache_dir", kit::Kind::any, kit::Default::none)
        .def("__post_init__", &config_post_init)
        .finish();

    // Ownership of the class passes to the global handle through the release at the end of the
    // chain, so that make_dataset can call it without looking it up.
    dataset_cls =
        kit::ClassBuilder(m, "Dataset")
            .doc("Training, validation and test arrays with their labels, a name and metadata.\n\n"
                 "    ds = Dataset('toy', x, y, x_test=xt, y_test=yt)\n"
                 "    ds.get_split('test')  # (xt, yt)")
            .def("__init__", &dataset_init)
            .def_property("num_samples", &num_samples, "Rows of every present data split.")
            .def_property("num_classes", &num_classes,
                          "Distinct label values over every present label array.")
            .def_property("input_shape", &input_shape, "The shape of one training sample.")
            .def_property("num_features", &num_features,
                          "The product of input_shape (1 for scalars).")
            .def("get_split", &get_split, kit::plain, "(data, labels) of 'train', 'val' or 'test'.")
            .def("has_split", &has_split, kit::plain, "Whether the split's data array is present.")
            .def("save", &dataset_save, kit::plain,
                 "Writes the splits to a NumPy archive ('npz') or an HDF5 file ('hdf5', metadata "
                 "as root\n"
                 "attributes). The file is written beside the target and replaces it only when "
                 "complete.")
            .def_classmethod("load", &dataset_load,
                             "A container read back from an .npz, .h5 or .hdf5 file.")
            .def("__repr__", &dataset_repr)
            .finish()
            .release();

    // With ABC as base, the two abstract methods keep SourceAdapter itself and incomplete
    // subclasses from being instantiated; the bodies below merely fill the place.
    nb::handle abc = kit::import_cached("abc", "ABC");
    nb::object adapter_base =
        kit::ClassBuilder(m, "SourceAdapter", nb::make_tuple(abc))
            .doc("Reads one kind of data source into a Dataset.")
            .def(
                "load",
                [](nb::handle, kit::Any<"config">, kit::Str<"cache_dir", kit::none>) {
                    return nb::none();
                },
                kit::abstract, "Reads one data set and returns a Dataset.")
            .def(
                "list_datasets", [](nb::handle) { return nb::none(); }, kit::abstract,
                "The data sets this source offers, as dictionaries.")
            .def("_apply_split_config", &apply_split_config, kit::plain,
                 "(x_train, y_train, x_val, y_val, x_test, y_test) cut by the ratios 'train' (0.7) "
                 "and 'val'\n"
                 "(0.0) after a RandomState(random_seed) permutation; (x, y, None, None) without a "
                 "split config.")
            .finish();
    // The four adapters share this base and inherit _apply_split_config from it, which is why
    // their loaders can call it on self.
    nb::tuple adapter_bases = nb::make_tuple(adapter_base);

    // The dictionary is one object stored on the class and changed in place, so a registration is
    // seen by every user of the class in the process.
    kit::ClassBuilder(m, "DatasetLoader")
        .doc("The process-wide registry of source adapters, one per DatasetSource.")
        .attr("_adapters", nb::dict())
        .def_classmethod("register_adapter", &register_adapter,
                         "Stores the adapter for the source.")
        .def_classmethod("unregister_adapter", &unregister_adapter,
                         "Removes the source's adapter, if any.")
        .def_classmethod("load", &loader_load,
                         "The data set that the adapter of config.source reads; failures come back "
                         "as RuntimeError.")
        .def_classmethod(
            "list_available_datasets", &list_available,
            "Source value to the adapter's listing, for one source or every registered one.")
        .def_classmethod(
            "get_registered_sources",
            [](nb::handle cls) { return kit::import_cached("builtins", "list")(adapters_of(cls)); },
            "The registered sources in registration order.")
        .finish();

    nb::dict supported;
    // Makes a new dict per call, so the entries do not share state. keras_list later copies these
    // fields into its rows.
    auto entry = [](const char *module, const char *description, int classes, nb::tuple shape) {
        nb::dict d;
        d["module"] = module;
        d["description"] = description;
        d["num_classes"] = classes;
        d["input_shape"] = shape;
        return d;
    };
    supported["mnist"] = entry("tensorflow.keras.datasets.mnist",
                               "MNIST handwritten digits (60k train, 10k test, 28x28 grayscale)",
                               10, nb::make_tuple(28, 28));
    supported["fashion_mnist"] =
        entry("tensorflow.keras.datasets.fashion_mnist",
              "Fashion MNIST clothing items (60k train, 10k test, 28x28 grayscale)", 10,
              nb::make_tuple(28, 28));
    supported["cifar10"] =
        entry("tensorflow.keras.datasets.cifar10",
              "CIFAR-10 images (50k train, 10k test, 32x32 RGB)", 10, nb::make_tuple(32, 32, 3));
    supported["cifar100"] = entry("tensorflow.keras.datasets.cifar100",
                                  "CIFAR-100 images (50k train, 10k test, 32x32 RGB, 100 classes)",
                                  100, nb::make_tuple(32, 32, 3));
    kit::ClassBuilder(m, "KerasSourceAdapter", adapter_bases)
        .doc("Keras data-set modules (`dataset_module` with a load_data()), imported when loading.")
        .attr("SUPPORTED_DATASETS", supported)
        .def("load", &keras_load, kit::plain,
             "The module's train and test data, re-cut by split_config when set.")
        .def("list_datasets", &keras_list, kit::plain,
             "The four Keras data sets this adapter knows by name.")
        .finish();

    kit::ClassBuilder(m, "HuggingFaceSourceAdapter", adapter_bases)
        .doc("Data sets of the HuggingFace hub (or a local directory), through the datasets "
             "library.")
        .def("load", &hf_load, kit::plain,
             "Every split of `dataset_name`, converted to NumPy arrays.")
        .def("list_datasets", &hf_list, kit::plain, "Six popular hub data sets.")
        .def("_convert_hf_dataset_to_numpy", &convert_hf, kit::plain,
             "The six split arrays of a loaded hub data set, re-cut by split_config when a split "
             "is missing.")
        .def("_detect_columns", &detect_columns, kit::plain,
             "(data column, label column) by candidate names.")
        .def("_convert_data_column", &convert_data_column, kit::plain,
             "A column as a NumPy array: images stacked, other values by np.array (object on "
             "failure).")
        .finish();

    kit::ClassBuilder(m, "BackendAPISourceAdapter", adapter_bases)
        .doc("Data sets held by the dataset service, downloaded split by split "
             "(lumenor.data.fennick).")
        .def("load", &backend_load, kit::plain,
             "The data set `dataset_id`, with a client of its own or `api_client`.")
        .def("list_datasets", &backend_list, kit::plain,
             "The data sets at fennick.DEFAULT_BASE_URL; a failure is a warning and an empty list.")
        .finish();

    // Error messages show the formats in this order. Each name needs a matching row in the reader
    // table of local_load.
    nb::list formats;
    for (const char *f : {"numpy", "csv", "images", "hdf5", "parquet"})
        formats.append(f);
    kit::ClassBuilder(m, "LocalFilesSourceAdapter", adapter_bases)
        .doc("NumPy, CSV, image-folder, HDF5 and Parquet files named in source_params, chosen by "
             "`format`.")
        .attr("SUPPORTED_FORMATS", formats)
        .def("load", &local_load, kit::plain,
             "The data set read by the reader of source_params['format'].")
        .def("list_datasets", &empty_list, kit::plain, "Local files are not enumerated: always [].")
        .def("_load_numpy", &load_numpy, kit::plain,
             "Separate .npy files, or one archive given as data_file.")
        .def("_load_numpy_archive", &load_numpy_archive, kit::plain,
             "The splits stored in one .npz archive.")
        .def("_load_npy_file", &load_npy_file, kit::plain, "One array file.")
        .def("_load_csv", &load_csv, kit::plain, "Training, validation and test CSV tables.")
        .def("_load_csv_file", &load_csv_file, kit::plain, "(features, labels) of one CSV table.")
        .def("_load_parquet", &load_parquet, kit::plain,
             "Training, validation and test Parquet tables.")
        .def("_load_parquet_file", &load_parquet_file, kit::plain,
             "(features, labels) of one Parquet table.")
        .def("_load_images", &load_images, kit::plain,
             "An image folder with a labels CSV (filename, label).")
        .def("_load_hdf5", &load_hdf5, kit::plain,
             "Named datasets of one HDF5 file; root attributes as metadata.")
        .finish();

    // Exposed as a function as well as run once below: calling it again puts new default adapters
    // in place of whatever is registered for the four sources.
    nb::object register_defaults = kit::def(
        m, "_register_default_adapters",
        [] {
            nb::handle mod = kit::this_module();
            nb::object loader = mod.attr("DatasetLoader");
            // The position is cast to Source, so this order must follow the enumerators: index 1
            // pairs HUGGINGFACE with its adapter. Swapping two names would register adapters under
            // the wrong sources.
            static const char *const adapters[4] = {
                "KerasSourceAdapter", "HuggingFaceSourceAdapter", "BackendAPISourceAdapter",
                "LocalFilesSourceAdapter"};
            for (int i = 0; i < 4; ++i)
                loader.attr("register_adapter")(PySource::py(static_cast<Source>(i)),
                                                mod.attr(adapters[i])());
        },
        kit::plain,
        "Registers one adapter per source, in the order keras, huggingface, backend_api, "
        "local_files.");
    // Must stay last, because it looks up the loader and the adapter classes on the module by name
    // and instantiates them.
    register_defaults();
}
