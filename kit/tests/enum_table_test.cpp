// Tests of the compile-time enumeration tables and fixed strings.
#include <gtest/gtest.h>

#include "lumenor/kit/enum_table.hpp"
#include "lumenor/kit/fixed_string.hpp"

using namespace lumenor::kit;

namespace {

// `HADAMARD` repeats the value of `H`, which makes it an alias; the tests below refer to the
// entries by position, 0 to 3, so their order matters.
constexpr auto kinds = make_enum_table(EnumEntry{"H", "h"}, EnumEntry{"X", "x"},
                                       EnumEntry{"HADAMARD", "h"}, EnumEntry{"CNOT", "cnot"});
constexpr auto plain = make_enum_table(EnumEntry{"A", "a"}, EnumEntry{"B", "b"});
constexpr auto repeated_name = make_enum_table(EnumEntry{"A", "a"}, EnumEntry{"A", "b"});

// Checked while compiling, so a table function that stops being constexpr breaks the build.
static_assert(kinds.names_unique());
static_assert(!kinds.values_unique());
static_assert(plain.values_unique());
static_assert(!repeated_name.names_unique());

}  // namespace

TEST(EnumTable, AliasesResolveToTheFirstEntryOfTheirValue) {
    // Entry 2, `HADAMARD`, leads back to entry 0, the first with the value "h"; entries without an
    // earlier twin lead to themselves.
    EXPECT_EQ(kinds.canonical(2), 0u);
    EXPECT_EQ(kinds.canonical(1), 1u);
    EXPECT_EQ(kinds.canonical(3), 3u);
}

TEST(EnumTable, LooksUpByNameAndByValue) {
    EXPECT_EQ(kinds.find_name("CNOT"), 3u);
    EXPECT_EQ(kinds.find_name("HADAMARD"), 2u);
    EXPECT_EQ(kinds.find_value("h"), 0u);
    // Names and values are separate key spaces, and case counts.
    EXPECT_FALSE(kinds.find_name("h").has_value());
    EXPECT_FALSE(kinds.find_value("H").has_value());
    EXPECT_FALSE(kinds.find_value("").has_value());
}

template <fixed_string S>
constexpr std::string_view spelled() {
    // The view stays valid after the return because a class-type template argument has static
    // storage.
    return S.view();
}

TEST(FixedString, CarriesItsTextIntoTemplateArguments) {
    using namespace lumenor::kit::literals;
    EXPECT_EQ(spelled<"qubit">(), "qubit");
    EXPECT_EQ(spelled<"">().size(), 0u);
    constexpr auto target = "simulator"_fs;
    EXPECT_EQ(target.view(), "simulator");
    EXPECT_TRUE(fixed_string("ab") == fixed_string("ab"));
    EXPECT_FALSE(fixed_string("ab") == fixed_string("abc"));
}
