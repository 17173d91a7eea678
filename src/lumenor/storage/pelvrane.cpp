// The metrics writer thread: drains a buffer of metric rows into one gzip Parquet file.
//
// Each flush writes the stored rows and the new ones to a temporary file beside the metrics
// file, flushes it to disk and renames it over the old one, so a reader (or a process killed
// mid-flush) only ever sees a whole file. The table last written is kept, so a flush re-reads
// the file only when something else has changed it since.
//
// Several writers may share one file (threads, processes): each flush holds the lock of the
// file (flock on ".<name>.lock" beside it) from its read of the current file to the rename,
// so no flush builds on a file that another then replaces. The lock file also names the
// flush that wrote last, so a writer knows whether the table it kept is still the file's.
#include "lumenor/domain/temp_files.hpp"
#include "lumenor/kit/kit.hpp"
#include "file_lock.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;

namespace lumenor::storage {

namespace {

const char *const warning_sign = "\xE2\x9A\xA0\xEF\xB8\x8F  ";

void print_line(const std::string &line) {
    kit::import_cached("builtins", "print")(nb::str(line.c_str(), line.size()));
}

void add_to(nb::handle self, PyObject *name, int64_t n) {
    nb::object now = nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
    nb::object next = nb::steal(kit::check(PyNumber_Add(now.ptr(), nb::int_(n).ptr())));
    kit::check(PyObject_SetAttr(self.ptr(), name, next.ptr()));
}

/// Writers whose thread runs; stopped by the exit hook so that no row is lost at exit.
PyObject *running_writers = nullptr;

/// A serial number for temporary file names within this process.
uint64_t temp_serial = 0;

// ---------------------------------------------------------------------------------------------
// Rows to an Arrow table

/// Arrow's conversion recurses into nested values without a bound (a list that contains
/// itself, or one nested thousands deep, takes the process down), so cells are checked first:
/// plain values, and lists, tuples and dicts of them up to a modest depth.
constexpr int max_cell_depth = 32;

bool is_plain_value(PyObject *v) {
    if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) ||
        PyUnicode_Check(v) || PyBytes_Check(v))
        return true;
    static PyObject *plain_types = nullptr;
    if (!plain_types) {
        nb::handle datetime = kit::import_cached("datetime");
        plain_types = nb::make_tuple(kit::import_cached("numpy", "generic"), datetime.attr("date"),
                                     datetime.attr("time"), datetime.attr("timedelta"),
                                     kit::import_cached("decimal", "Decimal"))
                          .release()
                          .ptr();
    }
    return kit::check(PyObject_IsInstance(v, plain_types)) == 1 &&
           !PyObject_TypeCheck(v, (PyTypeObject *) kit::import_cached("numpy", "object_").ptr());
}

void check_cell(PyObject *v, int depth) {
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || v == Py_None ||
        is_plain_value(v))
        return;
    bool sequence = PyList_Check(v) || PyTuple_Check(v), mapping = PyDict_Check(v);
    bool array =
        PyObject_TypeCheck(v, (PyTypeObject *) kit::import_cached("numpy", "ndarray").ptr());
    if (!sequence && !mapping && !array)
        kit::raise_type_error(
            "a metric value is a number, text, a boolean, None, or a list or dict of "
            "them, not " +
            kit::py_type_name(v));
    if (depth >= max_cell_depth)
        kit::raise_value_error("a metric value nests more than " + std::to_string(max_cell_depth) +
                               " levels deep (or contains itself)");
    if (array) {
        if (nb::cast<std::string>(LUMENOR_GET(LUMENOR_GET(v, "dtype"), "kind")) == "O")
            kit::raise_type_error("a metric value is not an array of objects");
        return;
    }
    // Over strong snapshots: checking a cell runs isinstance, which may run Python code
    // (a __class__ property) that changes the container.
    if (mapping) {
        for (auto &[key, value] : kit::dict_items(v)) {
            check_cell(key.ptr(), depth + 1);
            check_cell(value.ptr(), depth + 1);
        }
        return;
    }
    for (nb::handle item : kit::items_of(v))
        check_cell(item.ptr(), depth + 1);
}

/// One column per key, in the order in which keys first occur; a row without the key gives a
/// null. Types are inferred by Arrow from the values of the column (int64, double, string,
/// bool; null for a column of nones).
nb::object rows_to_table(nb::handle rows_in) {
    // A snapshot, and strong references throughout: checking a cell may run a value's own code.
    nb::object rows = nb::steal(kit::check(PySequence_List(rows_in.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    std::vector<PyObject *> names;    // owned by `index`
    std::vector<nb::object> columns;  // one list of n cells per column
    nb::dict index;                   // name -> column number
    for (Py_ssize_t r = 0; r < n; ++r) {
        nb::object row = nb::borrow(PyList_GET_ITEM(rows.ptr(), r));
        if (!PyDict_Check(row.ptr()))
            kit::raise_type_error("a metric row is a dict, not " + kit::py_type_name(row));
        Py_ssize_t k = 0;
        for (auto &[key, value] : kit::dict_items(row)) {
            size_t c;
            if ((size_t) k < names.size() && names[k] == key.ptr()) {
                c = (size_t) k;  // the usual case: every row has the same keys in the same order
            } else {
                PyObject *found = PyDict_GetItemWithError(index.ptr(), key.ptr());
                if (found) {
                    c = (size_t) PyLong_AsSize_t(found);
                } else {
                    if (PyErr_Occurred())
                        kit::raise_current();
                    c = names.size();
                    kit::check(PyDict_SetItem(index.ptr(), key.ptr(), nb::int_(c).ptr()));
                    names.push_back(key.ptr());
                    nb::object cells = nb::steal(kit::check(PyList_New(n)));
                    for (Py_ssize_t i = 0; i < n; ++i)
                        PyList_SET_ITEM(cells.ptr(), i, Py_NewRef(Py_None));
                    columns.push_back(std::move(cells));
                }
            }
            check_cell(value.ptr(), 0);
            kit::check(PyList_SetItem(columns[c].ptr(), r, Py_NewRef(value.ptr())));
            ++k;
        }
    }
    nb::handle pa_array = kit::import_cached("pyarrow", "array");
    nb::list arrays, column_names;
    for (size_t c = 0; c < names.size(); ++c) {
        arrays.append(pa_array(columns[c]));
        column_names.append(nb::handle(names[c]));
    }
    return kit::import_cached("pyarrow", "Table")
        .attr("from_arrays")(arrays, "names"_a = column_names);
}

/// A table read from a file that pandas wrote with its index stored keeps only the data
/// columns, as pandas itself would hand them on.
nb::object without_pandas_index(nb::object table) {
    nb::object meta = LUMENOR_GET(LUMENOR_GET(table, "schema"), "pandas_metadata");
    if (meta.is_none())
        return table;
    nb::object index_columns = meta.attr("get")("index_columns", nb::list());
    nb::list drop;
    nb::object names = LUMENOR_GET(table, "column_names");
    for (nb::handle c : index_columns)
        if (PyUnicode_Check(c.ptr()) && kit::check(PySequence_Contains(names.ptr(), c.ptr())) == 1)
            drop.append(c);
    if (nb::len(drop) == 0)
        return table;
    return table.attr("drop_columns")(drop);
}

nb::object stat_key(nb::handle st) {
    return nb::make_tuple(LUMENOR_GET(st, "st_ino"), LUMENOR_GET(st, "st_dev"),
                          LUMENOR_GET(st, "st_size"), LUMENOR_GET(st, "st_mtime_ns"));
}

/// The file's stat key, or None when there is no file.
nb::object current_stat(nb::handle path) {
    try {
        return stat_key(kit::import_cached("os", "stat")(path));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_FileNotFoundError))
            return nb::none();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// The writer

nb::object temp_name_prefix(nb::handle path) {
    return nb::str(".{}.").format(LUMENOR_GET(path, "name"));
}

/// The lock file of a metrics file: ".<name>.lock" beside it.
nb::object lock_path(nb::handle path) {
    return LUMENOR_GET(path, "parent")
        .attr("joinpath")(nb::str(".{}.lock").format(LUMENOR_GET(path, "name")));
}

/// The mark of the flush that wrote the file last, as that flush left it in the lock file
/// (empty when none did, or when it cannot be read).
std::string last_flush_mark(const PathLock &lock) {
    char text[128];
    if (lock.fd() < 0)
        return {};
    ssize_t n = ::pread(lock.fd(), text, sizeof text, 0);
    return n > 0 ? std::string(text, (size_t) n) : std::string();
}

/// Leaves a new mark in the lock file for the flush that has just replaced the file; the mark,
/// or an empty text when it could not be left (a writer then always reads the file again).
std::string leave_flush_mark(const PathLock &lock) {
    std::string mark = lumenor::domain::writer_tag() + "-" + lumenor::domain::random_hex(16);
    if (lock.fd() < 0 ||
        ::pwrite(lock.fd(), mark.data(), mark.size(), 0) != (ssize_t) mark.size() ||
        ::ftruncate(lock.fd(), (off_t) mark.size()) != 0)
        return {};
    return mark;
}

/// Removes temporary files that an interrupted flush of this metrics file left behind. Called
/// with the file's lock held: a flush under way holds it too, so what is found is a leftover.
void remove_leftovers(nb::handle path) {
    nb::object parent = LUMENOR_GET(path, "parent");
    nb::object prefix = temp_name_prefix(path);
    nb::object entries = kit::import_cached("os", "listdir")(parent);
    for (nb::handle entry : entries) {
        if (!kit::truthy(entry.attr("startswith")(prefix)) ||
            !kit::truthy(entry.attr("endswith")(".tmp")))
            continue;
        try {
            kit::import_cached("os", "unlink")(parent.attr("joinpath")(entry));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
    }
}

void writer_init(nb::handle self, kit::Any<"buffer"> buffer, kit::Any<"output_path"> output_path,
                 kit::Int<"flush_interval", 100> flush_interval,
                 kit::Float<"flush_seconds", 10.0> flush_seconds) {
    kit::import_cached("threading", "Thread")
        .attr("__init__")(self, "name"_a = "AsyncMetricsWriter", "daemon"_a = true);
    LUMENOR_SET(self, "buffer", buffer.object);
    nb::object path = kit::import_cached("pathlib", "Path")(output_path.object);
    LUMENOR_SET(self, "output_path", path);
    LUMENOR_SET(self, "flush_interval", flush_interval.object);
    LUMENOR_SET(self, "flush_seconds", nb::float_(flush_seconds.value));
    LUMENOR_GET(path, "parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    {
        PathLock held(lock_path(path), LockMode::exclusive, true);
        remove_leftovers(path);
    }
    LUMENOR_SET(self, "rows", nb::list());
    LUMENOR_SET(self, "_stop_event", kit::import_cached("threading", "Event")());
    LUMENOR_SET(self, "_last_flush", kit::wall_clock_object());
    LUMENOR_SET(self, "rows_written", nb::int_(0));
    LUMENOR_SET(self, "flushes", nb::int_(0));
    LUMENOR_SET(self, "errors", nb::int_(0));
    LUMENOR_SET(self, "held_rows", nb::list());      // rows that did not combine with the others
    LUMENOR_SET(self, "_stored", nb::none());        // the table last written
    LUMENOR_SET(self, "_stored_stat", nb::none());   // the file's stat key right after that
    LUMENOR_SET(self, "_stored_mark", nb::str(""));  // the mark that flush left in the lock file
}

/// Writes `table` to a temporary file beside `path`, flushes it to disk and renames it over
/// `path`. On failure the temporary file is removed and the old file stays as it was.
void write_atomically(nb::handle table, nb::handle path) {
    nb::object parent = LUMENOR_GET(path, "parent");
    nb::object os = nb::borrow(kit::import_cached("os"));
    nb::object tmp_name =
        temp_name_prefix(path) + nb::str("{}-{}.tmp").format(os.attr("getpid")(), ++temp_serial);
    nb::object tmp = parent.attr("joinpath")(tmp_name);
    try {
        kit::import_cached("pyarrow.parquet", "write_table")(table, os.attr("fspath")(tmp),
                                                             "compression"_a = "gzip");
        nb::object fd = os.attr("open")(tmp, os.attr("O_RDONLY"));
        try {
            os.attr("fsync")(fd);
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
        os.attr("replace")(tmp, path);
    } catch (nb::python_error &e) {
        try {
            os.attr("unlink")(tmp);
        } catch (nb::python_error &gone) {
            if (!gone.matches(PyExc_OSError))
                throw;
        }
        throw;
    }
    // The rename itself reaches the disk with the directory (where directories can be opened).
    try {
        nb::object fd = os.attr("open")(parent, os.attr("O_RDONLY"));
        try {
            os.attr("fsync")(fd);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
        os.attr("close")(fd);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
    }
}

/// The whole table of the Parquet file at `path`, read through one open file (a read by name
/// opens the file twice, and may take the footer of one file and the pages of the next).
nb::object read_whole_file(nb::handle path) {
    nb::object file =
        kit::import_cached("pyarrow", "OSFile")(kit::import_cached("os", "fspath")(path));
    nb::object table;
    try {
        table = kit::import_cached("pyarrow.parquet", "read_table")(file);
    } catch (nb::python_error &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return table;
}

/// The table stored in the file, read again unless this writer wrote the file last and nothing
/// has changed it since; none when there is no file. Called with the file's lock held.
nb::object stored_table(nb::handle self, nb::handle path, const std::string &mark) {
    nb::object stat = current_stat(path);
    if (stat.is_none())
        return nb::none();
    nb::object stored = LUMENOR_GET(self, "_stored");
    std::string own = nb::cast<std::string>(LUMENOR_GET(self, "_stored_mark"));
    if (stored.is_none() || own.empty() || own != mark ||
        !stat.equal(LUMENOR_GET(self, "_stored_stat")))
        stored = without_pandas_index(read_whole_file(path));
    return stored;
}

/// The stored rows followed by `rows`, as one table.
nb::object combine(nb::handle stored, nb::handle rows) {
    nb::object table = rows_to_table(rows);
    if (stored.is_none())
        return table;
    table = kit::import_cached("pyarrow", "concat_tables")(nb::make_tuple(stored, table),
                                                           "promote_options"_a = "permissive");
    // Each flush adds one chunk per column; merge them now and then.
    nb::object first = table.attr("column")(0);
    if (nb::cast<int64_t>(LUMENOR_GET(first, "num_chunks")) > 32)
        table = table.attr("combine_chunks")();
    return table;
}

/// The Arrow array of `values` (of type `type` unless none); an invalid object when they do not
/// convert.
nb::object try_array(nb::handle values, nb::handle type) {
    try {
        if (type.is_none())
            return kit::import_cached("pyarrow", "array")(values);
        return kit::import_cached("pyarrow", "array")(values, "type"_a = type);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        return nb::object();
    }
}

nb::object one(nb::handle v) {
    nb::list l;
    l.append(v);
    return l;
}

struct Split {
    nb::list kept, held;
    std::vector<std::pair<std::string, size_t>> columns;  ///< column, rows held for it
};

/// Parts the rows into those that combine with one another and with the stored table, and
/// those holding a value that does not. Each column takes the stored column's type when the
/// file has one, else the type that the most of its values convert to (the first such type
/// on a tie); a row with a value outside it, or with a value no table cell can hold, is held.
Split split_rows(nb::handle stored, nb::handle rows_in) {
    nb::object rows = nb::steal(kit::check(PySequence_List(rows_in.ptr())));
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    std::vector<std::string> reason((size_t) n);
    nb::list names;
    nb::dict seen;
    for (Py_ssize_t r = 0; r < n; ++r) {
        nb::object row = nb::borrow(PyList_GET_ITEM(rows.ptr(), r));
        if (!PyDict_Check(row.ptr())) {
            reason[(size_t) r] = "(a row that is not a dict)";
            continue;
        }
        nb::object keys = nb::steal(kit::check(PySequence_List(row.attr("keys")().ptr())));
        for (nb::handle key : keys)
            if (kit::check(PyDict_Contains(seen.ptr(), key.ptr())) != 1) {
                kit::check(PyDict_SetItem(seen.ptr(), key.ptr(), Py_None));
                names.append(key);
            }
    }
    nb::object schema = stored.is_none() ? nb::none() : nb::object(LUMENOR_GET(stored, "schema"));
    nb::handle is_null = kit::import_cached("pyarrow.types", "is_null");
    for (nb::handle name : names) {
        std::string column =
            PyUnicode_Check(name.ptr()) ? nb::cast<std::string>(name) : kit::repr(name);
        std::vector<std::pair<Py_ssize_t, nb::object>> cells;
        nb::list values;
        for (Py_ssize_t r = 0; r < n; ++r) {
            nb::handle row = PyList_GET_ITEM(rows.ptr(), r);
            if (!PyDict_Check(row.ptr()))
                continue;
            PyObject *found = PyDict_GetItemWithError(row.ptr(), name.ptr());
            if (!found) {
                if (PyErr_Occurred())
                    kit::raise_current();
                continue;
            }
            nb::object v = nb::borrow(found);
            if (v.is_none())
                continue;
            try {
                check_cell(v.ptr(), 0);
            } catch (nb::python_error &e) {
                if (!kit::is_ordinary(e))
                    throw;
                if (reason[(size_t) r].empty())
                    reason[(size_t) r] = column;
                continue;
            }
            cells.emplace_back(r, v);
            values.append(v);
        }
        nb::object type = nb::none();
        if (!schema.is_none() &&
            kit::check(PySequence_Contains(LUMENOR_GET(schema, "names").ptr(), name.ptr())) == 1) {
            nb::object t = LUMENOR_GET(schema.attr("field")(name), "type");
            if (!kit::truthy(is_null(t)))
                type = t;
        }
        if (try_array(values, type).is_valid())
            continue;
        // Candidate types: the stored one, or those of the values one by one.
        std::vector<nb::object> candidates;
        std::vector<std::string> candidate_names;
        auto add_candidate = [&](nb::object t) {
            std::string text = kit::str(t);
            for (const std::string &c : candidate_names)
                if (c == text)
                    return;
            candidate_names.push_back(text);
            candidates.push_back(t);
        };
        if (!type.is_none()) {
            add_candidate(type);
        } else {
            for (auto &[r, v] : cells)
                if (nb::object a = try_array(one(v), nb::none()); a.is_valid())
                    add_candidate(LUMENOR_GET(a, "type"));
            for (const std::string &c : std::vector<std::string>(candidate_names))
                if (c == "int64")
                    add_candidate(kit::import_cached("pyarrow", "float64")());
        }
        size_t best = 0, best_count = 0;
        for (size_t c = 0; c < candidates.size(); ++c) {
            size_t count = 0;
            for (auto &[r, v] : cells)
                count += try_array(one(v), candidates[c]).is_valid();
            if (count > best_count) {
                best = c;
                best_count = count;
            }
        }
        for (auto &[r, v] : cells)
            if (candidates.empty() || !try_array(one(v), candidates[best]).is_valid())
                if (reason[(size_t) r].empty())
                    reason[(size_t) r] = column;
    }
    Split out;
    for (Py_ssize_t r = 0; r < n; ++r) {
        nb::handle row = PyList_GET_ITEM(rows.ptr(), r);
        if (reason[(size_t) r].empty()) {
            out.kept.append(row);
            continue;
        }
        out.held.append(row);
        auto it = std::find_if(out.columns.begin(), out.columns.end(),
                               [&](auto &c) { return c.first == reason[(size_t) r]; });
        if (it == out.columns.end())
            out.columns.emplace_back(reason[(size_t) r], 1);
        else
            ++it->second;
    }
    return out;
}

std::string rows_text(size_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

/// One line for the rows a flush held back: how many, and the columns whose values clashed.
std::string held_message(const Split &split) {
    std::string text = "Held back " + rows_text(split.held.size()) + ": ";
    if (split.columns.size() == 1) {
        text += "the values in column '" + split.columns[0].first +
                "' do not combine with the other rows";
    } else {
        text += "values in the columns ";
        for (size_t i = 0; i < split.columns.size(); ++i)
            text += (i ? ", '" : "'") + split.columns[i].first + "' (" +
                    rows_text(split.columns[i].second) + ")";
        text += " do not combine with the other rows";
    }
    return text + "; they are kept in held_rows, not written";
}

void writer_flush(nb::handle self) {
    nb::object rows = LUMENOR_GET(self, "rows");
    if (!PyList_Check(rows.ptr()) || PyList_GET_SIZE(rows.ptr()) == 0)
        return;
    try {
        nb::object path = LUMENOR_GET(self, "output_path");
        // Held from the read of the file to its replacement (released on the way out).
        PathLock held(lock_path(path), LockMode::exclusive, true);
        nb::object stored = stored_table(self, path, last_flush_mark(held));
        // A row whose values cannot share a column with the others (a text among numbers) must
        // not keep every other row from the file: such rows are held back, the rest written.
        nb::object kept = rows;
        Split split;
        nb::object table;
        try {
            table = combine(stored, rows);
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            split = split_rows(stored, rows);
            if (split.held.size() == 0)
                throw;
            kept = split.kept;
            if (split.kept.size() > 0)
                table = combine(stored, kept);
        }
        if (table.is_valid()) {
            write_atomically(table, path);
            LUMENOR_SET(self, "_stored", table);
            LUMENOR_SET(self, "_stored_stat", current_stat(path));
            std::string mark = leave_flush_mark(held);
            LUMENOR_SET(self, "_stored_mark", nb::str(mark.c_str(), mark.size()));
            add_to(self, LUMENOR_INTERN("rows_written"), (int64_t) nb::len(kept));
            add_to(self, LUMENOR_INTERN("flushes"), 1);
        }
        if (split.held.size() > 0) {
            nb::object held = LUMENOR_GET(self, "held_rows");
            for (nb::handle row : split.held)
                kit::check(PyList_Append(held.ptr(), row.ptr()));
            print_line(std::string(warning_sign) + held_message(split));
        }
        LUMENOR_SET(self, "_last_flush", kit::wall_clock_object());
        kit::check(PyList_SetSlice(rows.ptr(), 0, PY_SSIZE_T_MAX, nullptr));
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        print_line(std::string(warning_sign) + "Error writing metrics: " + kit::exception_text(e));
        add_to(self, LUMENOR_INTERN("errors"), 1);
    }
}

bool flush_due(nb::handle self, nb::handle rows) {
    nb::object interval = LUMENOR_GET(self, "flush_interval");
    nb::object count = nb::int_(nb::len(rows));
    if (kit::check(PyObject_RichCompareBool(count.ptr(), interval.ptr(), Py_GE)))
        return true;
    double since = kit::wall_clock() - kit::convert::real(LUMENOR_GET(self, "_last_flush"));
    return since >= kit::convert::real(LUMENOR_GET(self, "flush_seconds"));
}

/// Takes what is queued in the buffer now, without waiting, so that a stop writes every row
/// pushed before it. Bounded by the length seen at the start, so busy producers cannot hold
/// the stop up.
void drain(nb::handle buffer, nb::handle rows) {
    Py_ssize_t limit = PY_SSIZE_T_MAX;  // a buffer without a length: until it is empty
    try {
        limit = kit::py_len(buffer);
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
    }
    bool knows_empty = kit::has_attr(buffer, "is_empty");
    for (Py_ssize_t i = 0; i < limit; ++i) {
        nb::object item = buffer.attr("pop")("timeout"_a = 0.0);
        if (item.is_none()) {
            if (!knows_empty || kit::truthy(buffer.attr("is_empty")()))
                break;
            continue;
        }
        kit::check(PyList_Append(rows.ptr(), item.ptr()));
    }
}

void loop_error(nb::handle self, const nb::python_error &e) {
    print_line(std::string(warning_sign) + "AsyncMetricsWriter error: " + kit::exception_text(e));
    add_to(self, LUMENOR_INTERN("errors"), 1);
    kit::import_cached("time", "sleep")(0.1);
}

void writer_run_body(nb::handle self) {
    print_line("\xF0\x9F\x93\x9D AsyncMetricsWriter started: " +
               kit::str(LUMENOR_GET(self, "output_path")));
    nb::object stop = LUMENOR_GET(self, "_stop_event");
    while (!kit::truthy(stop.attr("is_set")())) {
        try {
            nb::object item = LUMENOR_GET(self, "buffer").attr("pop")("timeout"_a = 0.5);
            nb::object rows = LUMENOR_GET(self, "rows");
            if (!item.is_none())
                kit::check(PyList_Append(rows.ptr(), item.ptr()));
            if (flush_due(self, rows) && nb::len(rows) > 0)
                self.attr("_flush")();
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
            loop_error(self, e);
        }
    }
    try {
        drain(LUMENOR_GET(self, "buffer"), LUMENOR_GET(self, "rows"));
    } catch (nb::python_error &e) {
        if (!kit::is_ordinary(e))
            throw;
        loop_error(self, e);
    }
    if (nb::len(LUMENOR_GET(self, "rows")) > 0)
        self.attr("_flush")();
    print_line(
        "\xE2\x9C\x93 AsyncMetricsWriter stopped: " + kit::str(LUMENOR_GET(self, "rows_written")) +
        " rows written, " + kit::str(LUMENOR_GET(self, "flushes")) + " flushes");
}

void writer_run(nb::handle self) {
    kit::check(PySet_Add(running_writers, self.ptr()));
    try {
        writer_run_body(self);
    } catch (kit::ThreadExit &) {
        throw;  // the interpreter ends this thread: nothing of it may be called on the way out
    } catch (...) {
        PyObject *saved = kit::fetch_exception();
        PySet_Discard(running_writers, self.ptr());
        if (saved)
            kit::restore_exception(saved);
        throw;
    }
    kit::check(PySet_Discard(running_writers, self.ptr()));
}

void writer_stop(nb::handle self) {
    LUMENOR_GET(self, "_stop_event").attr("set")();
    self.attr("join")("timeout"_a = 5.0);  // waits with the interpreter lock released
}

nb::dict writer_stats(nb::handle self) {
    nb::dict out;
    out["rows_written"] = LUMENOR_GET(self, "rows_written");
    out["flushes"] = LUMENOR_GET(self, "flushes");
    out["errors"] = LUMENOR_GET(self, "errors");
    out["pending_rows"] = nb::int_(nb::len(LUMENOR_GET(self, "rows")));
    out["output_path"] = nb::str(LUMENOR_GET(self, "output_path"));
    return out;
}

/// At exit, stops every writer still running, so that its final flush writes what it holds.
/// All are told first, so that their last turns and flushes overlap.
void stop_running_writers() {
    nb::object writers = nb::steal(kit::check(PySequence_List(running_writers)));
    for (nb::handle w : writers) {
        try {
            LUMENOR_GET(w, "_stop_event").attr("set")();
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
        }
    }
    for (nb::handle w : writers) {
        try {
            w.attr("stop")();
        } catch (nb::python_error &e) {
            if (!kit::is_ordinary(e))
                throw;
        }
    }
}

}  // namespace

}  // namespace lumenor::storage

using namespace lumenor::storage;

LUMENOR_MODULE(m) {
    m.doc() = "The background thread that writes metric rows from a buffer into a Parquet file.";
    kit::import_cached("pandas");  // the metrics file is a table library's file: needed at load
    running_writers = kit::check(PySet_New(nullptr));

    kit::ClassBuilder(m, "AsyncMetricsWriter",
                      nb::make_tuple(kit::import_cached("threading", "Thread")))
        .doc("A daemon thread that pops metric rows (dictionaries) from a buffer and writes them "
             "to one gzip-compressed Parquet file, every flush_interval rows or flush_seconds "
             "seconds, and once more when stopped. Writers of one file (in threads or processes) "
             "take turns: each flush holds an exclusive flock on \".<name>.lock\" beside the file "
             "from its read of the file to its replacement.\n\n"
             "    writer = AsyncMetricsWriter(buffer, \"runs/metrics.parquet\")\n"
             "    writer.start()\n"
             "    ...\n"
             "    writer.stop()\n")
        .def("__init__", &writer_init)
        .def("run", &writer_run, kit::plain, "The thread's loop: pop, collect, flush when due.")
        .def("_flush", &writer_flush, kit::plain,
             "Writes the stored rows and the collected ones as a new file in place of the old.")
        .def("stop", &writer_stop, kit::plain,
             "Asks the thread to end (after a final flush) and waits for it up to 5 seconds.")
        .def("stats", &writer_stats, kit::plain,
             "rows_written, flushes, errors, pending_rows and output_path.")
        .finish();

    nb::object hook = kit::function<false>("_stop_running_writers", "_stop_running_writers",
                                           kit::module_path, &stop_running_writers);
    m.attr("_stop_running_writers") = hook;
    kit::import_cached("atexit", "register")(hook);
}
