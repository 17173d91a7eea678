// Text that C++ writes where Python would: float repr, json.dumps, and the UTF-8 forms of str
// that carry lone surrogates. The interpreter's own functions are the reference.
#include "embedded_python.hpp"

#include "lumenor/kit/float_text.hpp"
#include "lumenor/kit/json_text.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace lumenor::testing;
namespace kit = lumenor::kit;

namespace {

// Starts from an empty string because append_float_repr adds to what its caller already holds; the
// result is then the number's text and nothing else.
std::string float_repr(double v) {
    std::string out;
    kit::append_float_repr(out, v);
    return out;
}

// The reference text comes from repr of a real Python float, so a test states only the value and
// the running interpreter supplies the expected digits.
std::string python_repr(double v) { return kit::repr(nb::float_(v)); }

// Adds nothing to PythonTest but a suite name, and with it a fresh `ns` and the check for a
// leftover Python error.
class FloatRepr : public PythonTest {};

// repr leaves fixed notation at 1e16 and below 1e-4, so the cases sit on both sides of each
// border: 9999999999999998.0 stays fixed while 1e16 reads 1e+16, and 0.0001 stays fixed while
// 0.0000999 reads 9.99e-05.
TEST_F(FloatRepr, MatchesReprAtTheLayoutBoundariesAndExtremes) {
    // -0.0 has to keep its sign, and 5e-324 and 2.2250738585072014e-308 are the smallest subnormal
    // and the smallest normal double. NaN can stand in the table because texts are compared, not
    // numbers.
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.1,
                            0.2 + 0.1,
                            1.0 / 3.0,
                            100.0,
                            123456789.0,
                            1e15,
                            9999999999999998.0,
                            1e16,
                            1.5e16,
                            123456789012345678.0,
                            1e22,
                            1e23,
                            0.001,
                            0.0001,
                            0.00012345,
                            0.0000999,
                            1e-5,
                            1.5e-7,
                            5e-324,
                            2.2250738585072014e-308,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::epsilon(),
                            -1.7976931348623157e308,
                            2.0 / 3.0 * 1e-300,
                            4.35,
                            0.5,
                            1e100,
                            12345.678,
                            std::nextafter(1.0, 2.0),
                            std::nextafter(1e16, 0.0),
                            9.5e-5,
                            999999999999999.9,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    // EXPECT lets the loop go on, so one run shows every value that differs. The hexfloat in the
    // message gives the exact value without relying on the decimal text under test.
    for (double v : cases)
        EXPECT_EQ(float_repr(v), python_repr(v)) << std::hexfloat << v;
}

// The seed is fixed and the standard defines the sequence of mt19937_64, so a failing value comes
// up again on the next run.
TEST_F(FloatRepr, MatchesReprOverRandomBitPatterns) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Even rounds use the raw 64 bits, which may also be a NaN, an infinity or a subnormal.
        // Odd rounds keep the fraction of a finite value, add 0.5 to land in [0.5, 1.5) and scale
        // by a power of two from -60 to 59.
        double v = std::bit_cast<double>(rng());
        // Every exponent comes up: also values of ordinary size, where fixed notation is used.
        if (i % 2)
            v = std::ldexp(std::fmod(std::abs(v), 1.0) + 0.5, (int) (rng() % 120) - 60);
        // ASSERT ends the test at the first mismatch; a broken layout rule would otherwise print
        // thousands of failures.
        ASSERT_EQ(float_repr(v), python_repr(v)) << std::hexfloat << v;
    }
}

// The overload for float is the one under test: 0.1f must read 0.1, although the same value
// widened to double reads 0.10000000149011612.
TEST_F(FloatRepr, WritesASingleFloatsOwnShortestDigits) {
    // The reference: numpy's shortest digits of the float32, laid out as repr lays out a float
    // (fixed point for decimal exponents -4 to 15).
    exec(R"(
import numpy
def single_repr(v):
    x = numpy.float32(v)
    sci = numpy.format_float_scientific(x, unique=True, trim='-', exp_digits=2)
    if -4 <= int(sci.split('e')[1]) < 16:
        fixed = numpy.format_float_positional(x, unique=True, trim='-')
        return fixed if '.' in fixed else fixed + '.0'
    return sci
)",
         ns);
    // 16777216.0f is a whole number that numpy prints without a point, so single_repr adds ".0".
    // 0.0001f has decimal exponent -4 and stays fixed; 1e16f has 16 and goes to the scientific
    // form. The table also holds the largest float, the smallest normal and the smallest
    // subnormal.
    const float cases[] = {0.1f,      1.0f / 3.0f,     16777216.0f, 3.4028235e38f,
                           1e-45f,    1.17549435e-38f, 0.0001f,     1e16f,
                           123456.7f, -2.5f,           0.0f};
    // `v` must stay a float here, since its type picks the overload.
    for (float v : cases) {
        std::string out;
        kit::append_float_repr(out, v);
        // Python gets the float as the repr of the equal double. Widening is exact and repr
        // round-trips, so numpy.float32 narrows it back to the same float.
        EXPECT_EQ(out,
                  nb::cast<std::string>(eval("single_repr(" + python_repr((double) v) + ")", ns)))
            << v;
    }
}

// ---------------------------------------------------------------------------------------------

class JsonText : public PythonTest, public ::testing::WithParamInterface<const char *> {
protected:
    // `ns` is a member and so already built when SetUp runs. Ratio and Count override __repr__
    // because json writes float and int subclasses with the base type's repr: "Ratio!" must not
    // turn up in the output.
    void SetUp() override {
        exec(R"(
import json, enum, collections
class Level(enum.IntEnum):
    HIGH = 3
class Ratio(float):
    def __repr__(self): return 'Ratio!'
class Count(int):
    def __repr__(self): return 'Count!'
class Name(str): pass
class Row(list): pass
class Table(dict): pass
)",
             ns);
    }

    // Errors are not caught here: the refusal tests wrap this call in raised_by to compare what
    // comes out.
    std::string ours(nb::handle value, int indent) {
        std::string out;
        kit::append_json(out, value, indent);
        return out;
    }
};

// The parameter is Python source. It is evaluated once for the C++ writer and once more inside the
// json.dumps call, so each side gets an equal but separate value.
TEST_P(JsonText, MatchesJsonDumps) {
    nb::object value = eval(GetParam(), ns);
    // Indent 0 is a case of its own: json still puts each item on a new line, only without leading
    // spaces.
    for (int indent : {2, 0, 4}) {
        std::string want = nb::cast<std::string>(eval(
            "json.dumps(" + std::string(GetParam()) + ", indent=" + std::to_string(indent) + ")",
            ns));
        EXPECT_EQ(ours(value, indent), want) << GetParam() << " indent=" << indent;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonText,
    ::testing::Values(
        "None", "True", "[False, True]", "0", "-7", "2**64 + 1", "-(2**200)", "0.1", "1e16", "-0.0",
        "1e-7", "float('nan')", "[float('inf'), -float('inf')]", "''", "'plain text'",
        "'quote \" backslash \\\\ slash /'", "'\\n\\r\\t\\b\\f\\x00\\x1f\\x7f'",
        "'caf\\u00e9 \\u2603'", "'\\U0001f600 astral'", "'\\ud800 lone'", "[]", "{}", "()", "[[]]",
        "[{}, []]", "{'a': [1, 2, {'b': None}], 'c': {'d': [[]]}}", "(1, (2, 3))",
        "{1: 'int key', 2.5: 'float key', True: 'bool', None: 'none', -0.0: 'neg zero'}",
        "{float('nan'): 1, float('inf'): 2}", "{2**70: 'big'}", "Level.HIGH",
        "[Ratio(0.5), Count(4)]", "{Count(9): Ratio(1.25)}", "Name('sub')", "Row([1, Row([2])])",
        "Table(a=Table(b=1))", "collections.OrderedDict([('z', 1), ('a', 2)])",
        "{Level.HIGH: 'enum key'}"));

// TEST_F on this parameterised fixture runs once, so the body must not call GetParam and has a
// list of its own.
TEST_F(JsonText, RefusesWhatJsonRefusesWithItsMessage) {
    for (const char *expr : {"{1, 2}", "[1, object()]", "{'k': b'bytes'}", "{(1, 2): 'tuple key'}",
                             "1j", "{'a': [complex(1, 2)]}"}) {
        SCOPED_TRACE(expr);
        nb::object value = eval(expr, ns);
        // The ASSERT that follows makes sure json really refused: were `want` empty, a writer that
        // accepts the value would match it.
        Raised want = raised_by_code(std::string("json.dumps(") + expr + ", indent=2)", ns);
        ASSERT_FALSE(want.type.empty());
        EXPECT_EQ(raised_by([&] { ours(value, 2); }), want);
    }
}

// `loop` holds itself directly, while `nest` comes back to itself through the dict under 'a', so
// the check has to follow nested containers and not just the parent.
TEST_F(JsonText, RefusesACircularReferenceAsJsonDoes) {
    exec("loop = []\nloop.append(loop)\nnest = {'a': {}}\nnest['a']['b'] = nest\n", ns);
    for (const char *name : {"loop", "nest"}) {
        Raised want = raised_by_code(std::string("json.dumps(") + name + ", indent=2)", ns);
        EXPECT_EQ(raised_by([&] { ours(ns[name], 2); }), want) << name;
    }
    // The same object twice, side by side, is no cycle.
    exec("shared = [1]\ntwice = [shared, shared]\n", ns);
    // A record of visited objects that is not undone on leaving a container would refuse the
    // second `shared`.
    EXPECT_EQ(ours(ns["twice"], 2), nb::cast<std::string>(eval("json.dumps(twice, indent=2)", ns)));
}

TEST_F(JsonText, ValuesThatChangeContainersWhileWrittenAreSafe) {
    // A list subclass whose iteration empties a dict: written after it, the dict is empty for
    // json too; written while the dict's own entries are written, json stops with an error of
    // its own, while the copy taken first is written whole (and nothing freed is read).
    exec(R"(
class Meddler(list):
    def __iter__(self):
        victim.clear()
        return super().__iter__()
victim = {'first': 1.5, 'second': 2.5}
holder = {'m': Meddler([1]), 'v': victim}
)",
         ns);
    EXPECT_EQ(ours(ns["holder"], 2),
              nb::cast<std::string>(eval("json.dumps(holder, indent=2)", ns)));
    // clear() looks `victim` up when it is called, so it now empties this new dict, the very one
    // being written.
    exec("victim = {'first': Meddler([1]), 'second': [2.5] * 3}\n", ns);
    // At indent 2 the items of a list one level down start with four spaces. Finding 'second' with
    // its first item shows that the entry was still written after 'first' had emptied the dict.
    std::string text = ours(ns["victim"], 2);
    EXPECT_NE(text.find("\"second\": [\n    2.5,"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------

class Utf8 : public PythonTest {};

TEST_F(Utf8, CarriesLoneSurrogatesBothWaysAsSurrogatepassDoes) {
    for (const char *expr :
         {"'plain'", "''", "'caf\\u00e9'", "'\\ud800'", "'a\\udcff\\U0001f600b'", "'\\x00nul'"}) {
        SCOPED_TRACE(expr);
        nb::object text = eval(expr, ns);
        std::string bytes = kit::utf8_text(text);
        // The expected string is built from pointer and size, since '\x00nul' starts with a NUL at
        // which a C string would end.
        nb::bytes want =
            nb::cast<nb::bytes>(eval(std::string(expr) + ".encode('utf-8', 'surrogatepass')", ns));
        EXPECT_EQ(bytes, std::string(want.c_str(), want.size()));
        EXPECT_TRUE(kit::from_utf8(bytes).equal(text));
    }
}

// Only the type of the surrogate error is compared, not its text. An accepted text is compared
// byte for byte: U+00E9 is c3 a9.
TEST_F(Utf8, StrictEncodingRefusesSurrogatesAsStrEncodeDoes) {
    nb::object text = eval("'x\\ud800y'", ns);
    Raised want = raised_by_code("'x\\ud800y'.encode()", ns);
    EXPECT_EQ(raised_by([&] { kit::utf8_strict(text); }).type, want.type);
    EXPECT_EQ(kit::utf8_strict(eval("'caf\\u00e9'", ns)), "caf\xc3\xa9");
    // A non-str is refused with TypeError and is not converted to "3".
    EXPECT_EQ(raised_by([&] { kit::utf8_strict(nb::int_(3)); }).type, "TypeError");
}

// The bytes ff and fe cannot occur in UTF-8. Each turns into four visible characters, so the five
// bytes come back as a str of eleven characters.
TEST_F(Utf8, BytesThatAreNoUtf8ComeBackAsBackslashEscapes) {
    std::string broken = "ok\xff\xfe!";
    nb::str s = kit::from_utf8(broken);
    EXPECT_TRUE(s.equal(eval("b'ok\\xff\\xfe!'.decode('utf-8', 'backslashreplace')", ns)));
}

// The surrogate is nested inside a list and a dict, so repr has to escape it at depth.
TEST_F(Utf8, FormatAndReprAgreeWithTheInterpreter) {
    nb::object value = eval("{'k': [1.5, None, '\\ud800']}", ns);
    EXPECT_EQ(kit::repr(value), kit::utf8_text(eval("repr({'k': [1.5, None, '\\ud800']})", ns)));
    EXPECT_EQ(kit::format("{:.2f} {:.1%} {!r}", 3.14159, 0.256, std::string("\xed\xa0\x80")),
              kit::utf8_text(eval("'{:.2f} {:.1%} {!r}'.format(3.14159, 0.256, '\\ud800')", ns)));
    exec("class Custom: pass\n", ns);
    EXPECT_EQ(kit::py_type_name(eval("Custom()", ns)), "Custom");
    EXPECT_EQ(kit::py_type_name(eval("None", ns)), "NoneType");
}

}  // namespace
