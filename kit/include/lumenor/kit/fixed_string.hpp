// Compile-time strings usable as template arguments (parameter names, defaults).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace lumenor::kit {

template <std::size_t N>
struct fixed_string {
    char data[N]{};

    constexpr fixed_string(const char (&text)[N]) { std::copy_n(text, N, data); }

    constexpr const char *c_str() const { return data; }
    constexpr std::string_view view() const { return {data, N - 1}; }
    constexpr std::size_t size() const { return N - 1; }

    template <std::size_t M>
    constexpr bool operator==(const fixed_string<M> &other) const {
        return view() == other.view();
    }
};

template <std::size_t N>
fixed_string(const char (&)[N]) -> fixed_string<N>;

namespace literals {
/// `"simulator"_fs` spells a string default in a parameter type: `Str<"target", "simulator"_fs>`.
template <fixed_string S>
constexpr auto operator""_fs() {
    return S;
}
}  // namespace literals

}  // namespace lumenor::kit
