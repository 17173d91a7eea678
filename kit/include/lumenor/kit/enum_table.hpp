// Name/value tables behind the string-valued enumerations, checked at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lumenor::kit {

struct EnumEntry {
    std::string_view name;
    std::string_view value;
};

/// A table of enumeration members in declaration order. Aliases (a second name for a value
/// that appears earlier) are allowed; a repeated name is not.
template <std::size_t N>
struct EnumTable {
    std::array<EnumEntry, N> entries;

    static constexpr std::size_t size() { return N; }

    constexpr bool names_unique() const {
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = i + 1; j < N; ++j)
                if (entries[i].name == entries[j].name)
                    return false;
        return true;
    }

    constexpr bool values_unique() const {
        for (std::size_t i = 0; i < N; ++i)
            if (canonical(i) != i)
                return false;
        return true;
    }

    /// Index of the first entry that carries the same value as entry `i` (itself unless an alias).
    constexpr std::size_t canonical(std::size_t i) const {
        for (std::size_t j = 0; j < i; ++j)
            if (entries[j].value == entries[i].value)
                return j;
        return i;
    }

    constexpr std::optional<std::size_t> find_name(std::string_view name) const {
        for (std::size_t i = 0; i < N; ++i)
            if (entries[i].name == name)
                return i;
        return std::nullopt;
    }

    constexpr std::optional<std::size_t> find_value(std::string_view value) const {
        for (std::size_t i = 0; i < N; ++i)
            if (entries[i].value == value)
                return i;
        return std::nullopt;
    }
};

template <typename... E>
constexpr auto make_enum_table(E... entries) {
    return EnumTable<sizeof...(E)>{{entries...}};
}

}  // namespace lumenor::kit
