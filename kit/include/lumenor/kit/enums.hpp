// String-valued enumerations that are real `enum.Enum` classes, built from a constexpr table.
#pragma once

#include "lumenor/kit/enum_table.hpp"
#include "lumenor/kit/python.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace lumenor::kit {

/// The Python side of a C++ enumeration `E` whose enumerators 0..N-1 follow `Table`:
///
///     enum class BackendType { SIMULATOR, NOISY_SIMULATOR, QPU, MOCK };
///     inline constexpr auto backend_types = make_enum_table(EnumEntry{"SIMULATOR", "simulator"}, ...);
///     using PyBackendType = kit::StrEnum<BackendType, backend_types>;
///     PyBackendType::create(m, "BackendType");
///
/// Aliases in the table (a value repeated under another name) become Enum aliases: the alias
/// name looks up the first member with that value.
template <typename E, const auto &Table>
class StrEnum {
public:
    static constexpr std::size_t size = std::remove_cvref_t<decltype(Table)>::size();
    static_assert(Table.names_unique(), "an enumeration table repeats a member name");

    static nb::object create(nb::handle module, const char *name) {
        nb::list members;
        for (const auto &e : Table.entries)
            members.append(nb::make_tuple(nb::str(e.name.data(), e.name.size()),
                                          nb::str(e.value.data(), e.value.size())));
        nb::object cls = import_cached("enum", "Enum")(nb::str(name), members,
                                                       "module"_a = module.attr("__name__"),
                                                       "qualname"_a = nb::str(name));
        for (std::size_t i = 0; i < size; ++i) {
            const auto &e = Table.entries[i];
            members_[i] = nb::object(cls.attr(std::string(e.name).c_str())).release().ptr();
        }
        type_ = cls.release().ptr();
        nb::setattr(module, name, nb::handle(type_));
        return nb::borrow(type_);
    }

    /// Binds to an enumeration another module created from the same table (imported through
    /// the interpreter), so that this module can map its members too.
    static void attach(nb::handle cls) {
        for (std::size_t i = 0; i < size; ++i) {
            const auto &e = Table.entries[i];
            members_[i] = nb::object(cls.attr(std::string(e.name).c_str())).release().ptr();
        }
        type_ = nb::borrow(cls).release().ptr();
    }

    static nb::handle type() { return type_; }

    /// The member object of `e`.
    static nb::handle py(E e) { return members_[static_cast<std::size_t>(e)]; }

    /// The C++ value of a member object (its canonical entry for aliases); none for anything
    /// that is not a member of this enumeration.
    static std::optional<E> from_py(nb::handle obj) {
        for (std::size_t i = 0; i < size; ++i)
            if (members_[i] == obj.ptr())
                return static_cast<E>(Table.canonical(i));
        return std::nullopt;
    }

    static std::string_view value(E e) { return Table.entries[static_cast<std::size_t>(e)].value; }
    static std::string_view name(E e) { return Table.entries[static_cast<std::size_t>(e)].name; }

private:
    static inline PyObject *type_ = nullptr;
    static inline PyObject *members_[size] = {};
};

}  // namespace lumenor::kit
