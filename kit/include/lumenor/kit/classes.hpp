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
    ClassBuilder(nb::handle module, const char *name, nb::handle bases = nb::handle())
        : module_(nb::borrow(module)), name_(name), ns_(),
          module_name_(nb::cast<std::string>(module.attr("__name__"))) {
        bases_ = bases.is_valid() ? nb::borrow<nb::tuple>(bases) : nb::tuple();
        ns_["__module__"] = module.attr("__name__");
        ns_["__qualname__"] = nb::str(name);
    }

    /// A method; `f` takes `self` (nb::handle) first, then kit parameter types.
    template <typename F>
    ClassBuilder &def(const char *name, F &&f, unsigned flags = plain, const char *doc = nullptr) {
        ns_[name] = function<true>(name, name_ + "." + name, module_name_.c_str(), std::forward<F>(f), flags, doc);
        return *this;
    }

    /// A static method (no `self`).
    template <typename F>
    ClassBuilder &def_static(const char *name, F &&f, const char *doc = nullptr) {
        nb::object fn = function<false>(name, name_ + "." + name, module_name_.c_str(), std::forward<F>(f), plain, doc);
        ns_[name] = import_cached("builtins", "staticmethod")(fn);
        return *this;
    }

    /// A class method; `f` takes the class (nb::handle) first.
    template <typename F>
    ClassBuilder &def_classmethod(const char *name, F &&f, const char *doc = nullptr) {
        nb::object fn = function<true>(name, name_ + "." + name, module_name_.c_str(), std::forward<F>(f), plain, doc);
        ns_[name] = import_cached("builtins", "classmethod")(fn);
        return *this;
    }

    /// A read-only property computed by `getter(self)`.
    template <typename F>
    ClassBuilder &def_property(const char *name, F &&getter, const char *doc = nullptr) {
        nb::object fn = function<true>(name, name_ + "." + name, module_name_.c_str(),
                                       std::forward<F>(getter));
        ns_[name] = import_cached("builtins", "property")(fn, nb::none(), nb::none(),
                                                          doc ? nb::object(nb::str(doc)) : nb::none());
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
    nb::object finish() {
        nb::object prepared = import_cached("types", "prepare_class")(nb::str(name_.c_str()), bases_);
        nb::handle meta = prepared[0];
        nb::dict ns = nb::borrow<nb::dict>(prepared[1]);
        for (auto &[k, v] : dict_items(ns_))  // the prepared namespace may run Python on a store
            ns[k] = v;
        nb::object cls = meta(nb::str(name_.c_str()), bases_, ns, **nb::borrow<nb::dict>(prepared[2]));
        nb::setattr(module_, name_.c_str(), cls);
        return cls;
    }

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
    SlotFields(nb::handle cls, std::initializer_list<const char *> names) : type_((PyTypeObject *) cls.ptr()) {
        Py_INCREF(cls.ptr());  // kept with the module, like the class
        for (const char *name : names) {
            PyObject *interned = PyUnicode_InternFromString(name);
            if (!interned)
                raise_current();
            PyObject *descr = _PyType_Lookup(type_, interned);
            if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type ||
                ((PyMemberDescrObject *) descr)->d_member->type != T_OBJECT_EX)
                raise_runtime_error(std::string("no slot for field ") + name);
            names_.push_back(interned);
            offsets_.push_back(((PyMemberDescrObject *) descr)->d_member->offset);
        }
    }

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
    std::vector<PyObject *> names_;   ///< interned, kept for the process
    std::vector<Py_ssize_t> offsets_;
};

// ---------------------------------------------------------------------------------------------
// Records

/// How a record field checks what it is given (the standard argument checks).
enum class Kind { any, integer, real, string, dict, list, set };

/// What a record field holds when it is not given.
enum class Default { required, none, value, new_list, new_dict, factory };  ///< factory: `value` called with no arguments

struct FieldSpec {
    std::string name;
    Kind kind = Kind::any;
    Default dflt = Default::required;
    nb::object value;       ///< for Default::value
    nb::object annotation;  ///< shown by dataclasses.fields
    PyObject *interned = nullptr;
};

namespace detail {

struct RecordSpec {
    std::string qualname;
    std::vector<FieldSpec> fields;
    std::vector<Py_ssize_t> offsets;  ///< where each field's slot lies in an instance
    PyTypeObject *type = nullptr;     ///< the finished class
    bool post_init = false;           ///< the class defines __post_init__, called after the fields are set
};

inline PyObject *convert_field(const FieldSpec &f, PyObject *v) {
    if (v == Py_None && f.dflt == Default::none)
        return Py_NewRef(v);
    switch (f.kind) {
    case Kind::any: return Py_NewRef(v);
    case Kind::integer: return convert::integer(v, f.name.c_str()).release().ptr();
    case Kind::real: return nb::float_(convert::real(v)).release().ptr();
    case Kind::string: convert::exact(v, &PyUnicode_Type, "str", f.name.c_str()); break;
    case Kind::dict: convert::exact(v, &PyDict_Type, "dict", f.name.c_str()); break;
    case Kind::list: convert::exact(v, &PyList_Type, "list", f.name.c_str()); break;
    case Kind::set: convert::exact(v, &PySet_Type, "set", f.name.c_str()); break;
    }
    return Py_NewRef(v);
}

inline PyObject *default_field(const FieldSpec &f) {
    switch (f.dflt) {
    case Default::none: return Py_NewRef(Py_None);
    case Default::value: return Py_NewRef(f.value.ptr());
    case Default::new_list: return PyList_New(0);
    case Default::new_dict: return PyDict_New();
    case Default::factory: return PyObject_CallNoArgs(f.value.ptr());
    case Default::required: break;
    }
    return nullptr;
}

/// Stores `value` (a new reference) in the slot at `offset`, releasing what was there.
inline void set_slot(PyObject *obj, Py_ssize_t offset, PyObject *value) {
    PyObject **slot = (PyObject **) ((char *) obj + offset);
    Py_XSETREF(*slot, value);
}

[[noreturn]] inline void raise_missing(const RecordSpec &spec, const std::vector<std::string> &names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i)
            list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        list += "'" + names[i] + "'";
    }
    raise_type_error(spec.qualname + ".__init__() missing " + std::to_string(names.size()) +
                     " required positional argument" + (names.size() > 1 ? "s" : "") + ": " +
                     list);
}

/// Records have few fields; argument scratch space lives on the stack.
inline constexpr size_t max_record_fields = 32;

/// The record's __init__: parses positional and keyword arguments against the fields, checks
/// and converts every value, then stores them all, so a bad argument leaves nothing half set.
inline PyObject *record_init(FunctionObject *fn, PyObject *const *args, size_t nargsf,
                             PyObject *kwnames) {
    const auto &spec = *(const RecordSpec *) fn->data;
    const size_t n = spec.fields.size();
    PyObject *given[max_record_fields] = {};
    PyObject *values[max_record_fields] = {};
    try {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs < 1 || !spec.type || !PyObject_TypeCheck(args[0], spec.type))
            raise_type_error(spec.qualname + ".__init__() needs a " + spec.qualname + " instance");
        PyObject *self = args[0];
        size_t npos = (size_t) nargs - 1;
        if (npos > n)
            raise_type_error(spec.qualname + ".__init__() takes " + std::to_string(n + 1) +
                             " positional arguments but " + std::to_string(nargs) +
                             " were given");
        for (size_t i = 0; i < npos; ++i)
            given[i] = args[1 + i];
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            size_t j = 0;
            for (; j < n; ++j)
                if (spec.fields[j].interned == key)
                    break;
            if (j == n)
                for (j = 0; j < n; ++j)
                    if (PyUnicode_Compare(spec.fields[j].interned, key) == 0)
                        break;
            if (j == n)
                raise_type_error(spec.qualname + ".__init__() got an unexpected keyword argument '" +
                                 utf8_text(key) + "'");
            if (given[j])
                raise_type_error(spec.qualname + ".__init__() got multiple values for argument '" +
                                 spec.fields[j].name + "'");
            given[j] = args[nargs + k];
        }
        std::vector<std::string> missing;
        for (size_t i = 0; i < n; ++i)
            if (!given[i] && spec.fields[i].dflt == Default::required)
                missing.push_back(spec.fields[i].name);
        if (!missing.empty())
            raise_missing(spec, missing);

        for (size_t i = 0; i < n; ++i) {
            values[i] = given[i] ? convert_field(spec.fields[i], given[i])
                                 : default_field(spec.fields[i]);
            if (!values[i])
                raise_current();
        }
        for (size_t i = 0; i < n; ++i)
            set_slot(self, spec.offsets[i], std::exchange(values[i], nullptr));
        if (spec.post_init) {
            // As a data class's generated __init__: `self.__post_init__()`, looked up on the
            // instance, so a subclass's own version runs.
            nb::object r = nb::steal(check(PyObject_CallMethodNoArgs(self, LUMENOR_INTERN("__post_init__"))));
        }
        Py_RETURN_NONE;
    } catch (...) {
        for (size_t i = 0; i < n; ++i)
            Py_XDECREF(values[i]);
        set_current_exception();
        return nullptr;
    }
}

} // namespace detail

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
    /// subclass), through the attribute for anything else (AttributeError when it has none).
    nb::object get(nb::handle obj, size_t i) const {
        if (is_instance(obj)) {
            PyObject *v = *(PyObject **) ((char *) obj.ptr() + spec_->offsets[i]);
            if (v)
                return nb::borrow(v);
        }
        return nb::steal(check(PyObject_GetAttr(obj.ptr(), spec_->fields[i].interned)));
    }

    /// Field `i` of `obj`, borrowed, for an object already known to be of exactly this class
    /// (null when the slot is empty): the unchecked read of scans over many records.
    PyObject *peek(nb::handle obj, size_t i) const {
        return *(PyObject **) ((char *) obj.ptr() + spec_->offsets[i]);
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
                         nb::handle value = nb::handle(), nb::handle annotation = nb::handle()) {
        FieldSpec f;
        f.name = name;
        f.kind = kind;
        f.dflt = dflt;
        f.value = value.is_valid() ? nb::borrow(value) : nb::object();
        f.annotation = annotation.is_valid() ? nb::borrow(annotation) : default_annotation(kind);
        f.interned = PyUnicode_InternFromString(name);  // kept for the process, like the class
        fields_.push_back(std::move(f));
        return *this;
    }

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

    Record finish() {
        if (fields_.size() > detail::max_record_fields)
            raise_value_error("a record has at most " + std::to_string(detail::max_record_fields) +
                              " fields");
        auto *spec = new detail::RecordSpec();
        spec->qualname = name_;
        spec->fields = fields_;
        spec->post_init = PyDict_Contains(ns_.ptr(), LUMENOR_INTERN("__post_init__")) == 1;

        nb::dict annotations;
        nb::handle dc_field = import_cached("dataclasses", "field");
        for (const FieldSpec &f : fields_) {
            annotations[f.name.c_str()] = f.annotation;
            switch (f.dflt) {
            case Default::required: break;
            case Default::none: ns_[f.name.c_str()] = nb::none(); break;
            case Default::value: ns_[f.name.c_str()] = f.value; break;
            case Default::new_list:
                ns_[f.name.c_str()] = dc_field("default_factory"_a = import_cached("builtins", "list"));
                break;
            case Default::new_dict:
                ns_[f.name.c_str()] = dc_field("default_factory"_a = import_cached("builtins", "dict"));
                break;
            case Default::factory: ns_[f.name.c_str()] = dc_field("default_factory"_a = f.value); break;
            }
        }
        ns_["__annotations__"] = annotations;
        nb::object init = native_function(
            "__init__", (name_ + ".__init__").c_str(), nb::cast<std::string>(ns_["__module__"]).c_str(),
            detail::record_init, spec, [](void *p) { delete (detail::RecordSpec *) p; }, true);
        // What a data class's generated __init__ shows to inspect.signature, help() and IDEs:
        // (self, field: annotation = default, ...) -> None, "<factory>" for made defaults.
        nb::setattr(init, "__signature__", init_signature());
        ns_["__init__"] = init;

        // dataclass(slots=True) makes the class anew, with a slot per field.
        nb::object cls = ClassBuilder::finish();
        cls = import_cached("dataclasses", "dataclass")(cls, "slots"_a = true);
        for (FieldSpec &f : spec->fields) {
            nb::object member = nb::borrow(PyDict_GetItemWithError(
                ((PyTypeObject *) cls.ptr())->tp_dict, f.interned));
            if (!member.is_valid() || Py_TYPE(member.ptr()) != &PyMemberDescr_Type)
                raise_runtime_error("record field " + f.name + " has no slot");
            spec->offsets.push_back(((PyMemberDescrObject *) member.ptr())->d_member->offset);
        }
        spec->type = (PyTypeObject *) cls.ptr();
        nb::setattr(module_, name_.c_str(), cls);
        return Record(cls, spec);
    }

private:
    nb::object init_signature() const {
        nb::handle inspect = import_cached("inspect");
        nb::handle parameter = inspect.attr("Parameter");
        nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        nb::object empty = parameter.attr("empty");
        nb::object factory = nb::steal(PyObject_GetAttrString(import_cached("dataclasses").ptr(), "_HAS_DEFAULT_FACTORY"));
        if (!factory.is_valid()) {
            PyErr_Clear();
            factory = nb::str("<factory>");
        }
        nb::list params;
        params.append(parameter("self", kind));
        for (const FieldSpec &f : fields_) {
            nb::object dflt = empty;
            switch (f.dflt) {
            case Default::required: break;
            case Default::none: dflt = nb::none(); break;
            case Default::value: dflt = f.value; break;
            case Default::new_list:
            case Default::new_dict:
            case Default::factory: dflt = factory; break;
            }
            params.append(parameter(f.name.c_str(), kind, "default"_a = dflt, "annotation"_a = f.annotation));
        }
        return inspect.attr("Signature")(params, "return_annotation"_a = nb::none());
    }

    static nb::object default_annotation(Kind kind) {
        switch (kind) {
        case Kind::integer: return nb::borrow(import_cached("builtins", "int"));
        case Kind::real: return nb::borrow(import_cached("builtins", "float"));
        case Kind::string: return nb::borrow(import_cached("builtins", "str"));
        case Kind::dict: return nb::borrow(import_cached("builtins", "dict"));
        case Kind::list: return nb::borrow(import_cached("builtins", "list"));
        case Kind::set: return nb::borrow(import_cached("builtins", "set"));
        case Kind::any: break;
        }
        return nb::borrow(import_cached("typing", "Any"));
    }

    std::vector<FieldSpec> fields_;
};

} // namespace lumenor::kit
