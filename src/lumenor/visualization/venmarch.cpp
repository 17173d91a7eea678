// Circuit diagrams: a text diagram with one row of box-drawing characters per qubit, the gates
// grouped into layers, a comparison of two circuits and a LaTeX fragment for quantikz.
//
// A gate's qubits are its `targets` alone. `visualize` reaches `_create_qubit_lines` and
// `_add_gate_to_lines` through the object; while both are the class's own, the rows are built
// in byte buffers (the same text, without a Python string per step).
#include "lumenor/domain/circuit_read.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace kit = lumenor::kit;
namespace rd = lumenor::domain::read;
using Kind = lumenor::core::GateKind;

namespace lumenor::visualization {
namespace {

// One character but three bytes in UTF-8, so the byte length of a row is not its width.
const char *const H = "\u2500";  // ─

/// A piece of row text, as a Python string and as UTF-8.
struct Piece {
    // Set by both factories, so PyRows can append a piece even when it has no UTF-8 form.
    nb::object py;
    std::string utf8;
    // Length in characters, not bytes; add_gate uses it to make the filler for the other rows
    // equally wide.
    Py_ssize_t chars = 0;
    bool has_utf8 = true;  ///< false for text with lone surrogates, which only Python strings hold
    // Decoding is strict, so the text must be valid UTF-8. The bytes are moved into the piece only
    // after Python has read them.
    static Piece of(std::string text) {
        Piece p;
        p.py = nb::steal(
            kit::check(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t) text.size(), nullptr)));
        p.chars = PyUnicode_GET_LENGTH(p.py.ptr());
        p.utf8 = std::move(text);
        return p;
    }
    static Piece of_py(nb::object text) {
        Piece p;
        p.py = std::move(text);
        p.chars = PyUnicode_GET_LENGTH(p.py.ptr());
        Py_ssize_t size = 0;
        // The returned pointer belongs to the Python string, so the bytes are copied. The call
        // fails for lone surrogates, which have no UTF-8 form.
        const char *data = PyUnicode_AsUTF8AndSize(p.py.ptr(), &size);
        if (data) {
            p.utf8.assign(data, (size_t) size);
        } else {
            // The failure is recorded in has_utf8 instead; leaving the exception set would disturb
            // the Python calls that follow.
            PyErr_Clear();
            p.has_utf8 = false;
        }
        return p;
    }
};

/// Thrown by the byte rows for text they cannot hold; the rendering then runs on Python strings.
struct NeedsPythonText {};

// The pieces kept for the process are never destroyed: their strings must not be released after
// the interpreter has finalized.
const Piece &fixed(int which) {
    // Built on the first call, in the order of the enumerators below, which serve as indexes. All
    // four pieces are three characters wide, so a CNOT widens the rows it draws on equally.
    static Piece *pieces =
        new Piece[4]{Piece::of("\u2500\u25CF\u2500"), Piece::of("\u2500\u2502\u2500"),
                     Piece::of("\u2500\u2295\u2500"), Piece::of("\u2500\u2500\u2500")};
    return pieces[which];
}
enum { CONTROL, WIRE, TARGET, RUN3 };

/// "─" repeated `n` times, kept per length.
const Piece &run(Py_ssize_t n) {
    // Nodes of a std::map do not move, so a reference returned earlier stays valid when other
    // lengths are added. run(3) is three characters and nine bytes; run(0) is an empty piece.
    static std::map<Py_ssize_t, Piece> &runs = *new std::map<Py_ssize_t, Piece>;
    auto it = runs.find(n);
    if (it != runs.end())
        return it->second;
    std::string s;
    for (Py_ssize_t i = 0; i < n; ++i)
        s += H;
    return runs.emplace(n, Piece::of(std::move(s))).first->second;
}

/// format(value, "").
nb::object text_form(nb::handle v) {
    // Only an exact str is returned unchanged: a subclass may define its own __format__, so it
    // takes the general way.
    if (PyUnicode_CheckExact(v.ptr()))
        return nb::borrow(v);
    nb::object spec = nb::steal(kit::check(PyUnicode_FromString("")));
    return nb::steal(kit::check(PyObject_Format(v.ptr(), spec.ptr())));
}

// visualize calls this once per gate, whereas latex reads the table a single time before its loop.
nb::object gate_symbols(nb::handle self) {
    return LUMENOR_GET(LUMENOR_GET(self, "config"), "gate_symbols");
}

/// `gate_symbols.get(gate_type, name)`, the name read for every gate (through str() when
/// `stringify`).
nb::object symbol(nb::handle symbols, nb::handle type, bool stringify) {
    // The name is read even if the table has an entry, because Python evaluates the default
    // argument of get before the call; a gate type without a name therefore fails either way.
    nb::object name = LUMENOR_GET(type, "name");
    if (stringify && !PyUnicode_CheckExact(name.ptr()))
        name = nb::steal(kit::check(PyObject_Str(name.ptr())));
    if (PyDict_CheckExact(symbols.ptr())) {
        PyObject *v = PyDict_GetItemWithError(symbols.ptr(), type.ptr());
        // A null result means either a missing key or an exception from hashing or comparing the
        // key; only the error indicator tells them apart.
        if (!v && PyErr_Occurred())
            kit::raise_current();
        return v ? nb::borrow(v) : name;
    }
    // A dict subclass or another mapping may define its own get, so it is called as a Python
    // method.
    return rd::call_method(symbols, LUMENOR_INTERN("get"), type, name);
}

/// Rows as a Python list of strings, changed as `lines[i] += text` changes them.
struct PyRows {
    // Not owned: the caller has to keep the list alive while the rows are in use.
    PyObject *list;
    Py_ssize_t size() const { return PyList_GET_SIZE(list); }
    void add(Py_ssize_t i, const Piece &p) {
        // The index was taken before Python code (an __index__) may have shortened the list.
        if (i < 0 || i >= size())
            rd::index_error();
        PyObject *item = PyList_GET_ITEM(list, i);
        // The addition can run Python code that replaces this list entry, so the item is held by
        // its own reference until the sum exists.
        Py_INCREF(item);
        PyObject *joined = PyNumber_InPlaceAdd(item, p.py.ptr());
        Py_DECREF(item);
        kit::check(joined);
        // PyList_SetItem takes over the reference to joined and releases the old row. It also
        // checks the index again, in case the addition shortened the list.
        kit::check(PyList_SetItem(list, i, joined));
    }
};

/// Rows as byte buffers.
struct BufRows {
    std::vector<std::string> rows;
    Py_ssize_t size() const { return (Py_ssize_t) rows.size(); }
    void add(Py_ssize_t i, const Piece &p) {
        // Raised before the row is touched. Rows already extended for this gate do not matter,
        // since visualize throws the buffers away and starts again.
        if (!p.has_utf8)
            throw NeedsPythonText{};
        // There is no bounds check here: indexes come from at or list_index, and the vector keeps
        // its size throughout a rendering.
        rows[(size_t) i] += p.utf8;
    }
};

/// The value of an index object, as `range` comparisons see it.
Py_ssize_t raw_index(PyObject *q) {
    // The sign is kept, so -1 stays -1 and is not turned into the last row. As -1 is also the
    // error marker, the error indicator decides; a value too large for Py_ssize_t raises
    // IndexError.
    Py_ssize_t v = PyNumber_AsSsize_t(q, PyExc_IndexError);
    if (v == -1 && PyErr_Occurred())
        kit::raise_current();
    return v;
}

/// Whether `i in targets`.
struct Members {
    nb::object targets;
    std::vector<int64_t> values;
    bool simple = false;
    // Copies the targets into plain integers when they are a list of exact ints that fit 64 bits.
    // At the first other element it returns with simple still false, so a half-filled values is
    // not consulted. An empty list is simple and contains nothing.
    explicit Members(nb::object t) : targets(std::move(t)) {
        if (!PyList_Check(targets.ptr()))
            return;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(targets.ptr()); ++k) {
            PyObject *q = PyList_GET_ITEM(targets.ptr(), k);
            if (!PyLong_CheckExact(q))
                return;
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
            if (overflow)
                return;
            values.push_back(v);
        }
        simple = true;
    }
    bool contains(Py_ssize_t i) const {
        if (simple)
            return std::find(values.begin(), values.end(), (int64_t) i) != values.end();
        // The general way uses Python's own `in`, with its notion of equality: a target of 1.0 or
        // True matches row 1.
        nb::object idx = nb::steal(kit::check(PyLong_FromSsize_t(i)));
        return kit::check(PySequence_Contains(targets.ptr(), idx.ptr())) == 1;
    }
};

/// Cells made for the symbols met during one rendering, by the symbol object (held).
using CellCache = std::vector<std::pair<nb::object, Piece>>;

/// One gate's cell on every row (`_add_gate_to_lines`).
template <typename Rows>
void add_gate(Rows &rows, nb::handle gate, Py_ssize_t n_qubits, nb::handle symbols,
              CellCache &cache) {
    nb::object type = LUMENOR_GET(gate, "gate_type");
    // Looked up for a CNOT as well, though that branch draws fixed pieces, so a failing symbol
    // table is reported for those gates too.
    nb::object sym = symbol(symbols, type, true);
    nb::object targets = LUMENOR_GET(gate, "targets");
    // Resolves a row number as Python list indexing does. With 4 rows, -1 becomes 3, while 4 and
    // -5 raise IndexError; this also covers an n_qubits larger than the number of rows.
    auto at = [&](Py_ssize_t i) {
        Py_ssize_t k = i < 0 ? i + rows.size() : i;
        if (k < 0 || k >= rows.size())
            rd::index_error();
        return k;
    };
    // Targets [0, 2] with four qubits give a control on row 0, a vertical line on row 1, the
    // target on row 2 and plain wire on row 3: one three-character cell per row, which keeps the
    // columns aligned.
    if (rd::kind_equals(type.ptr(), rd::member(Kind::CNOT).ptr())) {
        nb::object c = nb::steal(kit::check(PyObject_GetItem(targets.ptr(), nb::int_(0).ptr())));
        nb::object t = nb::steal(kit::check(PyObject_GetItem(targets.ptr(), nb::int_(1).ptr())));
        rows.add(rd::list_index(c.ptr(), rows.size()), fixed(CONTROL));
        Py_ssize_t cv = raw_index(c.ptr()), tv = raw_index(t.ptr());
        // The control may lie below the target. For [2, 0] the span still runs from 0 to 2, and
        // only the two end symbols change places.
        Py_ssize_t start = std::min(cv, tv), end = std::max(cv, tv);
        for (Py_ssize_t i = start + 1; i < end; ++i)
            rows.add(at(i), fixed(WIRE));
        rows.add(rd::list_index(t.ptr(), rows.size()), fixed(TARGET));
        for (Py_ssize_t i = 0; i < n_qubits; ++i)
            if (i < start || i > end)
                rows.add(at(i), fixed(RUN3));
        return;
    }
    const Piece *found = nullptr;
    // Cells are found by object identity. The cache holds a reference to each str symbol, so its
    // address cannot pass to another object while the cache exists.
    if (PyUnicode_CheckExact(sym.ptr()))
        for (auto &[key, cell] : cache)
            if (key.ptr() == sym.ptr()) {
                found = &cell;
                break;
            }
    if (!found) {
        // The symbol gets one line character on each side: "Rx" becomes a four-character cell, and
        // the rows without the gate receive four line characters.
        nb::object bar = nb::str(H);
        nb::object cell = nb::steal(kit::check(PyUnicode_Concat(bar.ptr(), text_form(sym).ptr())));
        cell = nb::steal(kit::check(PyUnicode_Concat(cell.ptr(), bar.ptr())));
        cache.emplace_back(sym, Piece::of_py(std::move(cell)));
        // Points into the vector, so it stays valid only until the next insertion; this call makes
        // none after this one.
        found = &cache.back().second;
        if (!PyUnicode_CheckExact(sym.ptr()))
            cache.back().first =
                nb::object();  // formatted anew next time: its text form may change
    }
    const Piece &piece = *found;
    const Piece &blank = run(piece.chars);
    // A single target takes the shorter way, with no membership test per row. Empty targets go to
    // the loop at the end instead, where each row gets the blank.
    if (kit::py_len(targets) == 1) {
        nb::object q = nb::steal(kit::check(PyObject_GetItem(targets.ptr(), nb::int_(0).ptr())));
        rows.add(rd::list_index(q.ptr(), rows.size()), piece);
        Py_ssize_t qv = raw_index(q.ptr());
        for (Py_ssize_t i = 0; i < n_qubits; ++i)
            if (i != qv)
                rows.add(at(i), blank);
        return;
    }
    // With several targets the same cell stands on each of them: a CZ on [0, 1] under the default
    // table shows the filled circle on both rows.
    Members members(targets);
    for (Py_ssize_t i = 0; i < n_qubits; ++i)
        rows.add(at(i), members.contains(i) ? piece : blank);
}

// A negative count gives no rows, as range would. A count too large for Py_ssize_t raises, and -1
// is told from failure by the error indicator.
Py_ssize_t rows_count(nb::handle n) {
    nb::object v = kit::convert::integer(n, "n_qubits");
    Py_ssize_t k = PyLong_AsSsize_t(v.ptr());
    if (k == -1 && PyErr_Occurred())
        kit::raise_current();
    return k < 0 ? 0 : k;
}

nb::list qubit_lines(Py_ssize_t n) {
    nb::list l = nb::steal<nb::list>(kit::check(PyList_New(n)));
    nb::object start = nb::str("\u2500\u2500\u2500\u2500");
    // PyList_SET_ITEM takes over a reference, hence a new one per slot. The rows can share one
    // string because strings are immutable: adding text puts a new string into the slot.
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(l.ptr(), i, Py_NewRef(start.ptr()));
    return l;
}

// Assigned at the end of module initialisation, once the class exists; visualize asks them whether
// an object still uses the class's own methods.
kit::OwnMethod own_create, own_add;

nb::object visualize(nb::handle self, nb::handle circuit) {
    std::string out;
    // The newline goes in front of each row but the first, so the diagram does not end in one;
    // with no qubits the text is empty.
    auto label = [&](size_t i) {
        if (i)
            out += '\n';
        out += 'q';
        out += std::to_string(i);
        out += ": ";
    };
    // The byte path calls neither method, so both must be the class's own; otherwise an override
    // of one would be ignored.
    bool fast = own_create.is_own(self) && own_add.is_own(self);
    if (fast) {
        try {
            BufRows rows;
            rows.rows.assign((size_t) rows_count(LUMENOR_GET(circuit, "n_qubits")),
                             "\u2500\u2500\u2500\u2500");
            rd::Gates gates(circuit);
            CellCache cache;
            for (Py_ssize_t i = 0; i < gates.size(); ++i) {
                nb::object gate = gates.at(i);
                // The qubit count is read anew for each gate, as the loop on Python strings does,
                // although the number of rows was settled at the start.
                Py_ssize_t n = rows_count(LUMENOR_GET(circuit, "n_qubits"));
                add_gate(rows, gate, n, gate_symbols(self), cache);
            }
            size_t total = 0;
            // Eight extra bytes hold the newline, the q, the colon and space, and four digits,
            // enough up to q9999. Longer labels merely make the string grow.
            for (auto &r : rows.rows)
                total += r.size() + 8;
            out.reserve(total);
            for (size_t i = 0; i < rows.rows.size(); ++i) {
                label(i);
                out += rows.rows[i];
            }
            return nb::steal(
                kit::check(PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t) out.size(), nullptr)));
        } catch (NeedsPythonText &) {
            out.clear();  // a symbol only a Python string holds: the rows are built as Python strings
        }
    }
    {
        // Here both steps are Python method calls, so overrides take part. What _add_gate_to_lines
        // returns is ignored: it has to change the rows in place.
        nb::object lines = rd::call_method(self, LUMENOR_INTERN("_create_qubit_lines"),
                                           LUMENOR_GET(circuit, "n_qubits"));
        rd::Gates gates(circuit);
        for (Py_ssize_t i = 0; i < gates.size(); ++i) {
            nb::object gate = gates.at(i);
            rd::call_method(self, LUMENOR_INTERN("_add_gate_to_lines"), lines, gate,
                            LUMENOR_GET(circuit, "n_qubits"));
        }
        // A copy as a list, so an override of _create_qubit_lines may return another kind of
        // sequence.
        nb::object seq = nb::steal(kit::check(PySequence_List(lines.ptr())));
        nb::list labelled;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
            nb::object prefix = nb::steal(kit::check(PyUnicode_FromFormat("q%zd: ", i)));
            nb::object row = text_form(nb::borrow(PyList_GET_ITEM(seq.ptr(), i)));
            labelled.append(nb::steal(kit::check(PyUnicode_Concat(prefix.ptr(), row.ptr()))));
        }
        nb::object newline = nb::str("\n");
        return nb::steal(kit::check(PyUnicode_Join(newline.ptr(), labelled.ptr())));
    }
}

// A gate joins the current layer or starts a new one; earlier layers are not revisited. Targets
// [0], [1], [0, 1], [2] give two layers of two gates, while [0], [0], [1] puts the third gate into
// the second layer although qubit 1 was free in the first.
nb::list layers(nb::handle circuit) {
    nb::list finished, current;
    nb::object used = nb::steal(kit::check(PySet_New(nullptr)));
    rd::Gates gates(circuit);
    for (Py_ssize_t i = 0; i < gates.size(); ++i) {
        nb::object gate = gates.at(i);
        nb::object targets = LUMENOR_GET(gate, "targets");
        // Repeated targets collapse in the set, and a gate with no targets has an empty
        // intersection, so it does not begin a layer.
        nb::object qubits = nb::steal(kit::check(PySet_New(targets.ptr())));
        nb::object common = nb::steal(kit::check(PyNumber_And(qubits.ptr(), used.ptr())));
        if (PySet_GET_SIZE(common.ptr()) > 0) {
            if (PyList_GET_SIZE(current.ptr()) > 0)
                finished.append(current);
            // A new list must be bound here: clearing the old one would empty the layer just
            // stored in finished.
            current = nb::list();
            used = nb::steal(kit::check(PySet_New(nullptr)));
        }
        nb::dict entry;
        entry["gate_type"] = LUMENOR_GET(LUMENOR_GET(gate, "gate_type"), "name");
        // The entry refers to the gate's own targets object, so changing it through the result
        // changes the gate.
        entry["targets"] = targets;
        entry["parameters"] = LUMENOR_GET(gate, "parameters");
        current.append(entry);
        used = nb::steal(kit::check(PyNumber_InPlaceOr(used.ptr(), qubits.ptr())));
    }
    // The last layer has no later clash to close it. A circuit without gates has an empty current
    // and yields an empty list.
    if (PyList_GET_SIZE(current.ptr()) > 0)
        finished.append(current);
    return finished;
}

nb::object latex(nb::handle self, nb::handle circuit) {
    Py_ssize_t n = rd::list_size(LUMENOR_GET(circuit, "n_qubits"));
    nb::list lines;
    lines.append(nb::str("\\begin{quantikz}"));
    // With no qubits the gates are not read at all and only the begin and end lines are returned.
    if (n > 0) {
        nb::object symbols = gate_symbols(self);
        nb::list boxes;
        std::vector<Members> members;
        nb::object open = nb::str("\\gate{"), close = nb::str("}");
        rd::Gates gates(circuit);
        for (Py_ssize_t i = 0; i < gates.size(); ++i) {
            nb::object gate = gates.at(i);
            nb::object sym = text_form(symbol(symbols, LUMENOR_GET(gate, "gate_type"), false));
            nb::object box = nb::steal(kit::check(PyUnicode_Concat(open.ptr(), sym.ptr())));
            boxes.append(nb::steal(kit::check(PyUnicode_Concat(box.ptr(), close.ptr()))));
            // Grows in step with boxes, so index g means the same gate in both. The text of a box
            // is made once here and only picked per row below.
            members.emplace_back(LUMENOR_GET(gate, "targets"));
        }
        nb::object wire = nb::str("\\qw"), sep = nb::str(" & "), head = nb::str("\\ket{0} & "),
                   tail = nb::str(" \\\\");
        kit::SignalCheck signals(1u << 10);  // one line per qubit: Ctrl-C is heard
        for (Py_ssize_t q = 0; q < n; ++q) {
            signals.step();
            nb::list cells =
                nb::steal<nb::list>(kit::check(PyList_New((Py_ssize_t) members.size())));
            for (size_t g = 0; g < members.size(); ++g) {
                PyObject *cell = members[g].contains(q)
                                     ? PyList_GET_ITEM(boxes.ptr(), (Py_ssize_t) g)
                                     : wire.ptr();
                // Both candidates are borrowed, and the new list takes over a reference, so each
                // cell needs one of its own.
                PyList_SET_ITEM(cells.ptr(), (Py_ssize_t) g, Py_NewRef(cell));
            }
            nb::object body = nb::steal(kit::check(PyUnicode_Join(sep.ptr(), cells.ptr())));
            nb::object line = nb::steal(kit::check(PyUnicode_Concat(head.ptr(), body.ptr())));
            lines.append(nb::steal(kit::check(PyUnicode_Concat(line.ptr(), tail.ptr()))));
        }
    }
    lines.append(nb::str("\\end{quantikz}"));
    nb::object newline = nb::str("\n");
    return nb::steal(kit::check(PyUnicode_Join(newline.ptr(), lines.ptr())));
}

// Hands the count and depth back through the references as well, so compare_circuits subtracts the
// same values that the dictionary shows.
nb::dict rendering(nb::handle self, nb::handle circuit, nb::object &n_gates, nb::object &depth) {
    nb::dict d;
    d["ascii"] = rd::call_method(self, LUMENOR_INTERN("visualize"), circuit);
    n_gates = nb::int_(rd::gate_count(circuit));
    depth = LUMENOR_GET(circuit, "depth");
    d["n_gates"] = n_gates;
    d["depth"] = depth;
    return d;
}

}  // namespace
}  // namespace lumenor::visualization

using namespace lumenor::visualization;

LUMENOR_MODULE(m) {
    m.doc() =
        "Circuit diagrams: text rows of box-drawing characters, layers, comparisons and LaTeX\n"
        "for the quantikz package.";
    m.attr("np") = nb::module_::import_("numpy");
    rd::load_core_model(m);

    kit::RecordBuilder(m, "VisualizationConfig")
        .doc("Settings of the circuit renderings; gate_symbols maps GateType members to symbols\n"
             "(the default table when None).")
        .field_default("width", kit::Kind::integer, nb::int_(80))
        .field_default("show_measurements", kit::Kind::any, nb::bool_(true),
                       kit::import_cached("builtins", "bool"))
        .field_default("show_barriers", kit::Kind::any, nb::bool_(true),
                       kit::import_cached("builtins", "bool"))
        .field("gate_symbols", kit::Kind::any, kit::Default::none)
        .def(
            "__post_init__",
            [](nb::handle self) {
                // A table given by the caller is kept as it is, without merging in the defaults;
                // types it lacks are drawn by their name.
                if (!LUMENOR_GET(self, "gate_symbols").is_none())
                    return;
                struct Entry {
                    Kind kind;
                    const char *symbol;
                };
                const Entry table[] = {
                    {Kind::H, "H"},         {Kind::X, "X"},       {Kind::Y, "Y"},
                    {Kind::Z, "Z"},         {Kind::S, "S"},       {Kind::T, "T"},
                    {Kind::CNOT, "\u2295"}, {Kind::CZ, "\u25CF"}, {Kind::SWAP, "\u00D7"},
                    {Kind::RX, "Rx"},       {Kind::RY, "Ry"},     {Kind::RZ, "Rz"}};
                // A new dict for each configuration, so editing the symbols of one leaves the
                // others unchanged.
                nb::dict d;
                for (const Entry &e : table)
                    d[rd::member(e.kind)] = nb::str(e.symbol);
                LUMENOR_SET(self, "gate_symbols", d);
            },
            kit::plain, "Fills gate_symbols with the default table when it is None.")
        .finish();

    using Circuit = kit::Any<"circuit">;
    nb::object cls =
        kit::ClassBuilder(m, "CircuitVisualizer")
            .doc("Text, layer and LaTeX renderings of circuits under one configuration.")
            .def("__init__",
                 [](nb::handle self, kit::Any<"config", kit::none> config) {
                     nb::object c = config.object;
                     // Tests truth, not just None, so another false value also brings in the
                     // default. The configuration class is looked up by name when called, so
                     // rebinding that name takes effect.
                     if (!kit::truthy(c))
                         c = rd::call(rd::global(LUMENOR_INTERN("VisualizationConfig")));
                     LUMENOR_SET(self, "config", c);
                 })
            .def(
                "visualize", [](nb::handle self, Circuit c) { return visualize(self, c.object); },
                kit::plain, "The text diagram: one row per qubit, labelled q0, q1, ...")
            .def(
                "get_circuit_diagram",
                [](nb::handle self, Circuit c) {
                    nb::dict d;
                    d["n_qubits"] = LUMENOR_GET(c.object, "n_qubits");
                    d["n_gates"] = rd::gate_count(c.object);
                    d["depth"] = LUMENOR_GET(c.object, "depth");
                    // Layers and text are requested through the object, so overridden methods
                    // shape this report too.
                    d["layers"] =
                        rd::call_method(self, LUMENOR_INTERN("_compute_circuit_layers"), c.object);
                    d["ascii"] = rd::call_method(self, LUMENOR_INTERN("visualize"), c.object);
                    return d;
                },
                kit::plain, "Qubit and gate counts, depth, layers and the text diagram.")
            .def(
                "compare_circuits",
                [](nb::handle self, kit::Any<"circuit1"> c1, kit::Any<"circuit2"> c2) {
                    nb::object n1, d1, n2, d2;
                    nb::dict r1 = rendering(self, c1.object, n1, d1);
                    nb::dict r2 = rendering(self, c2.object, n2, d2);
                    nb::dict diff;
                    // A first circuit of 10 gates and a second of 7 give -3. Python subtraction is
                    // used, so the depths may be objects other than int.
                    diff["gate_diff"] =
                        nb::steal(kit::check(PyNumber_Subtract(n2.ptr(), n1.ptr())));
                    diff["depth_diff"] =
                        nb::steal(kit::check(PyNumber_Subtract(d2.ptr(), d1.ptr())));
                    nb::dict d;
                    d["circuit1"] = r1;
                    d["circuit2"] = r2;
                    d["differences"] = diff;
                    return d;
                },
                kit::plain,
                "Both text diagrams with their counts, and the differences (second minus first).")
            .def(
                "export_latex", [](nb::handle self, Circuit c) { return latex(self, c.object); },
                kit::plain, "The circuit as quantikz lines.")
            .def(
                "_create_qubit_lines",
                [](nb::handle, kit::Int<"n_qubits"> n) {
                    return qubit_lines(rows_count(n.object));
                },
                kit::plain, "A new list of n_qubits rows, each four horizontal lines.")
            .def(
                "_add_gate_to_lines",
                [](nb::handle self, kit::List<"lines"> lines, kit::Any<"gate"> gate,
                   kit::Int<"n_qubits"> n) {
                    // Borrows the caller's list, which the argument keeps alive during the call.
                    // The cache is new each time, so cells are shared between gates only on the
                    // byte path.
                    PyRows rows{lines.object.ptr()};
                    CellCache cache;
                    add_gate(rows, gate.object, rows_count(n.object), gate_symbols(self), cache);
                },
                kit::plain, "Appends one gate's cell to every row, in place.")
            .def(
                "_compute_circuit_layers", [](nb::handle, Circuit c) { return layers(c.object); },
                kit::plain, "The gates in order, a new layer begun at each clash of targets.")
            .finish();
    // Has to follow finish(), which yields the class whose methods are recorded for visualize's
    // test.
    own_create = kit::OwnMethod(cls, "_create_qubit_lines");
    own_add = kit::OwnMethod(cls, "_add_gate_to_lines");

    kit::def(
        m, "visualize_circuit",
        [](Circuit c, kit::Any<"config", kit::none> config) {
            // Goes through the class's current name and the object's visualize, so a replaced
            // class or method is used. A config of None reaches the constructor, which puts in the
            // default.
            nb::object v = rd::call(rd::global(LUMENOR_INTERN("CircuitVisualizer")), config.object);
            return rd::call_method(v, LUMENOR_INTERN("visualize"), c.object);
        },
        kit::plain, "CircuitVisualizer(config).visualize(circuit).");
}
