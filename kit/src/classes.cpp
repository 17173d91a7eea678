// Classes through their metaclass, slotted fields and records.
#include "lumenor/kit/classes.hpp"
#include "lumenor/kit/args.hpp"
#include "lumenor/kit/interpreter.hpp"
#include "lumenor/kit/python.hpp"
#include "lumenor/kit/walk.hpp"

namespace lumenor::kit {
namespace detail {

// Builds Python classes from C++ and gives data classes a native __init__ and __eq__.
// RecordBuilder collects FieldSpecs, creates the class through ClassBuilder, passes it to
// dataclasses.dataclass for slots, and then records each slot's offset in a RecordSpec. At call
// time record_init binds arguments against that spec, converts them with convert_field or fills
// them with default_field, and writes the slots by offset. A field with deferred values gets a
// DeferredField descriptor around its slot descriptor, which resolves the value on reading. Fields
// must be added before they are marked deferred, and both before finish().
PyObject *convert_field(const FieldSpec &f, PyObject *v) {
    // None skips the type check only where it is the declared default; a field of another default
    // has None checked like any other value, unless its kind is any.
    if (v == Py_None && f.dflt == Default::none)
        return Py_NewRef(v);
    switch (f.kind) {
    case Kind::any:
        return Py_NewRef(v);
    case Kind::integer:
        // The converted object is handed over as a new reference, so a numeric field may hold a
        // different object from the one passed in.
        return convert::integer(v, f.name.c_str()).release().ptr();
    case Kind::real:
        return nb::float_(convert::real(v)).release().ptr();
    case Kind::string:
        // The container and string kinds are only checked: the caller's own object is stored, not
        // a copy, so later changes to a passed list show in the record.
        convert::exact(v, &PyUnicode_Type, "str", f.name.c_str());
        break;
    case Kind::dict:
        convert::exact(v, &PyDict_Type, "dict", f.name.c_str());
        break;
    case Kind::list:
        convert::exact(v, &PyList_Type, "list", f.name.c_str());
        break;
    case Kind::set:
        convert::exact(v, &PySet_Type, "set", f.name.c_str());
        break;
    }
    return Py_NewRef(v);
}

// Returns a new reference, or null with a Python error set if the allocation or the factory fails.
// A required field also gives null but without an error, so record_init must report missing fields
// before it comes here.
PyObject *default_field(const FieldSpec &f) {
    switch (f.dflt) {
    case Default::none:
        return Py_NewRef(Py_None);
    case Default::value:
        // This one object is shared by the instances that use the default, unlike the list, dict
        // and factory cases, which make a new one per call.
        return Py_NewRef(f.value.ptr());
    case Default::new_list:
        return PyList_New(0);
    case Default::new_dict:
        return PyDict_New();
    case Default::factory:
        return PyObject_CallNoArgs(f.value.ptr());
    case Default::required:
        break;
    }
    return nullptr;
}

[[noreturn]] void raise_missing(const RecordSpec &spec, const std::vector<std::string> &names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        // Joins names as Python does: two give "'a' and 'b'", three give "'a', 'b', and 'c'".
        if (i)
            list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        list += "'" + names[i] + "'";
    }
    raise_type_error(spec.qualname + ".__init__() missing " + std::to_string(names.size()) +
                     " required positional argument" + (names.size() > 1 ? "s" : "") + ": " + list);
}

// Compares two records by collecting their fields into tuples, so the comparison follows tuple
// rules: fields in order, with identical objects counted as equal. fn->data is the tuple of
// interned field names that RecordBuilder::finish handed over.
PyObject *record_eq(FunctionObject *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    try {
        if (PyVectorcall_NARGS(nargsf) != 2 || (kwnames && PyTuple_GET_SIZE(kwnames)))
            raise_type_error("__eq__() takes exactly one argument");
        PyObject *self = args[0], *other = args[1];
        if (self == other)
            Py_RETURN_TRUE;
        // The types must match exactly. NotImplemented lets Python try the other operand's __eq__
        // before it falls back to identity.
        if (Py_TYPE(other) != Py_TYPE(self))
            Py_RETURN_NOTIMPLEMENTED;
        PyObject *names = (PyObject *) fn->data;
        const Py_ssize_t n = PyTuple_GET_SIZE(names);
        // Read as `self.field`, as the generated method reads them (a deferred field resolves,
        // a subclass's property answers).
        nb::object mine = nb::steal(check(PyTuple_New(n))),
                   theirs = nb::steal(check(PyTuple_New(n)));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // SET_ITEM takes over the new reference. If a later read raises, the tuples release
            // what they already hold, since their unfilled places are null.
            PyTuple_SET_ITEM(mine.ptr(), i,
                             check(PyObject_GetAttr(self, PyTuple_GET_ITEM(names, i))));
            PyTuple_SET_ITEM(theirs.ptr(), i,
                             check(PyObject_GetAttr(other, PyTuple_GET_ITEM(names, i))));
        }
        return PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ);
    } catch (ThreadExit &) {
        throw;
    } catch (...) {
        set_current_exception();
        return nullptr;
    }
}

// Binds in stages: positionals, keywords, the count of positionals, missing fields, then
// conversion, and only then storage. The order decides which error a bad call reports, and no slot
// is written until every value has been converted.
PyObject *record_init(FunctionObject *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const auto &spec = *(const RecordSpec *) fn->data;
    const size_t n = spec.fields.size();
    // given holds borrowed arguments, values holds owned results. Both have a fixed size, which is
    // why RecordBuilder::finish limits the number of fields.
    PyObject *given[max_record_fields] = {};
    PyObject *values[max_record_fields] = {};
    try {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // args[0] is self, so at least one argument is needed. The type is filled in at the end of
        // RecordBuilder::finish, and until then each call is refused.
        if (nargs < 1 || !spec.type || !PyObject_TypeCheck(args[0], spec.type))
            raise_type_error(spec.qualname + ".__init__() needs a " + spec.qualname + " instance");
        PyObject *self = args[0];
        size_t npos = (size_t) nargs - 1;
        // Surplus positionals are skipped here and reported further down, which also keeps the
        // index inside the array.
        for (size_t i = 0; i < npos && i < n; ++i)
            given[i] = args[1 + i];
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            size_t j = 0;
            // Keyword names are usually interned, so comparing pointers finds most matches; the
            // comparison by text below catches a name built at run time.
            for (; j < n; ++j)
                if (spec.fields[j].interned == key)
                    break;
            if (j == n)
                for (j = 0; j < n; ++j)
                    if (PyUnicode_Compare(spec.fields[j].interned, key) == 0)
                        break;
            if (j == n)
                raise_type_error(spec.qualname +
                                 ".__init__() got an unexpected keyword argument '" +
                                 utf8_text(key) + "'");
            // Set already by a positional or by an earlier keyword, as in R(1, a=1) where a is the
            // first field.
            if (given[j])
                raise_type_error(spec.qualname + ".__init__() got multiple values for argument '" +
                                 spec.fields[j].name + "'");
            // In a vectorcall the keyword values follow the positionals in the same array, in the
            // order of kwnames.
            given[j] = args[nargs + k];
        }
        // counted after the keywords, as the interpreter binds a data class's __init__
        if (npos > n) {
            size_t with_default = 0;
            // The counts include self. With three fields, one of them with a default, and four
            // values given, the text reads "takes from 3 to 4 positional arguments but 5 were
            // given".
            for (size_t i = 0; i < n; ++i)
                with_default += spec.fields[i].dflt != Default::required;
            std::string takes = with_default ? "from " + std::to_string(n + 1 - with_default) +
                                                   " to " + std::to_string(n + 1)
                                             : std::to_string(n + 1);
            raise_type_error(spec.qualname + ".__init__() takes " + takes + " positional argument" +
                             (with_default || n ? "s" : "") + " but " + std::to_string(nargs) +
                             " were given");
        }
        std::vector<std::string> missing;
        for (size_t i = 0; i < n; ++i)
            if (!given[i] && spec.fields[i].dflt == Default::required)
                missing.push_back(spec.fields[i].name);
        if (!missing.empty())
            raise_missing(spec, missing);

        for (size_t i = 0; i < n; ++i) {
            // The values are only collected here. If the third conversion fails, the first two are
            // released in the handler and the instance keeps its former state.
            values[i] =
                given[i] ? convert_field(spec.fields[i], given[i]) : default_field(spec.fields[i]);
            if (!values[i])
                raise_current();
        }
        for (size_t i = 0; i < n; ++i)
            set_slot(self, spec.offsets[i], std::exchange(values[i], nullptr));
        if (spec.post_init) {
            // As a data class's generated __init__: `self.__post_init__()`, looked up on the
            // instance, so a subclass's own version runs.
            nb::object r =
                nb::steal(check(PyObject_CallMethodNoArgs(self, LUMENOR_INTERN("__post_init__"))));
        }
        Py_RETURN_NONE;
    } catch (ThreadExit &) {
        throw;
    } catch (...) {
        // Releases only what was converted but not stored; the other entries are null.
        for (size_t i = 0; i < n; ++i)
            Py_XDECREF(values[i]);
        set_current_exception();
        return nullptr;
    }
}

/// The attribute of a field with deferred values: the field's own slot descriptor, with a
/// deferred value resolved before it is returned. Everything else (the errors of an empty slot
/// or of another type's instance, writing, deleting, `__name__`, `__objclass__`, `__doc__`) is
/// the slot descriptor's.
struct DeferredField {
    // An owned reference to the slot descriptor that this object replaced in the class.
    PyObject_HEAD PyObject *member;
    // Compared by exact type, so an instance of a subclass counts as an ordinary value.
    PyTypeObject *deferred;
    // Must put a replacement into the slot and return 0 or more, or return a negative number with
    // a Python error set.
    ResolveDeferred resolve;
};

PyObject *deferred_get(PyObject *self, PyObject *obj, PyObject *type) {
    auto *d = (DeferredField *) self;
    // Reading through the class gives the descriptor itself, as slot descriptors do.
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    descrgetfunc get = Py_TYPE(d->member)->tp_descr_get;
    PyObject *v = get(d->member, obj, type);
    // The slot is read again after each resolve, so a deferred value that resolves to another
    // deferred one is followed too. A resolver that succeeded without changing the slot would keep
    // this loop going.
    while (v && Py_TYPE(v) == d->deferred) {
        int rc = d->resolve(obj, v);
        Py_DECREF(v);
        v = rc < 0 ? nullptr : get(d->member, obj, type);
    }
    return v;
}

// A null value means deletion, and the slot descriptor handles that as well.
int deferred_set(PyObject *self, PyObject *obj, PyObject *value) {
    auto *d = (DeferredField *) self;
    return Py_TYPE(d->member)->tp_descr_set(d->member, obj, value);
}

// Looks on this object first and passes only an AttributeError on to the slot descriptor, which is
// how `__name__` or `__objclass__` get their answers. Other errors are returned as they are.
PyObject *deferred_getattro(PyObject *self, PyObject *name) {
    PyObject *v = PyObject_GenericGetAttr(self, name);
    if (v || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return v;
    PyErr_Clear();
    return PyObject_GetAttr(((DeferredField *) self)->member, name);
}

PyObject *deferred_repr(PyObject *self) { return PyObject_Repr(((DeferredField *) self)->member); }

int deferred_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((DeferredField *) self)->member);
    // Instances of a heap type own a reference to their type, so the collector has to be told
    // about it.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int deferred_clear(PyObject *self) {
    Py_CLEAR(((DeferredField *) self)->member);
    return 0;
}

// Untracked first, so that the collector cannot visit a half-cleared object. The type is read
// beforehand because the instance's reference to it is dropped only after the memory is freed.
void deferred_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    deferred_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Made on first use and kept for the process. If creation throws, the static stays uninitialised
// and the next call tries again.
PyTypeObject *deferred_field_type() {
    static PyTypeObject *type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_descr_get, (void *) deferred_get},     {Py_tp_descr_set, (void *) deferred_set},
            {Py_tp_getattro, (void *) deferred_getattro}, {Py_tp_repr, (void *) deferred_repr},
            {Py_tp_traverse, (void *) deferred_traverse}, {Py_tp_clear, (void *) deferred_clear},
            {Py_tp_dealloc, (void *) deferred_dealloc},   {0, nullptr}};
        static PyType_Spec spec = {"lumenor.kit_deferred_field", sizeof(DeferredField), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return (PyTypeObject *) check(PyType_FromSpec(&spec));
    }();
    return type;
}

}  // namespace detail

ClassBuilder::ClassBuilder(nb::handle module, const char *name, nb::handle bases)
    : module_(nb::borrow(module)), name_(name), ns_(),
      module_name_(nb::cast<std::string>(module.attr("__name__"))) {
    bases_ = bases.is_valid() ? nb::borrow<nb::tuple>(bases) : nb::tuple();
    ns_["__module__"] = module.attr("__name__");
    ns_["__qualname__"] = nb::str(name);
}

// Follows the steps of a class statement: prepare_class picks the metaclass from the bases and
// returns it with its namespace and the remaining keywords. The collected entries are then copied
// in and the metaclass is called, so a custom metaclass takes part fully.
nb::object ClassBuilder::finish() {
    nb::object prepared = import_cached("types", "prepare_class")(nb::str(name_.c_str()), bases_);
    nb::handle meta = prepared[0];
    nb::dict ns = nb::borrow<nb::dict>(prepared[1]);
    for (auto &[k, v] : dict_items(ns_))  // the prepared namespace may run Python on a store
        ns[k] = v;
    nb::object cls = meta(nb::str(name_.c_str()), bases_, ns, **nb::borrow<nb::dict>(prepared[2]));
    // Publishes the class as a module attribute under its own name.
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

// Looks up the slot offset of each named field once. names_ and offsets_ run parallel, so an entry
// is added to both only after the offset has proved valid.
SlotFields::SlotFields(nb::handle cls, std::initializer_list<const char *> names)
    : type_((PyTypeObject *) cls.ptr()) {
    Py_INCREF(cls.ptr());  // kept with the module, like the class
    for (const char *name : names) {
        PyObject *interned = PyUnicode_InternFromString(name);
        if (!interned)
            raise_current();
        const Py_ssize_t offset = slot_offset(type_lookup((PyObject *) type_, interned));
        // A negative offset means that the name was not found as a slot, for example a plain class
        // attribute.
        if (offset < 0)
            raise_runtime_error(std::string("no slot for field ") + name);
        names_.push_back(interned);
        offsets_.push_back(offset);
    }
}

// The order of these calls is the order of the positional parameters and of the comparison. A
// value matters only for Default::value and Default::factory, and a missing annotation is derived
// from the kind.
RecordBuilder &RecordBuilder::field(const char *name, Kind kind, Default dflt, nb::handle value,
                                    nb::handle annotation) {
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

// Changes a field added earlier; an unknown name raises, so a misspelt one does not pass
// unnoticed.
RecordBuilder &RecordBuilder::deferred(const char *name, PyTypeObject *type,
                                       ResolveDeferred resolve) {
    for (FieldSpec &f : fields_)
        if (f.name == name) {
            f.deferred = type;
            f.resolve = resolve;
            return *this;
        }
    raise_runtime_error(std::string("no record field ") + name);
}

// Creates the class in two steps, because the slots exist only after dataclass() has rebuilt it.
// The spec is therefore handed to __init__ with its offsets and type still empty, and both are
// filled in at the end.
Record RecordBuilder::finish() {
    // Keeps the fixed arrays in record_init large enough.
    if (fields_.size() > detail::max_record_fields)
        raise_value_error("a record has at most " + std::to_string(detail::max_record_fields) +
                          " fields");
    auto *spec = new detail::RecordSpec();
    spec->qualname = name_;
    spec->fields = fields_;
    // Only a __post_init__ put into this class's own namespace counts; one that is merely
    // inherited does not set the flag.
    spec->post_init = PyDict_Contains(ns_.ptr(), LUMENOR_INTERN("__post_init__")) == 1;

    nb::dict annotations;
    nb::handle dc_field = import_cached("dataclasses", "field");
    for (const FieldSpec &f : fields_) {
        annotations[f.name.c_str()] = f.annotation;
        switch (f.dflt) {
        case Default::required:
            break;
        case Default::none:
            ns_[f.name.c_str()] = nb::none();
            break;
        case Default::value:
            ns_[f.name.c_str()] = f.value;
            break;
        case Default::new_list:
            // dataclass() refuses a plain list or dict as a default, so these are declared through
            // a factory.
            ns_[f.name.c_str()] = dc_field("default_factory"_a = import_cached("builtins", "list"));
            break;
        case Default::new_dict:
            ns_[f.name.c_str()] = dc_field("default_factory"_a = import_cached("builtins", "dict"));
            break;
        case Default::factory:
            ns_[f.name.c_str()] = dc_field("default_factory"_a = f.value);
            break;
        }
    }
    // dataclass() finds the fields by these annotations, in this order.
    ns_["__annotations__"] = annotations;
    // The function object takes ownership of the spec and deletes it through the callback, so the
    // spec lives as long as __init__ does.
    nb::object init = native_function(
        "__init__", (name_ + ".__init__").c_str(), nb::cast<std::string>(ns_["__module__"]).c_str(),
        detail::record_init, spec, [](void *p) { delete (detail::RecordSpec *) p; }, true);
    // What a data class's generated __init__ shows to inspect.signature, help() and IDEs:
    // (self, field: annotation = default, ...) -> None, "<factory>" for made defaults.
    nb::setattr(init, "__signature__", init_signature());
    // dataclass() leaves an __init__ or __eq__ already in the class alone, so the native ones
    // survive, while methods such as __repr__ are generated as usual.
    ns_["__init__"] = init;
    // An __eq__ supplied by the caller wins over the field-by-field one.
    if (!PyDict_Contains(ns_.ptr(), LUMENOR_INTERN("__eq__"))) {
        nb::tuple names = nb::steal<nb::tuple>(check(PyTuple_New((Py_ssize_t) fields_.size())));
        for (size_t i = 0; i < fields_.size(); ++i)
            PyTuple_SET_ITEM(names.ptr(), (Py_ssize_t) i, Py_NewRef(fields_[i].interned));
        // release() gives the tuple's reference to the function, whose callback drops it.
        ns_["__eq__"] = native_function(
            "__eq__", (name_ + ".__eq__").c_str(), nb::cast<std::string>(ns_["__module__"]).c_str(),
            detail::record_eq, names.release().ptr(), [](void *p) { Py_DECREF((PyObject *) p); },
            true);
    }

    // dataclass(slots=True) makes the class anew, with a slot per field.
    nb::object cls = ClassBuilder::finish();
    cls = import_cached("dataclasses", "dataclass")(cls, "slots"_a = true);
    for (FieldSpec &f : spec->fields) {
        // Read from the new class's own dict, before any DeferredField takes the descriptor's
        // place there.
        nb::object member = nb::borrow(PyDict_GetItemWithError(class_dict(cls).ptr(), f.interned));
        const Py_ssize_t offset = slot_offset(member);
        if (offset < 0)
            raise_runtime_error("record field " + f.name + " has no slot");
        spec->offsets.push_back(offset);
        if (f.deferred) {
            auto *d = PyObject_GC_New(detail::DeferredField, detail::deferred_field_type());
            if (!d)
                raise_current();
            // GC_New leaves the fields uninitialised, so all three are set before tracking lets
            // the collector visit the object.
            d->member = member.release().ptr();
            d->deferred = f.deferred;
            d->resolve = f.resolve;
            PyObject_GC_Track((PyObject *) d);
            nb::object descr = nb::steal((PyObject *) d);
            check(PyObject_SetAttr(cls.ptr(), f.interned, descr.ptr()));
        }
    }
    // Set last, as this is what lets record_init accept instances.
    spec->type = (PyTypeObject *) cls.ptr();
    // ClassBuilder::finish published the class from before the rebuild; this replaces it with the
    // slotted one.
    nb::setattr(module_, name_.c_str(), cls);
    return Record(cls, spec);
}

// Builds the signature by hand, since inspect cannot read parameters from a native function. Each
// field becomes a positional-or-keyword parameter in declaration order, after self.
nb::object RecordBuilder::init_signature() const {
    nb::handle inspect = import_cached("inspect");
    nb::handle parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::object empty = parameter.attr("empty");
    // A private name of dataclasses, so its absence is tolerated and a plain string stands in for
    // it.
    nb::object factory = nb::steal(
        PyObject_GetAttrString(import_cached("dataclasses").ptr(), "_HAS_DEFAULT_FACTORY"));
    if (!factory.is_valid()) {
        PyErr_Clear();
        factory = nb::str("<factory>");
    }
    nb::list params;
    params.append(parameter("self", kind));
    for (const FieldSpec &f : fields_) {
        // Parameter.empty marks a parameter without a default, which is different from a default
        // of None.
        nb::object dflt = empty;
        switch (f.dflt) {
        case Default::required:
            break;
        case Default::none:
            dflt = nb::none();
            break;
        case Default::value:
            dflt = f.value;
            break;
        case Default::new_list:
        case Default::new_dict:
        case Default::factory:
            dflt = factory;
            break;
        }
        params.append(
            parameter(f.name.c_str(), kind, "default"_a = dflt, "annotation"_a = f.annotation));
    }
    return inspect.attr("Signature")(params, "return_annotation"_a = nb::none());
}

// Used when field() gets no annotation. Kind::any falls through to typing.Any.
nb::object RecordBuilder::default_annotation(Kind kind) {
    switch (kind) {
    case Kind::integer:
        return nb::borrow(import_cached("builtins", "int"));
    case Kind::real:
        return nb::borrow(import_cached("builtins", "float"));
    case Kind::string:
        return nb::borrow(import_cached("builtins", "str"));
    case Kind::dict:
        return nb::borrow(import_cached("builtins", "dict"));
    case Kind::list:
        return nb::borrow(import_cached("builtins", "list"));
    case Kind::set:
        return nb::borrow(import_cached("builtins", "set"));
    case Kind::any:
        break;
    }
    return nb::borrow(import_cached("typing", "Any"));
}

}  // namespace lumenor::kit
