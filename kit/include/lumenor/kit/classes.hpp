// Python classes with C++ methods: plain, abstract, derived from any Python class, and
// records that are real data classes.
#pragma once

#include "lumenor/kit/args.hpp"
#include "lumenor/kit/errors.hpp"
#include "lumenor/kit/function.hpp"
#include "lumenor/kit/python.hpp"
#include "lumenor/kit/walk.hpp"

#include <initializer_list>
#include <memory>
#include <structmember.h>
#include <utility>
#include <string>
#include <vector>

namespace lumenor::kit {

/// Builds a class through its metaclass, as a `class` statement would (`types.prepare_class`,
/// so `abc.ABCMeta`, keras' and torch's metaclasses and `__init_subclass__` all run):
///
///     kit::ClassBuilder(m, "QuantumBackend", nb::make_tuple(abc_ABC))
///         .def("initialize", &initialize, kit::abstract | kit::coroutine)
///         .finish();
class ClassBuilder {
public:
    ClassBuilder(nb::handle module, const char *name, nb::handle bases = nb::handle());

    /// A method; `f` takes `self` (nb::handle) first, then kit parameter types.
    template <typename F>
    ClassBuilder &def(const char *name, F &&f, unsigned flags = plain, const char *doc = nullptr) {
        ns_[name] = function<true>(name, name_ + "." + name, module_name_.c_str(),
                                   std::forward<F>(f), flags, doc);
        return *this;
    }

    /// A static method (no `self`).
    template <typename F>
    ClassBuilder &def_static(const char *name, F &&f, const char *doc = nullptr) {
        nb::object fn = function<false>(name, name_ + "." + name, module_name_.c_str(),
                                        std::forward<F>(f), plain, doc);
        ns_[name] = import_cached("builtins", "staticmethod")(fn);
        return *this;
    }

    /// A class method; `f` takes the class (nb::handle) first.
    template <typename F>
    ClassBuilder &def_classmethod(const char *name, F &&f, const char *doc = nullptr) {
        nb::object fn = function<true>(name, name_ + "." + name, module_name_.c_str(),
                                       std::forward<F>(f), plain, doc);
        ns_[name] = import_cached("builtins", "classmethod")(fn);
        return *this;
    }

    /// A read-only property computed by `getter(self)`.
    template <typename F>
    ClassBuilder &def_property(const char *name, F &&getter, const char *doc = nullptr) {
        nb::object fn =
            function<true>(name, name_ + "." + name, module_name_.c_str(), std::forward<F>(getter));
        ns_[name] = import_cached("builtins", "property")(
            fn, nb::none(), nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
        return *this;
    }

    ClassBuilder &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }

    ClassBuilder &doc(const char *text) {
        ns_["__doc__"] = nb::str(text);
        return *this;
    }

    nb::dict &ns() { return ns_; }

    /// Creates the class and sets it on the module.
    nb::object finish();

protected:
    nb::object module_;
    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
    std::string module_name_;
};

// ---------------------------------------------------------------------------------------------
// Slotted fields

/// Direct access to the `__slots__` fields of one class (made by `ClassBuilder` with a
/// `__slots__` entry in its namespace, `.attr("__slots__", names)`; fields of its bases'
/// slots count too):
///
///     kit::SlotFields f(cls, {"initial_lr", "current_lr"});
///     nb::object lr = f.get(self, 0);     // straight from the slot for an exact instance
///     f.set(self, 1, nb::float_(0.5));
///
/// An instance of exactly that class is read and written in its slots; anything else (an
/// instance of a subclass, which may override a field by a property) goes through the
/// attribute protocol, as does a slot that is empty (the interpreter's AttributeError).
class SlotFields {
public:
    SlotFields() = default;
    SlotFields(nb::handle cls, std::initializer_list<const char *> names);

    bool exact(nb::handle obj) const { return Py_TYPE(obj.ptr()) == type_; }

    /// Field `i` of `obj` (a new reference).
    nb::object get(nb::handle obj, size_t i) const {
        if (exact(obj)) {
            PyObject *v = *(PyObject **) ((char *) obj.ptr() + offsets_[i]);
            if (v)
                return nb::borrow(v);
        }
        return nb::steal(check(PyObject_GetAttr(obj.ptr(), names_[i])));
    }

    /// Field `i` of `obj` as a borrowed pointer, for an exact instance whose slot is set;
    /// null otherwise (then use `get`).
    PyObject *peek(nb::handle obj, size_t i) const {
        return exact(obj) ? *(PyObject **) ((char *) obj.ptr() + offsets_[i]) : nullptr;
    }

    void set(nb::handle obj, size_t i, nb::handle value) const {
        if (exact(obj)) {
            PyObject **slot = (PyObject **) ((char *) obj.ptr() + offsets_[i]);
            Py_XSETREF(*slot, Py_NewRef(value.ptr()));
            return;
        }
        check(PyObject_SetAttr(obj.ptr(), names_[i], value.ptr()));
    }

    /// Stores `value` (a new reference, stolen) in the slot of an exact instance.
    void put(nb::handle obj, size_t i, PyObject *value) const {
        PyObject **slot = (PyObject **) ((char *) obj.ptr() + offsets_[i]);
        Py_XSETREF(*slot, value);
    }

    PyObject *name(size_t i) const { return names_[i]; }

private:
    PyTypeObject *type_ = nullptr;
    std::vector<PyObject *> names_;  ///< interned, kept for the process
    std::vector<Py_ssize_t> offsets_;
};

// ---------------------------------------------------------------------------------------------
// Records

/// How a record field checks what it is given (the standard argument checks).
enum class Kind { any, integer, real, string, dict, list, set };

/// What a record field holds when it is not given.
enum class Default {
    required,
    none,
    value,
    new_list,
    new_dict,
    factory
};  ///< factory: `value` called with no arguments

/// Turns the deferred value found in a record's field slot into the field's value: on success
/// (0) the slot holds the value, unless Python code run on the way stored something else in it;
/// on failure (-1, with the error set) the slot is as before, or nearer its value.
using ResolveDeferred = int (*)(PyObject *record, PyObject *deferred);

struct FieldSpec {
    std::string name;
    Kind kind = Kind::any;
    Default dflt = Default::required;
    nb::object value;       ///< for Default::value
    nb::object annotation;  ///< shown by dataclasses.fields
    PyObject *interned = nullptr;
    PyTypeObject *deferred =
        nullptr;  ///< a slot holding one of these is resolved before it is read
    ResolveDeferred resolve = nullptr;
};

namespace detail {

struct RecordSpec {
    std::string qualname;
    std::vector<FieldSpec> fields;
    std::vector<Py_ssize_t> offsets;  ///< where each field's slot lies in an instance
    PyTypeObject *type = nullptr;     ///< the finished class
    bool post_init = false;  ///< the class defines __post_init__, called after the fields are set
};

PyObject *convert_field(const FieldSpec &f, PyObject *v);

PyObject *default_field(const FieldSpec &f);

/// Stores `value` (a new reference) in the slot at `offset`, releasing what was there.
inline void set_slot(PyObject *obj, Py_ssize_t offset, PyObject *value) {
    PyObject **slot = (PyObject **) ((char *) obj + offset);
    Py_XSETREF(*slot, value);
}

[[noreturn]] void raise_missing(const RecordSpec &spec, const std::vector<std::string> &names);

/// Records have few fields; argument scratch space lives on the stack.
inline constexpr size_t max_record_fields = 32;

/// The record's __init__: parses positional and keyword arguments against the fields, checks
/// and converts every value, then stores them all, so a bad argument leaves nothing half set.
PyObject *record_init(FunctionObject *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames);

/// The record's __eq__ (unless the record defines its own): for another instance of the same
/// class, the tuple of its fields compared with the other's, as data classes compare them up
/// to 3.12, on every interpreter. (3.13's field-by-field form would ask a field's own `==` for
/// a truth value, which an array field's `==` does not have.) `fn->data` is the tuple of the
/// field names.
PyObject *record_eq(FunctionObject *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames);

}  // namespace detail

/// A record class built by `RecordBuilder`: a slotted data class, with fast construction and
/// field reads for C++ callers.
class Record {
public:
    Record() = default;
    Record(nb::object cls, const detail::RecordSpec *spec) : cls_(std::move(cls)), spec_(spec) {}

    nb::handle type() const { return cls_; }
    bool is_instance(nb::handle obj) const {
        return PyObject_TypeCheck(obj.ptr(), (PyTypeObject *) cls_.ptr());
    }

    /// A new record from already valid values, one per field in order (no checks, no __init__).
    nb::object make(std::initializer_list<nb::handle> values) const {
        auto *type = (PyTypeObject *) cls_.ptr();
        nb::object obj = nb::steal(check(type->tp_alloc(type, 0)));
        size_t i = 0;
        for (nb::handle v : values)
            detail::set_slot(obj.ptr(), spec_->offsets[i++], Py_NewRef(v.ptr()));
        return obj;
    }

    /// Field `i` of `obj`: read straight from its slot for a record of this class (or a
    /// subclass), through the attribute for anything else (AttributeError when it has none)
    /// and for a deferred value (which the attribute resolves).
    nb::object get(nb::handle obj, size_t i) const {
        if (is_instance(obj)) {
            PyObject *v = *(PyObject **) ((char *) obj.ptr() + spec_->offsets[i]);
            if (v && Py_TYPE(v) != spec_->fields[i].deferred)
                return nb::borrow(v);
        }
        return nb::steal(check(PyObject_GetAttr(obj.ptr(), spec_->fields[i].interned)));
    }

    /// Field `i` of `obj`, borrowed, for an object already known to be of exactly this class
    /// (null when the slot is empty): the unchecked read of scans over many records. A field
    /// with deferred values may show one here.
    PyObject *peek(nb::handle obj, size_t i) const {
        return *(PyObject **) ((char *) obj.ptr() + spec_->offsets[i]);
    }

    /// Stores `value` (a new reference) in field `i` of `obj`, a record of this class or a
    /// subclass, releasing what was there: the one way to put a deferred value in a field.
    void put(nb::handle obj, size_t i, PyObject *value) const {
        detail::set_slot(obj.ptr(), spec_->offsets[i], value);
    }

    /// The interned name of field `i`.
    PyObject *field_name(size_t i) const { return spec_->fields[i].interned; }

private:
    nb::object cls_;
    const detail::RecordSpec *spec_ = nullptr;  ///< owned by the class's __init__
};

/// Builds a data class (`dataclasses.dataclass(slots=True)`) whose __init__ applies the
/// standard checks:
///
///     kit::RecordBuilder(m, "QuantumGate")
///         .field("gate_type")
///         .field("qubits", kit::Kind::list)
///         .field("parameters", kit::Kind::dict, kit::Default::none)
///         .def("__repr__", &gate_repr)
///         .finish();
///
/// Generated equality and repr come from dataclasses; methods given here take precedence.
/// Instances keep their fields in slots: reading and writing fields is fast, and a record
/// takes no attributes other than its fields.
class RecordBuilder : public ClassBuilder {
public:
    RecordBuilder(nb::handle module, const char *name, nb::handle bases = nb::handle())
        : ClassBuilder(module, name, bases) {}

    RecordBuilder &field(const char *name, Kind kind = Kind::any, Default dflt = Default::required,
                         nb::handle value = nb::handle(), nb::handle annotation = nb::handle());

    /// Field `name` (declared before) may hold, in place of its value, a deferred object of
    /// `type`, put there with `Record::put`: reading the field (as an attribute, through the
    /// data class's equality, repr, pickling and `dataclasses` functions, or `Record::get`)
    /// first calls `resolve`. Writing and deleting the field are as for any other.
    RecordBuilder &deferred(const char *name, PyTypeObject *type, ResolveDeferred resolve);

    /// A field with a plain default value.
    RecordBuilder &field_default(const char *name, Kind kind, nb::handle value,
                                 nb::handle annotation = nb::handle()) {
        return field(name, kind, Default::value, value, annotation);
    }

    template <typename F>
    RecordBuilder &def(const char *name, F &&f, unsigned flags = plain, const char *doc = nullptr) {
        ClassBuilder::def(name, std::forward<F>(f), flags, doc);
        return *this;
    }

    RecordBuilder &doc(const char *text) {
        ClassBuilder::doc(text);
        return *this;
    }

    template <typename F>
    RecordBuilder &def_static(const char *name, F &&f, const char *doc = nullptr) {
        ClassBuilder::def_static(name, std::forward<F>(f), doc);
        return *this;
    }

    template <typename F>
    RecordBuilder &def_classmethod(const char *name, F &&f, const char *doc = nullptr) {
        ClassBuilder::def_classmethod(name, std::forward<F>(f), doc);
        return *this;
    }

    template <typename F>
    RecordBuilder &def_property(const char *name, F &&getter, const char *doc = nullptr) {
        ClassBuilder::def_property(name, std::forward<F>(getter), doc);
        return *this;
    }

    RecordBuilder &attr(const char *name, nb::handle value) {
        ClassBuilder::attr(name, value);
        return *this;
    }

    Record finish();

private:
    nb::object init_signature() const;

    static nb::object default_annotation(Kind kind);

    std::vector<FieldSpec> fields_;
};

}  // namespace lumenor::kit
