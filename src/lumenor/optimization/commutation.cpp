// Commutation analysis of core circuits: the commutation table, a per-circuit analyzer that
// remembers its answers by gate position, swaps of commuting gates and the grouping of
// mutually commuting gates.
#include "circuit_view.hpp"
#include "lumenor/domain/exact_int.hpp"

#include <array>
#include <map>
#include <new>
#include <tuple>
#include <vector>

namespace lumenor::optimization {
namespace {

using namespace kit::literals;

// ---------------------------------------------------------------------------------------------
// The commutation table

constexpr bool pauli(Kind k) { return k == Kind::X || k == Kind::Y || k == Kind::Z; }
constexpr bool diagonal(Kind k) {
    return k == Kind::Z || k == Kind::S || k == Kind::T || k == Kind::RZ || k == Kind::CZ;
}
/// One-qubit diagonal gates: they commute with a CNOT when they act on its control.
constexpr bool diagonal_1q(Kind k) {
    return k == Kind::Z || k == Kind::S || k == Kind::T || k == Kind::RZ;
}
/// Kinds whose gates of one kind on one qubit commute only when their parameters are equal.
constexpr bool phase_sensitive(Kind k) {
    return k == Kind::GPI || k == Kind::GPI2 || k == Kind::MS;
}

/// A gate whose matrix is defined: a core kind, as many targets as the kind takes, and no qubit
/// named twice. Only disjointness applies to anything else.
inline bool well_formed(const GateRec &r) {
    return r.kind && r.distinct && r.n_targets == lumenor::core::info(*r.kind).num_qubits;
}

/// CNOT `c` and a one-qubit diagonal gate `d` without controls on the CNOT's control.
template <typename Table>
inline bool diagonal_on_control(const Table &t, size_t c, size_t d) {
    return t[c].is(Kind::CNOT) && t[d].kind && diagonal_1q(*t[d].kind) && !t[d].has_controls() &&
           t.targets(d)[0] == t.targets(c)[0];
}

/// Whether gates `a` and `b` of `t` may be applied in either order. `t` is a GateTable or a
/// GatePair: the same reading of a gate, in a table of many or in two fixed slots.
template <typename Table>
inline bool can_commute(Table &t, size_t a, size_t b) {
    if (!t.qubits_meet(a, b))
        return true;  // disjoint qubit sets (an empty set meets nothing)
    const GateRec &x = t[a], &y = t[b];
    if (!well_formed(x) || !well_formed(y))
        return false;
    const Kind kx = *x.kind, ky = *y.kind;
    const bool same_kind = kx == ky;
    if (same_kind && x.n_targets == 1 && t.targets_equal(a, b) && !x.has_controls() &&
        !y.has_controls() && (!phase_sensitive(kx) || equal(t.parameters(a), t.parameters(b))))
        return true;
    if (same_kind && pauli(kx) && t.targets_equal(a, b))
        return true;
    if (diagonal(kx) && diagonal(ky) && t.target_sets_equal(a, b))
        return true;
    if (diagonal_on_control(t, a, b) || diagonal_on_control(t, b, a))
        return true;
    if (kx == Kind::CNOT && ky == Kind::CNOT && t.targets_equal(a, b))
        return true;
    return false;
}

/// The kind of a `gate_type` value, as `gate_kind_of` finds it, remembered by the member's
/// address: the members live as long as their enumeration, and a pass meets a few of them
/// over and over. An open table, so that members whose addresses fall on one slot each keep
/// a slot of their own.
struct KindSlots {
    static constexpr size_t size = 128, probes = 8;
    PyObject *members[size] = {};
    Kind kinds[size];

    static size_t home(PyObject *type) {
        return (size_t) (((uintptr_t) type * 0x9E3779B97F4A7C15ull) >> 57);
    }
};
KindSlots kind_slots;

[[gnu::noinline]] std::optional<Kind> kind_of_slow(PyObject *type) {
    std::optional<Kind> k = lumenor::domain::gate_kind_of(type);
    if (k)
        for (size_t n = 0, slot = KindSlots::home(type); n < KindSlots::probes;
             ++n, slot = (slot + 1) % KindSlots::size)
            if (!kind_slots.members[slot]) {
                kind_slots.members[slot] = type;
                kind_slots.kinds[slot] = *k;
                break;
            }
    return k;
}

NB_INLINE std::optional<Kind> kind_of(PyObject *type) {
    for (size_t n = 0, slot = KindSlots::home(type); n < KindSlots::probes;
         ++n, slot = (slot + 1) % KindSlots::size) {
        PyObject *m = kind_slots.members[slot];
        if (m == type)
            return kind_slots.kinds[slot];
        if (!m)
            break;
    }
    return kind_of_slow(type);
}

/// The value of `v` when it is an exact int of 0 to 63 (a qubit of a mask), else -1. Runs no
/// Python.
NB_INLINE int64_t mask_qubit(PyObject *v) {
    const std::optional<int64_t> q = domain::exact_int64(v);
    return q && (uint64_t) *q < 64 ? *q : -1;
}

/// Adds the items of `list` to `mask` when every one is one of the ints 0 to 63.
NB_INLINE bool add_to_mask(PyObject *list, uint64_t &mask) {
    uint64_t m = mask;
    for (Py_ssize_t k = 0, n = PyList_GET_SIZE(list); k < n; ++k) {
        const int64_t q = mask_qubit(PyList_GET_ITEM(list, k));
        if (q < 0)
            return false;
        m |= uint64_t(1) << q;
    }
    mask = m;
    return true;
}

/// A model gate whose targets and controls are plain lists of the ints 0 to 63, as the rules
/// read it on a pair: its qubits as a mask (a repeat sets one bit) and its targets list, whose
/// items are read again only while no Python runs.
struct PlainGate {
    uint64_t mask;
    PyObject *targets;
    Py_ssize_t n_targets;
    bool controls;  ///< it has a control

    /// Reads `f`; false when the gate is not plain. Runs no Python.
    NB_INLINE bool read(const lumenor::domain::CoreGateFields *f) {
        PyObject *c = f->controls.ptr();  // null when unset
        targets = f->targets.ptr();
        mask = 0;
        if (Py_TYPE(targets) != &PyList_Type || !add_to_mask(targets, mask))
            return false;
        n_targets = PyList_GET_SIZE(targets);
        controls = false;
        if (c) {
            if (Py_TYPE(c) != &PyList_Type || !add_to_mask(c, mask))
                return false;
            controls = PyList_GET_SIZE(c) > 0;
        }
        return true;
    }
    /// Target `k` (< n_targets), a small int by `read`.
    int64_t target(Py_ssize_t k) const { return mask_qubit(PyList_GET_ITEM(targets, k)); }
};

/// What the rules read of a kind: its class bits and, above them, its number of qubits.
enum : uint8_t {
    kind_pauli = 1,
    kind_diagonal = 2,
    kind_diagonal_1q = 4,
    kind_cnot = 8,
    kind_phase = 16
};
constexpr auto kind_traits = [] {
    std::array<uint8_t, lumenor::core::gate_kinds.size()> t{};
    for (const auto &e : lumenor::core::gate_kinds) {
        const Kind k = e.kind;
        t[(size_t) k] =
            (uint8_t) ((pauli(k) ? kind_pauli : 0) | (diagonal(k) ? kind_diagonal : 0) |
                       (diagonal_1q(k) ? kind_diagonal_1q : 0) | (k == Kind::CNOT ? kind_cnot : 0) |
                       (phase_sensitive(k) ? kind_phase : 0) | (e.num_qubits << 5));
    }
    return t;
}();

/// can_commute on two plain model gates, without a branch on their kinds: 1 or 0, or -1 when
/// the pair is left to GatePair (a control, an unknown kind, parameters to compare, more than
/// two targets). Runs no Python, raises nothing.
NB_INLINE int plain_rules(const lumenor::domain::CoreGateFields *f1, const PlainGate &a,
                          const lumenor::domain::CoreGateFields *f2, const PlainGate &b) {
    if ((a.mask & b.mask) == 0)
        return 1;  // disjoint qubit sets
    if (a.controls | b.controls | (a.n_targets > 2) | (b.n_targets > 2))
        return -1;
    const std::optional<Kind> k1 = kind_of(f1->gate_type.ptr()), k2 = kind_of(f2->gate_type.ptr());
    if (!k1 || !k2)
        return -1;
    const unsigned x = kind_traits[(size_t) *k1], y = kind_traits[(size_t) *k2];
    if ((x | y) & kind_phase)
        return -1;
    // Without controls the qubits are the targets: a gate is well formed when it has as many
    // as its kind takes, all distinct.
    // (One or two targets: two are distinct when they set two bits.)
    auto distinct = [](const PlainGate &g) {
        return g.n_targets < 2 || (g.mask & (g.mask - 1)) != 0;
    };
    if (a.n_targets != (Py_ssize_t) (x >> 5) || b.n_targets != (Py_ssize_t) (y >> 5) ||
        !distinct(a) || !distinct(b))
        return 0;
    const int64_t a0 = a.target(0), b0 = b.target(0);
    const bool two = a.n_targets == 2;
    const bool targets_equal =
        a.n_targets == b.n_targets && a0 == b0 && (!two || a.target(1) == b.target(1));
    const bool same = *k1 == *k2;
    const bool r = (same & !two & targets_equal) |
                   (same & ((x & kind_pauli) != 0) & targets_equal) |
                   (((x & y & kind_diagonal) != 0) & (a.mask == b.mask)) |
                   (((x & kind_cnot) != 0) & ((y & kind_diagonal_1q) != 0) & (a0 == b0)) |
                   (((y & kind_cnot) != 0) & ((x & kind_diagonal_1q) != 0) & (a0 == b0)) |
                   (((x & y & kind_cnot) != 0) & targets_equal);
    return r;
}

/// Two gates of the model's own Gate type read into fixed slots, as GateTable reads them but
/// without allocating: the free `can_commute` on a pair. A gate that does not fit (a subclass,
/// more qubits than a slot holds, a qubit that is not a plain int that fits in 64 bits, lists
/// that are not lists) is left to a GateTable, which reads it or names what is wrong.
///
/// Most pairs of a circuit act on disjoint qubits, so `read` takes only the qubits (and a mask
/// of those below 64); `finish` completes the records the rules read once the qubits meet.
/// Nothing here holds a reference or zeroes a slot until it is needed.
class GatePair {
public:
    static constexpr uint32_t max_qubits = 6;

    GatePair() {}
    GatePair(const GatePair &) = delete;
    GatePair &operator=(const GatePair &) = delete;
    ~GatePair() {
        for (PyObject *p : held_)
            Py_XDECREF(p);
    }

    /// Reads the qubits of `gate`, whose fields are `f`, into slot `i`; false when it does not
    /// fit (nothing is raised). Runs no Python: the gate's lists are read through borrowed references and copied.
    NB_INLINE bool read(size_t i, PyObject *gate, lumenor::domain::CoreGateFields *f) {
        PyObject *targets = f->targets.ptr(),
                 *controls = f->controls.ptr();  // controls: null when unset
        if (Py_TYPE(targets) != &PyList_Type && !PyList_Check(targets))
            return false;
        const Py_ssize_t nt = PyList_GET_SIZE(targets);
        Py_ssize_t nc = 0;
        if (controls) {
            if (Py_TYPE(controls) != &PyList_Type && !PyList_Check(controls))
                return false;
            nc = PyList_GET_SIZE(controls);
        }
        if ((size_t) (nt + nc) > max_qubits)
            return false;
        int64_t *q = pool_[i];
        uint64_t mask = 0;
        bool wide = false;
        if (!take(targets, nt, q, mask, wide) || (nc && !take(controls, nc, q + nt, mask, wide)))
            return false;
        fields_[i] = f;
        gate_[i] = gate;
        mask_[i] = mask;
        wide_[i] = wide;
        n_targets_[i] = (uint32_t) nt;
        n_controls_[i] = (uint32_t) nc;
        return true;
    }

    /// Completes both records (kind and type) for the rules.
    void finish() {
        for (size_t i = 0; i < 2; ++i) {
            GateRec &r = *new (&recs_[i].rec) GateRec;
            r.obj = gate_[i];
            r.type = fields_[i]->gate_type.ptr();
            r.kind = kind_of(r.type);
            r.n_targets = n_targets_[i];
            r.n_controls = n_controls_[i];
            const uint32_t nq = r.n_qubits();
            const int64_t *q = pool_[i];
            if (!wide_[i])
                r.distinct = (uint32_t) __builtin_popcountll(mask_[i]) == nq;
            else
                for (uint32_t a = 0; a < nq && r.distinct; ++a)
                    for (uint32_t b = a + 1; b < nq; ++b)
                        if (q[a] == q[b]) {
                            r.distinct = false;
                            break;
                        }
        }
    }

    const GateRec &operator[](size_t i) const { return recs_[i].rec; }
    const int64_t *targets(size_t i) const { return pool_[i]; }
    const int64_t *qubits(size_t i) const { return pool_[i]; }

    /// The gate's parameters, held: comparing them may run Python that replaces them.
    PyObject *parameters(size_t i) {
        if (!held_[i])
            held_[i] = fields_[i]->parameters.is_valid() ? Py_NewRef(fields_[i]->parameters.ptr())
                                                         : no_parameters().release().ptr();
        return held_[i];
    }

    bool targets_equal(size_t a, size_t b) const {
        return n_targets_[a] == n_targets_[b] &&
               std::equal(pool_[a], pool_[a] + n_targets_[a], pool_[b]);
    }
    bool target_sets_equal(size_t a, size_t b) const {
        auto within = [&](size_t u, size_t v) {
            const int64_t *tv = pool_[v], *end = pool_[v] + n_targets_[v];
            for (uint32_t k = 0; k < n_targets_[u]; ++k)
                if (std::find(tv, end, pool_[u][k]) == end)
                    return false;
            return true;
        };
        return within(a, b) && within(b, a);
    }
    bool qubits_meet(size_t a, size_t b) const {
        if (!(wide_[a] | wide_[b]))
            return (mask_[a] & mask_[b]) != 0;
        const uint32_t na = n_targets_[a] + n_controls_[a], nb = n_targets_[b] + n_controls_[b];
        for (uint32_t i = 0; i < na; ++i)
            for (uint32_t j = 0; j < nb; ++j)
                if (pool_[a][i] == pool_[b][j])
                    return true;
        return false;
    }

private:
    /// Copies the `n` items of `list` that are exact ints within int64 to `out`, adding those
    /// below 64 to `mask` and setting `wide` for any other; false at an item that is not such an int.
    NB_INLINE static bool take(PyObject *list, Py_ssize_t n, int64_t *out, uint64_t &mask,
                               bool &wide) {
        for (Py_ssize_t k = 0; k < n; ++k) {
            const std::optional<int64_t> q = domain::exact_int64(PyList_GET_ITEM(list, k));
            if (!q)
                return false;
            const int64_t v = *q;
            out[k] = v;
            const bool below = (uint64_t) v < 64;
            wide |= !below;
            mask |= (uint64_t) below << (v & 63);
        }
        return true;
    }
    union Rec {
        Rec() {}
        GateRec rec;  // set by finish()
    };
    Rec recs_[2];
    int64_t pool_[2][max_qubits];  // the first n_targets + n_controls of a slot are set by read()
    lumenor::domain::CoreGateFields *fields_[2];
    PyObject *gate_[2];
    uint64_t mask_[2];  // the qubits below 64
    bool wide_[2];      // a qubit outside 0..63: the mask does not hold them all
    uint32_t n_targets_[2], n_controls_[2];
    PyObject *held_[2] = {nullptr, nullptr};
};

// ---------------------------------------------------------------------------------------------
// Reason texts

PyObject *reason_text(int which) {
    static PyObject *texts[4] = {
        nb::str("Gates do not commute").release().ptr(),
        nb::str("Disjoint qubit sets").release().ptr(),
        nb::str("Same gate type on same qubits").release().ptr(),
        nb::str("Gates commute algebraically").release().ptr(),
    };
    return texts[which];
}

PyObject *reason(const GateTable &t, size_t a, size_t b, bool commutes) {
    if (!commutes)
        return reason_text(0);
    if (!t.targets_meet(a, b))
        return reason_text(1);
    if (equal(t[a].type, t[b].type))
        return reason_text(2);
    return reason_text(3);
}

// ---------------------------------------------------------------------------------------------
// The analyzer's cache: answers by pair of positions

/// A map from (position, position) to bool. Pairs 0 <= i < j < dense_limit sit in a
/// triangular table of one byte each; any other pair in an ordered map.
class Cache {
public:
    static constexpr int64_t dense_limit = 8192;

    std::optional<bool> find(int64_t i, int64_t j) const {
        if (dense_pair(i, j)) {
            size_t k = slot(i, j);
            if (k < dense_.size() && dense_[k])
                return dense_[k] == 2;
            return std::nullopt;
        }
        auto it = other_.find({i, j});
        if (it == other_.end())
            return std::nullopt;
        return it->second;
    }

    void store(int64_t i, int64_t j, bool value) {
        if (dense_pair(i, j)) {
            if (j >= columns_) {
                columns_ = std::min<int64_t>(dense_limit, std::max<int64_t>(j + 1, 2 * columns_));
                dense_.resize(slot(0, columns_), 0);
            }
            uint8_t &v = dense_[slot(i, j)];
            count_ += v == 0;
            v = value ? 2 : 1;
            return;
        }
        auto [it, fresh] = other_.insert_or_assign({i, j}, value);
        count_ += fresh;
    }

    size_t size() const { return count_; }

    /// Every entry: dense pairs in (i, j) order, then the others in key order.
    template <typename F>
    void for_each(F &&f) const {
        for (int64_t i = 0; i < columns_; ++i)
            for (int64_t j = i + 1; j < columns_; ++j)
                if (uint8_t v = dense_[slot(i, j)])
                    f(i, j, v == 2);
        for (auto &[key, value] : other_)
            f(key.first, key.second, value);
    }

private:
    static bool dense_pair(int64_t i, int64_t j) { return i >= 0 && i < j && j < dense_limit; }
    static size_t slot(int64_t i, int64_t j) { return (size_t) (j * (j - 1) / 2 + i); }

    std::vector<uint8_t> dense_;
    int64_t columns_ = 0;
    std::map<std::pair<int64_t, int64_t>, bool> other_;
    size_t count_ = 0;
};

PyTypeObject *cache_type = nullptr;

Cache *as_cache(nb::handle obj) {
    if (!cache_type || !PyObject_TypeCheck(obj.ptr(), cache_type))
        return nullptr;
    return nb::inst_ptr<Cache>(obj);
}

/// (i, j) of a key that is a pair of ints that fit in 64 bits.
std::optional<std::pair<int64_t, int64_t>> cache_key(nb::handle key) {
    PyObject *k = key.ptr();
    if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) != 2)
        return std::nullopt;
    int64_t v[2];
    for (int n = 0; n < 2; ++n) {
        PyObject *item = PyTuple_GET_ITEM(k, n);
        if (!PyLong_Check(item))
            return std::nullopt;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        v[n] = x;
    }
    return std::pair{v[0], v[1]};
}

nb::object key_tuple(int64_t i, int64_t j) { return nb::make_tuple(i, j); }

nb::dict cache_dict(const Cache &c) {
    // The entries are copied before any Python object is made: an allocation may run a
    // collection, whose finalizers may let another thread change the cache.
    std::vector<std::tuple<int64_t, int64_t, bool>> entries;
    entries.reserve(c.size());
    c.for_each([&](int64_t i, int64_t j, bool v) { entries.emplace_back(i, j, v); });
    nb::dict d;
    for (auto [i, j, v] : entries)
        d[key_tuple(i, j)] = nb::bool_(v);
    return d;
}

/// The analyzer's `_commutation_cache`: the native map, or whatever mapping the caller put there.
class CacheRef {
public:
    explicit CacheRef(nb::handle analyzer)
        : obj_(LUMENOR_GET(analyzer, "_commutation_cache")), fast_(as_cache(obj_)) {}

    std::optional<bool> find(int64_t i, int64_t j) const {
        if (fast_)
            return fast_->find(i, j);
        nb::object key = key_tuple(i, j);
        if (kit::check(PySequence_Contains(obj_.ptr(), key.ptr())) != 1)
            return std::nullopt;
        nb::object v = nb::steal(kit::check(PyObject_GetItem(obj_.ptr(), key.ptr())));
        return kit::truthy(v);
    }
    void store(int64_t i, int64_t j, bool value) {
        if (fast_)
            return fast_->store(i, j, value);
        nb::object key = key_tuple(i, j);
        kit::check(PyObject_SetItem(obj_.ptr(), key.ptr(), value ? Py_True : Py_False));
    }
    Cache *fast() const { return fast_; }

private:
    nb::object obj_;
    Cache *fast_;
};

// ---------------------------------------------------------------------------------------------
// Positions

/// The gates at positions read on demand, each once, from one list.
class LazyGates {
public:
    explicit LazyGates(nb::list list)
        : list_(std::move(list)), n_((size_t) PyList_GET_SIZE(list_.ptr())) {}
    size_t size() const { return n_; }
    /// Table index of the gate at `idx`.
    size_t at(int64_t idx) {
        size_t k = resolve(idx, n_);
        auto [it, fresh] = where_.try_emplace(k, 0);
        if (fresh) {
            held_.push_back(list_item(list_.ptr(), (Py_ssize_t) k));
            it->second = table_.add(held_.back().ptr());
        }
        return it->second;
    }
    GateTable &table() { return table_; }

private:
    nb::list list_;
    size_t n_;
    std::vector<nb::object> held_;
    std::unordered_map<size_t, size_t> where_;
    GateTable table_;
};

/// check_commutation: the stored answer for the pair, or the table's answer, stored.
bool checked(CacheRef &cache, LazyGates &gates, int64_t idx1, int64_t idx2) {
    int64_t lo = std::min(idx1, idx2), hi = std::max(idx1, idx2);
    if (auto v = cache.find(lo, hi))
        return *v;
    size_t a = gates.at(idx1), b = gates.at(idx2);
    bool result = can_commute(gates.table(), a, b);
    cache.store(lo, hi, result);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Records and the analyzer

kit::Record relation;

nb::object analyze(nb::handle self) {
    nb::object circuit = held_circuit(self);
    CacheRef cache(self);
    GateTable t(gate_snapshot(circuit));
    const size_t n = t.size();
    std::vector<nb::object> ints(n);
    for (size_t i = 0; i < n; ++i)
        ints[i] = nb::int_((int64_t) i);
    const size_t total = n < 2 ? 0 : n * (n - 1) / 2;
    nb::object out = nb::steal(kit::check(PyList_New((Py_ssize_t) total)));
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            bool commutes;
            if (auto v = cache.find((int64_t) i, (int64_t) j))
                commutes = *v;
            else {
                commutes = can_commute(t, i, j);
                cache.store((int64_t) i, (int64_t) j, commutes);
            }
            nb::object rec = relation.make(
                {ints[i], ints[j], commutes ? Py_True : Py_False, reason(t, i, j, commutes)});
            PyList_SET_ITEM(out.ptr(), (Py_ssize_t) k++, rec.release().ptr());
        }
    return out;
}

nb::object window(nb::handle self, int64_t gate_idx, bool forward) {
    nb::object circuit = held_circuit(self);
    CacheRef cache(self);
    LazyGates gates(gate_list(circuit));
    const int64_t n = (int64_t) gates.size();
    nb::list out;
    if (forward) {
        for (int64_t i = gate_idx + 1; i <= n - 1; ++i) {
            if (!checked(cache, gates, gate_idx, i))
                break;
            out.append(i);
        }
    } else {
        for (int64_t i = gate_idx - 1; i >= 0; --i) {
            if (!checked(cache, gates, gate_idx, i))
                break;
            out.append(i);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Rewrites

nb::object commute_gates(nb::handle circuit, nb::handle idx1_obj, nb::handle idx2_obj) {
    GateTable t(gate_snapshot(circuit));
    const size_t n = t.size();
    const size_t a = resolve(position(idx1_obj), n), b = resolve(position(idx2_obj), n);
    auto refuse = [&] {
        kit::raise_value_error("Gates at indices " + kit::str(idx1_obj) + " and " +
                               kit::str(idx2_obj) + " do not commute");
    };
    if (!can_commute(t, a, b))
        refuse();
    // The two gates trade places across the gates between them: both must commute with each.
    for (size_t k = std::min(a, b) + 1; k < std::max(a, b); ++k)
        if (!can_commute(t, a, k) || !can_commute(t, k, b))
            refuse();
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    std::swap(order[a], order[b]);
    Rebuild out(circuit);
    for (size_t i : order)
        out.add(t, i);
    return out.result();
}

/// A number per gate such that two gates with one number give the same answers in
/// `can_commute` against any gate: equal kind, targets and controls, and for the kinds whose
/// parameters matter, the same gate.
std::vector<uint32_t> commutation_classes(GateTable &t) {
    std::map<std::vector<int64_t>, uint32_t> classes;
    std::vector<uint32_t> out(t.size());
    std::vector<int64_t> key;
    for (size_t i = 0; i < t.size(); ++i) {
        const GateRec &r = t[i];
        key.clear();
        if (!r.kind || phase_sensitive(*r.kind)) {
            key.push_back(-1);
            key.push_back((int64_t) i);
        } else {
            key.push_back((int64_t) *r.kind);
            key.push_back(r.n_targets);
            key.insert(key.end(), t.qubits(i), t.qubits(i) + r.n_qubits());
        }
        out[i] = classes.try_emplace(key, (uint32_t) classes.size()).first->second;
    }
    return out;
}

/// Greedy groups of mutually commuting gates. A candidate joins the group of the first
/// unprocessed gate when it commutes with every member and with every unprocessed gate it
/// would move ahead of (those between the group's first gate and itself).
///
/// Members and passed-over gates are kept per qubit, one gate per commutation class; a
/// candidate of a class already turned down in this group is turned down at once (it faces the
/// same gates and more).
std::vector<size_t> commuting_groups(GateTable &t) {
    const size_t n = t.size();
    DenseQubits ids;
    std::vector<uint32_t> qoff(n + 1), qid;
    for (size_t i = 0; i < n; ++i) {
        qoff[i] = (uint32_t) qid.size();
        for (uint32_t k = 0; k < t[i].n_qubits(); ++k)
            qid.push_back(ids.id(t.qubits(i)[k]));
    }
    qoff[n] = (uint32_t) qid.size();
    const std::vector<uint32_t> cls = commutation_classes(t);
    const size_t n_classes = cls.empty() ? 0 : *std::max_element(cls.begin(), cls.end()) + 1;
    constexpr uint32_t never = UINT32_MAX;
    std::vector<uint32_t> member_in(n_classes, never), blocker_in(n_classes, never);  // by group
    std::vector<std::vector<uint32_t>> members(ids.count()), blockers(ids.count());
    std::vector<uint32_t> touched;
    std::vector<uint8_t> processed(n, 0);
    std::vector<size_t> order;
    order.reserve(n);

    auto commutes_with_all = [&](size_t j, std::vector<std::vector<uint32_t>> &lists) {
        for (uint32_t k = qoff[j]; k < qoff[j + 1]; ++k)
            for (auto it = lists[qid[k]].rbegin(); it != lists[qid[k]].rend(); ++it)
                if (!can_commute(t, j, *it))
                    return false;
        return true;
    };
    auto enter = [&](size_t j, std::vector<std::vector<uint32_t>> &lists) {
        for (uint32_t k = qoff[j]; k < qoff[j + 1]; ++k) {
            if (members[qid[k]].empty() && blockers[qid[k]].empty())
                touched.push_back(qid[k]);
            lists[qid[k]].push_back((uint32_t) j);
        }
    };

    uint32_t group = 0;
    for (size_t i = 0; i < n; ++i, ++group) {
        if (processed[i])
            continue;
        size_t first = order.size();
        order.push_back(i);
        member_in[cls[i]] = group;
        enter(i, members);
        for (size_t j = i + 1; j < n; ++j) {
            if (processed[j] || blocker_in[cls[j]] == group)
                continue;
            if (commutes_with_all(j, members) && commutes_with_all(j, blockers)) {
                order.push_back(j);
                if (member_in[cls[j]] != group) {
                    member_in[cls[j]] = group;
                    enter(j, members);
                }
            } else {
                blocker_in[cls[j]] = group;
                enter(j, blockers);
            }
        }
        for (size_t k = first; k < order.size(); ++k)
            processed[order[k]] = 1;
        for (uint32_t q : touched) {
            members[q].clear();
            blockers[q].clear();
        }
        touched.clear();
    }
    return order;
}

nb::object reorder(nb::handle circuit, nb::handle optimize_for) {
    Rebuild out(circuit);
    GateTable t(gate_snapshot(circuit));
    if (equal(optimize_for.ptr(), nb::str("depth").ptr())) {
        for (size_t i : commuting_groups(t))
            out.add(t, i);
    } else {
        for (size_t i = 0; i < t.size(); ++i)
            out.add(t, i);
    }
    return out.result();
}

/// The two gate arguments read into a table.
GateTable pair_table(nb::handle gate1, nb::handle gate2) {
    require_gate(gate1, "gate1");
    require_gate(gate2, "gate2");
    GateTable t;
    t.add(gate1.ptr());
    t.add(gate2.ptr());
    return t;
}

/// can_commute on two plain model gates (see plain_rules), or -1 for any other pair.
NB_INLINE int plain_pair(PyObject *gate1, PyObject *gate2) {
    using lumenor::domain::core_gate_fields;
    const lumenor::domain::CoreGateFields *f1 = core_gate_fields(gate1, model().gate_class), *f2;
    PlainGate a, b;
    if (!f1 || !(f2 = core_gate_fields(gate2, model().gate_class)) || !a.read(f1) || !b.read(f2))
        return -1;
    return plain_rules(f1, a, f2, b);
}

/// can_commute(gate1, gate2) on two gates.
bool commute_pair(PyObject *gate1, PyObject *gate2) {
    using lumenor::domain::core_gate_fields;
    auto *f1 = core_gate_fields(gate1, model().gate_class);
    auto *f2 = f1 ? core_gate_fields(gate2, model().gate_class) : nullptr;
    if (f2) {
        GatePair pair;
        if (pair.read(0, gate1, f1) && pair.read(1, gate2, f2)) {
            if (!pair.qubits_meet(0, 1))
                return true;
            pair.finish();
            return can_commute(pair, 0, 1);
        }
    }
    // Any other gate: one table serves every call; a call made while it is in use (from a
    // parameter's own comparison) reads into a table of its own.
    static GateTable &shared = *new GateTable;  // never destroyed: it may hold objects at exit
    static bool busy = false;
    if (busy) {
        GateTable t = pair_table(gate1, gate2);
        return can_commute(t, 0, 1);
    }
    require_gate(gate1, "gate1");
    require_gate(gate2, "gate2");
    busy = true;
    struct Release {
        ~Release() {
            shared.clear();
            busy = false;
        }
    } release;
    shared.add(gate1);
    shared.add(gate2);
    return can_commute(shared, 0, 1);
}

/// can_commute(gate1, gate2): two plain gates are answered without reading them into a table.
bool can_commute_call(nb::handle gate1, nb::handle gate2) {
    const int r = plain_pair(gate1.ptr(), gate2.ptr());
    if (r >= 0)
        return r == 1;
    return commute_pair(gate1.ptr(), gate2.ptr());
}

}  // namespace
}  // namespace lumenor::optimization

using namespace lumenor::optimization;
using namespace nb::literals;

LUMENOR_MODULE(m) {
    m.doc() = "Commutation analysis of core circuits: the commutation table, a caching analyzer,\n"
              "swaps of commuting gates and the grouping of commuting gates.";
    load_model(m);

    nb::class_<Cache> cache(m, "CommutationCache",
                            "The analyzer's answers by pair of gate positions (smaller first): a\n"
                            "mapping from (int, int) to bool.");
    cache.def(nb::init<>())
        .def("__len__", [](const Cache &c) { return c.size(); })
        .def("__contains__",
             [](const Cache &c, nb::handle key) {
                 auto k = cache_key(key);
                 return k && c.find(k->first, k->second).has_value();
             })
        .def("__getitem__",
             [](const Cache &c, nb::handle key) {
                 auto k = cache_key(key);
                 std::optional<bool> v;
                 if (k)
                     v = c.find(k->first, k->second);
                 if (!v) {
                     PyErr_SetObject(PyExc_KeyError, key.ptr());
                     throw nb::python_error();
                 }
                 return *v;
             })
        .def("__setitem__",
             [](Cache &c, nb::handle key, nb::handle value) {
                 auto k = cache_key(key);
                 if (!k)
                     kit::raise_type_error(
                         "commutation cache keys are pairs of gate positions, got " +
                         kit::repr(key));
                 c.store(k->first, k->second, kit::truthy(value));
             })
        .def(
            "get",
            [](const Cache &c, nb::handle key, nb::handle dflt) -> nb::object {
                auto k = cache_key(key);
                if (k)
                    if (auto v = c.find(k->first, k->second))
                        return nb::bool_(*v);
                return nb::borrow(dflt);
            },
            "key"_a, "default"_a.none() = nb::none())
        .def("keys", [](const Cache &c) { return nb::list(cache_dict(c).attr("keys")()); })
        .def("values", [](const Cache &c) { return nb::list(cache_dict(c).attr("values")()); })
        .def("items", [](const Cache &c) { return nb::list(cache_dict(c).attr("items")()); })
        .def(
            "copy", [](const Cache &c) { return cache_dict(c); }, "The entries as a dict.")
        .def("__iter__",
             [](const Cache &c) {
                 return nb::steal(kit::check(PyObject_GetIter(cache_dict(c).ptr())));
             })
        .def("__eq__",
             [](const Cache &c, nb::handle other) -> nb::object {
                 if (Cache *o = as_cache(other))
                     return nb::bool_(equal(cache_dict(c).ptr(), cache_dict(*o).ptr()));
                 if (PyDict_Check(other.ptr()))
                     return nb::bool_(equal(cache_dict(c).ptr(), other.ptr()));
                 return nb::borrow(Py_NotImplemented);
             })
        .def("__repr__", [](const Cache &c) { return kit::repr(cache_dict(c)); });
    cache.attr("__hash__") = nb::none();
    cache_type = (PyTypeObject *) cache.ptr();
    kit::import_cached("collections.abc", "Mapping").attr("register")(cache);

    relation = kit::RecordBuilder(m, "CommutationRelation")
                   .doc("Whether the gates at two positions commute, and why.\n\n"
                        "CommutationRelation(gate1_idx, gate2_idx, commute, reason='')")
                   .field("gate1_idx", kit::Kind::integer)
                   .field("gate2_idx", kit::Kind::integer)
                   .field("commute")
                   .field_default("reason", kit::Kind::string, nb::str(""))
                   .finish();

    using Circuit = kit::Any<"circuit">;

    // Called once per pair of gates, often from a loop over all pairs.
    kit::def(
        m, "can_commute",
        [](kit::Any<"gate1"> gate1, kit::Any<"gate2"> gate2) {
            return can_commute_call(gate1.object, gate2.object);
        },
        kit::plain, "True when the two gates may be applied in either order.");

    kit::def(
        m, "commute_gates",
        [](Circuit circuit, kit::Int<"idx1"> idx1, kit::Int<"idx2"> idx2) {
            require_circuit(circuit.object, "circuit");
            return commute_gates(circuit.object, idx1.object, idx2.object);
        },
        kit::plain,
        "A new circuit with the gates at idx1 and idx2 exchanged; ValueError when they do not\n"
        "commute with each other and with every gate between them.");

    kit::def(
        m, "reorder_commuting_gates",
        [](Circuit circuit, kit::Str<"optimize_for", "depth"_fs> optimize_for) {
            require_circuit(circuit.object, "circuit");
            return reorder(circuit.object, optimize_for.object);
        },
        kit::plain,
        "A new circuit; under \"depth\" mutually commuting gates are gathered into groups, any\n"
        "other text keeps the input order.");

    kit::ClassBuilder(m, "CommutationAnalyzer")
        .doc(
            "Commutation answers for the gates of one circuit, remembered by pair of positions.\n\n"
            "    analyzer = CommutationAnalyzer(circuit)\n"
            "    analyzer.check_commutation(0, 2)\n")
        .def("__init__",
             [](nb::handle self, Circuit circuit) {
                 require_circuit(circuit.object, "circuit");
                 LUMENOR_SET(self, "circuit", circuit.object);
                 LUMENOR_SET(self, "_commutation_cache", nb::handle((PyObject *) cache_type)());
             })
        .def(
            "analyze", [](nb::handle self) { return analyze(self); }, kit::plain,
            "One CommutationRelation per pair of gates, (0, 1), (0, 2), ..., (1, 2), ...")
        .def(
            "check_commutation",
            [](nb::handle self, kit::Int<"idx1"> idx1, kit::Int<"idx2"> idx2) {
                nb::object circuit = held_circuit(self);
                int64_t i = position(idx1.object), j = position(idx2.object);
                CacheRef cache(self);
                if (auto v = cache.find(std::min(i, j), std::max(i, j)))
                    return *v;
                LazyGates gates(gate_list(circuit));
                return checked(cache, gates, i, j);
            },
            kit::plain, "Whether the gates at the two positions commute (remembered per pair).")
        .def(
            "find_commuting_window",
            [](nb::handle self, kit::Int<"gate_idx"> gate_idx,
               kit::Str<"direction", "forward"_fs> direction) {
                bool forward = equal(direction.object.ptr(), nb::str("forward").ptr());
                return window(self, position(gate_idx.object), forward);
            },
            kit::plain,
            "The positions next to gate_idx, nearest first, that commute with it, up to the first\n"
            "that does not (\"forward\" towards the end, anything else towards the start).")
        .def(
            "_get_commutation_reason",
            [](nb::handle, kit::Any<"gate1"> gate1, kit::Any<"gate2"> gate2,
               kit::Bool<"commutes"> commutes) {
                GateTable t = pair_table(gate1.object, gate2.object);
                return nb::borrow(reason(t, 0, 1, commutes));
            },
            kit::plain, "The reason text for a pair of gates and whether they commute.")
        .finish();
}
