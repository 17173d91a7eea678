// The entanglement registry: groups of entity ids with a correlation strength, indexed by
// entity, answering partner, correlation and membership questions from the index alone.
//
// `groups` (id → EntangledGroup) and `entity_to_groups` (entity → set of group ids) are plain
// dicts of the registry object, read afresh by every call.
#include "lumenor/kit/kit.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace kit = lumenor::kit;
namespace nb = nanobind;
using namespace nb::literals;

namespace lumenor::entanglement_registry {

// Empty until the module's init function below assigns it the finished EntangledGroup type; the
// functions here then use it to make records and to read their fields.
kit::Record entangled_group;
// Positions of the record's fields. They must follow the order of the `.field` calls in the module
// init and of the values passed to `make`: CORRELATION_STRENGTH is 2 because that field is
// declared third.
enum Field { GROUP_ID, ENTITY_IDS, CORRELATION_STRENGTH, METADATA };

nb::object groups_of(nb::handle self) { return LUMENOR_GET(self, "groups"); }
nb::object index_of(nb::handle self) { return LUMENOR_GET(self, "entity_to_groups"); }

/// `mapping.get(key)` as a borrowed-free lookup: null when absent.
nb::object lookup(nb::handle mapping, nb::handle key) {
    // Only an exact dict is read through the C API. A dict subclass or another mapping goes
    // through its own `get`, so an override there still counts.
    if (PyDict_CheckExact(mapping.ptr())) {
        // A null result means either a missing key or an error raised while hashing or comparing
        // the key, so the pending exception has to be tested to tell them apart. The pointer is
        // borrowed from the dict, hence the owned reference taken on return.
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!v && PyErr_Occurred())
            kit::raise_current();
        return v ? nb::borrow(v) : nb::object();
    }
    // On this path a stored None reads as absent.
    nb::object v = mapping.attr("get")(key, nb::none());
    return v.is_none() ? nb::object() : v;
}

/// `mapping[key]`, with the KeyError naming the key.
nb::object item(nb::handle mapping, nb::handle key) {
    // For ids that must have a record. A group id left in the index without its group raises here,
    // which stops `partners` and `measure_correlation`; `groups_for_entity` uses `lookup` instead
    // and skips such an id.
    return nb::steal(kit::check(PyObject_GetItem(mapping.ptr(), key.ptr())));
}

/// Visits each id of a set (or any iterable) of ids, over a snapshot: the visit may run Python
/// code that changes the set.
template <typename F>
void each(nb::handle ids, F &&visit) {
    for (nb::handle id : kit::items_of(ids))
        visit(id);
}

// `add_entity_to_group` and `remove_entity_from_group` change a group through the set returned
// here, so it has to be the record's own set and not a copy.
nb::object members(nb::handle group) { return entangled_group.get(group, ENTITY_IDS); }

/// Adds `group_id` to the entity's entry, creating the entry when it has none.
void index_add(nb::handle index, nb::handle entity, nb::handle group_id) {
    nb::object entry = lookup(index, entity);
    if (!entry.is_valid()) {
        entry = nb::set();
        // The new set is stored before it is filled; the index and `entry` share one object, so
        // the add below shows in both.
        kit::check(PyObject_SetItem(index.ptr(), entity.ptr(), entry.ptr()));
    }
    if (PySet_Check(entry.ptr()))
        kit::check(PySet_Add(entry.ptr(), group_id.ptr()));
    else
        entry.attr("add")(group_id);
}

/// Drops `group_id` from the entity's entry, and the entry once it is empty.
void index_discard(nb::handle index, nb::handle entity, nb::handle group_id) {
    nb::object entry = lookup(index, entity);
    if (!entry.is_valid())
        return;
    entry.attr("discard")(group_id);
    // An entity keeps an entry only while some group lists it, so entities that have left all
    // their groups do not pile up as empty sets in the index.
    if (nb::len(entry) == 0)
        kit::check(PyObject_DelItem(index.ptr(), entity.ptr()));
}

/// Every member of the entity's groups other than the entity, each once.
nb::object partners(nb::handle self, nb::handle entity) {
    nb::object entry = lookup(index_of(self), entity);
    nb::list out;
    if (!entry.is_valid())
        return out;
    nb::object groups = groups_of(self);
    // The type test has to come first, since PySet_GET_SIZE reads the object as a set without
    // checking. With a single group no union set is needed: for "a" in {a, b, c} the members are
    // copied straight to the list without "a".
    if (PyAnySet_Check(entry.ptr()) && PySet_GET_SIZE(entry.ptr()) == 1) {
        // One group: its members are distinct already.
        nb::object ids;
        each(entry, [&](nb::handle group_id) { ids = members(item(groups, group_id)); });
        each(ids, [&](nb::handle id) {
            // The pointer comparison settles the common case cheaply; an equal id held as a
            // different object is caught by the comparison after it.
            if (id.ptr() != entity.ptr() &&
                !kit::check(PyObject_RichCompareBool(id.ptr(), entity.ptr(), Py_EQ)))
                kit::check(PyList_Append(out.ptr(), id.ptr()));
        });
        return out;
    }
    // With several groups the set removes repeats: "a" in {a, b} and {a, b, c} gives the union {a,
    // b, c}, then b and c once "a" is discarded. The list follows the set's iteration order, which
    // callers cannot rely on.
    nb::object found = nb::steal(kit::check(PySet_New(nullptr)));
    each(entry, [&](nb::handle group_id) {
        nb::object ids = members(item(groups, group_id));
        found.attr("update")(ids);
    });
    kit::check(PySet_Discard(found.ptr(), entity.ptr()));
    return nb::steal(kit::check(PySequence_List(found.ptr())));
}

nb::object create_entangled_group(nb::handle self, kit::Str<"group_id"> group_id,
                                  kit::List<"entity_ids"> entity_ids,
                                  kit::Float<"correlation_strength", 0.85> strength) {
    const double s = strength.value;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // Exactly 0 and 1 are accepted.
    if (!(s >= 0.0 && s <= 1.0))
        kit::raise_value_error("Correlation strength must be between 0 and 1");
    // A new set, so repeated ids collapse and later changes to the caller's list do not reach the
    // group.
    nb::object ids = nb::steal(kit::check(PySet_New(entity_ids.object.ptr())));
    nb::object record = entangled_group.make({group_id.object, ids, nb::float_(s), nb::dict()});
    nb::object groups = groups_of(self), index = index_of(self);
    // A group stored under the same id goes: its members that the new group does not list
    // lose the id from their index entries.
    nb::object replaced = lookup(groups, group_id.object);
    kit::check(PyObject_SetItem(groups.ptr(), group_id.object.ptr(), record.ptr()));
    if (replaced.is_valid()) {
        // Copied to a list because `index_discard` hashes ids and may run Python code that changes
        // the old set. Replacing {a, b} by {b, c} takes the id from a's entry here, leaves b's
        // alone, and c gains it in the loop below.
        nb::list old_members =
            nb::steal<nb::list>(kit::check(PySequence_List(members(replaced).ptr())));
        for (nb::handle member : old_members)
            if (!kit::check(PySet_Contains(ids.ptr(), member.ptr())))
                index_discard(index, member, group_id.object);
    }
    for (nb::handle entity : kit::items_of(entity_ids.get()))  // hashing an id runs Python code
        index_add(index, entity, group_id.object);
    return record;
}

nb::object measure_correlation(nb::handle self, kit::Str<"entity_a"> a, kit::Str<"entity_b"> b) {
    nb::object index = index_of(self);
    nb::object first = lookup(index, a.object), second = lookup(index, b.object);
    // An entity with no index entry is in no group, so the answer is None and not 0.0.
    if (!first.is_valid() || !second.is_valid())
        return nb::none();
    // The common groups: the smaller entry's ids that the other entry holds.
    bool sets = PyAnySet_Check(first.ptr()) && PyAnySet_Check(second.ptr());
    // Swapping makes the loop walk the smaller set and probe the larger: with 2 and 500 groups, 2
    // membership tests are made. The order of the two entities does not affect the result.
    if (sets && PySet_GET_SIZE(first.ptr()) > PySet_GET_SIZE(second.ptr()))
        std::swap(first, second);
    nb::object common =
        sets ? nb::object() : nb::steal(kit::check(PyNumber_And(first.ptr(), second.ptr())));
    nb::object groups = groups_of(self);
    nb::object best;
    each(sets ? first : common, [&](nb::handle group_id) {
        if (sets && !kit::check(PySet_Contains(second.ptr(), group_id.ptr())))
            return;
        nb::object strength = entangled_group.get(item(groups, group_id), CORRELATION_STRENGTH);
        // `best` stays unset until a shared group is met, which keeps "no shared group" (None)
        // apart from "shared with strength 0" (0.0). Shared strengths of 0.3 and 0.85 give 0.85.
        if (!best.is_valid())
            best = nb::float_(0.0);
        if (PyFloat_CheckExact(strength.ptr()) && PyFloat_CheckExact(best.ptr())) {
            if (PyFloat_AS_DOUBLE(strength.ptr()) > PyFloat_AS_DOUBLE(best.ptr()))
                best = strength;
        } else if (kit::check(PyObject_RichCompareBool(strength.ptr(), best.ptr(), Py_GT))) {
            best = strength;
        }
    });
    if (!best.is_valid())
        return nb::none();
    // A strength that won the comparison without being an exact float, such as an int, is
    // converted so that callers get a float.
    return PyFloat_CheckExact(best.ptr()) ? best
                                          : nb::steal(kit::check(PyNumber_Float(best.ptr())));
}

void add_entity_to_group(nb::handle self, kit::Str<"group_id"> group_id,
                         kit::Str<"entity_id"> entity_id) {
    // The group is looked up before anything is written, so an unknown id raises with the index
    // untouched.
    nb::object group = lookup(groups_of(self), group_id.object);
    if (!group.is_valid())
        kit::raise_value_error("Group " + group_id.value() + " does not exist");
    nb::object ids = members(group);
    if (PySet_Check(ids.ptr()))
        kit::check(PySet_Add(ids.ptr(), entity_id.object.ptr()));
    else
        ids.attr("add")(entity_id.object);
    // Membership is held twice, in the group's set and in the index, and both must change
    // together. Adding a member again changes neither.
    index_add(index_of(self), entity_id.object, group_id.object);
}

void remove_entity_from_group(nb::handle self, kit::Str<"group_id"> group_id,
                              kit::Str<"entity_id"> entity_id) {
    nb::object groups = groups_of(self);
    nb::object group = lookup(groups, group_id.object);
    // Unlike adding, removing from an unknown group is not an error, and the index is still
    // cleared of the id below.
    if (group.is_valid()) {
        nb::object ids = members(group);
        ids.attr("discard")(entity_id.object);
        // When the last member leaves, the group goes as well, so its id can no longer be added to
        // without creating it again.
        if (nb::len(ids) == 0)
            kit::check(PyObject_DelItem(groups.ptr(), group_id.object.ptr()));
    }
    index_discard(index_of(self), entity_id.object, group_id.object);
}

nb::object groups_for_entity(nb::handle self, kit::Str<"entity_id"> entity_id) {
    nb::object groups = groups_of(self);
    nb::list out;
    nb::object entry = lookup(index_of(self), entity_id.object);
    if (entry.is_valid())
        each(entry, [&](nb::handle group_id) {
            nb::object group = lookup(groups, group_id);
            if (group.is_valid())
                out.append(group);
        });
    return out;
}

}  // namespace lumenor::entanglement_registry

using namespace lumenor::entanglement_registry;

LUMENOR_MODULE(m) {
    m.doc() = "The entanglement registry: EntangledGroup and EntanglementRegistry.";

    nb::handle float_t = kit::import_cached("builtins", "float");
    entangled_group =
        kit::RecordBuilder(m, "EntangledGroup")
            .doc("One group of entangled entity ids with its correlation strength (0 to 1).")
            .field("group_id", kit::Kind::string)
            .field("entity_ids", kit::Kind::set)
            .field("correlation_strength", kit::Kind::real, kit::Default::required, nb::handle(),
                   float_t)
            .field("metadata", kit::Kind::dict, kit::Default::new_dict)
            .finish();

    kit::ClassBuilder(m, "EntanglementRegistry")
        .doc("Entangled groups by id, and for every entity the ids of the groups that list it.")
        .def("__init__",
             [](nb::handle self) {
                 LUMENOR_SET(self, "groups", nb::dict());
                 // Both dicts start empty together, and each later write to one has to keep the
                 // other in step.
                 LUMENOR_SET(self, "entity_to_groups", nb::dict());
             })
        .def("create_entangled_group", &create_entangled_group, kit::plain,
             "Stores a group of the listed ids (each once) with its strength, replacing a group of "
             "that id.")
        .def(
            "update_entity",
            [](nb::handle self, kit::Str<"entity_id"> entity_id, kit::Any<"new_data">) {
                // `new_data` is accepted but not read; the result is the same as that of
                // `get_entangled_partners`.
                return partners(self, entity_id.object);
            },
            kit::plain,
            "The entangled partners that an update of the entity reaches; nothing is stored.")
        .def(
            "get_entangled_partners",
            [](nb::handle self, kit::Str<"entity_id"> entity_id) {
                return partners(self, entity_id.object);
            },
            kit::plain, "Every other member of the entity's groups, each once.")
        .def("measure_correlation", &measure_correlation, kit::plain,
             "The largest strength among the groups that both entities share, or None.")
        .def("add_entity_to_group", &add_entity_to_group, kit::plain,
             "Adds an entity to a stored group.")
        .def("remove_entity_from_group", &remove_entity_from_group, kit::plain,
             "Removes an entity from a group, deleting the group once it is empty.")
        .def(
            "get_group",
            [](nb::handle self, kit::Str<"group_id"> group_id) {
                nb::object group = lookup(groups_of(self), group_id.object);
                return group.is_valid() ? group : nb::none();
            },
            kit::plain, "The stored group record, or None.")
        .def("get_groups_for_entity", &groups_for_entity, kit::plain,
             "The stored groups that list the entity.")
        .finish();
}
