// Kit functions called as Python calls them: every call, right or wrong, must do what a Python
// `def` with the same parameters does (the same values bound, the same TypeError text), and the
// function must describe its parameters as inspect describes the `def`'s.
#include "embedded_python.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace lumenor::testing;
namespace kit = lumenor::kit;
using namespace lumenor::kit::literals;

namespace {

/// A kit function and the Python `def` it must behave as, both put in `ns` under one name (the
/// Python one with a "py_" prefix): each returns the values its parameters were bound to.
struct Pair {
    const char *name;
    const char *python;  ///< the def, whose name is "py_" + name in `ns` but `name` in messages
};

void define_kit_functions(nb::handle ns) {
    auto put = [&](const char *name, nb::object fn) { ns[name] = fn; };
    put("varying", kit::function<false>(
                       "varying", "varying", "probe",
                       [](kit::Any<"a"> a, kit::Any<"b", 1> b, nb::args args, nb::kwargs kwargs) {
                           return nb::make_tuple(a.object, b.object, args, kwargs);
                       }));
    put("two", kit::function<false>("two", "two", "probe", [](kit::Any<"a"> a, kit::Any<"b", 2> b) {
            return nb::make_tuple(a.object, b.object);
        }));
    put("three", kit::function<false>("three", "three", "probe",
                                      [](kit::Any<"a"> a, kit::Any<"b"> b, kit::Any<"c"> c) {
                                          return nb::make_tuple(a.object, b.object, c.object);
                                      }));
    put("none", kit::function<false>("none", "none", "probe", []() { return nb::make_tuple(); }));
    put("one", kit::function<false>("one", "one", "probe",
                                    [](kit::Any<"a"> a) { return nb::make_tuple(a.object); }));
    put("star", kit::function<false>("star", "star", "probe", [](kit::Any<"a"> a, nb::args args) {
            return nb::make_tuple(a.object, args);
        }));
    put("keywords", kit::function<false>("keywords", "keywords", "probe",
                                         [](kit::Any<"a", 0> a, nb::kwargs kwargs) {
                                             return nb::make_tuple(a.object, kwargs);
                                         }));
    put("defaults", kit::function<false>("defaults", "defaults", "probe",
                                         [](kit::Any<"a", 1> a, kit::Any<"b", 2> b) {
                                             return nb::make_tuple(a.object, b.object);
                                         }));
}

const char *python_defs = R"(
def py_varying(a, b=1, *args, **kwargs): return (a, b, args, kwargs)
py_varying.__qualname__ = 'varying'
def py_two(a, b=2): return (a, b)
py_two.__qualname__ = 'two'
def py_three(a, b, c): return (a, b, c)
py_three.__qualname__ = 'three'
def py_none(): return ()
py_none.__qualname__ = 'none'
def py_one(a): return (a,)
py_one.__qualname__ = 'one'
def py_star(a, *args): return (a, args)
py_star.__qualname__ = 'star'
def py_keywords(a=0, **kwargs): return (a, kwargs)
py_keywords.__qualname__ = 'keywords'
def py_defaults(a=1, b=2): return (a, b)
py_defaults.__qualname__ = 'defaults'
)";

struct CallCase {
    const char *call;  ///< "name(arguments)"
};

void PrintTo(const CallCase &c, std::ostream *os) { *os << c.call; }

class KitCall : public PythonTest, public ::testing::WithParamInterface<CallCase> {
protected:
    void SetUp() override {
        define_kit_functions(ns);
        exec(python_defs, ns);
    }

    /// The call's result or error, as the kit function gives it and as the def gives it.
    std::pair<std::string, std::string> both(const std::string &call) {
        auto outcome = [&](const std::string &expr) {
            std::string text;
            Raised r = raised_by([&] { text = kit::repr(eval(expr, ns)); });
            return r.type.empty() ? "returned " + text : r.type + ": " + r.message;
        };
        return {outcome(call), outcome("py_" + call)};
    }
};

TEST_P(KitCall, BindsAndRefusesAsADefWithTheSameParameters) {
    auto [kit_outcome, def_outcome] = both(GetParam().call);
    EXPECT_EQ(kit_outcome, def_outcome) << GetParam().call;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KitCall,
    ::testing::Values(
        // Bound values: positional, keyword, defaults, the rest into *args and **kwargs.
        CallCase{"varying(1)"}, CallCase{"varying(1, 2, 3, 4)"}, CallCase{"varying(b=5, a=4)"},
        CallCase{"varying(1, x=2, y=3)"}, CallCase{"varying(*range(5), **{'k': 1})"},
        CallCase{"two(1)"}, CallCase{"two(1, b=None)"}, CallCase{"star(1)"},
        CallCase{"star(1, 2, 3)"}, CallCase{"keywords()"}, CallCase{"keywords(a=3, z=4)"},
        CallCase{"defaults(b=9)"}, CallCase{"three(*'xyz')"}, CallCase{"none()"},
        // A keyword name made at run time (not the interned parameter name) still matches.
        CallCase{"two(1, **{''.join(['b']): 7})"},
        // Missing arguments: one, two ("and"), three (the Oxford comma), keyword-given ones skipped.
        CallCase{"one()"}, CallCase{"three()"}, CallCase{"three(1)"}, CallCase{"three(b=1)"},
        CallCase{"three(1, c=2)"}, CallCase{"varying()"}, CallCase{"varying(b=1)"},
        // Unexpected and repeated keywords.
        CallCase{"two(1, c=3)"}, CallCase{"two(1, a=2)"}, CallCase{"none(x=1)"},
        CallCase{"star(1, a=2)"}, CallCase{"star(1, 2, q=2)"},
        // Too many positional arguments without defaults (singular and plural texts).
        CallCase{"none(1)"}, CallCase{"none(1, 2)"}, CallCase{"one(1, 2)"},
        CallCase{"three(1, 2, 3, 4)"}));

// Too many positional arguments for a def with defaults: the interpreter words it as a range
// ("takes from 1 to 2 positional arguments"), and checks keywords before it counts them.
INSTANTIATE_TEST_SUITE_P(CallsWithDefaults, KitCall,
                         ::testing::Values(CallCase{"two(1, 2, 3)"}, CallCase{"defaults(1, 2, 3)"},
                                           CallCase{"keywords(1, 2)"},
                                           CallCase{"two(1, 2, 3, b=4)"},
                                           CallCase{"two(1, 2, 3, z=4)"}));

// ---------------------------------------------------------------------------------------------
// Methods: messages count `self`, name the qualified name, and bind as a def in a class does.

class KitMethod : public PythonTest {
protected:
    void SetUp() override {
        kit::ClassBuilder(lumenor::testing::suite_module(), "Gadget")
            .def("turn",
                 [](nb::handle self, kit::Any<"q"> q) { return nb::make_tuple(self, q.object); })
            .def("spin", [](nb::handle, kit::Int<"n", 3> n) { return n.object; })
            .finish();
        ns["Gadget"] = lumenor::testing::suite_module().attr("Gadget");
        exec(R"(
class PyGadget:
    def turn(self, q): return (self, q)
    def spin(self, n=3): return n
PyGadget.__qualname__ = 'Gadget'
PyGadget.turn.__qualname__ = 'Gadget.turn'
PyGadget.spin.__qualname__ = 'Gadget.spin'
g, pg = Gadget(), PyGadget()
)",
             ns);
    }

    Raised kit_raises(const std::string &call) { return raised_by_code("g." + call, ns); }
    Raised def_raises(const std::string &call) { return raised_by_code("pg." + call, ns); }
};

TEST_F(KitMethod, WrongCallsThroughAnInstanceReadAsTheDefsDo) {
    for (const char *call : {"turn()", "turn(1, 2)", "turn(1, q=2)", "turn(r=1)", "spin(n=1, m=2)",
                             "spin(1, 2)", "spin(1, 2, n=3)"}) {
        SCOPED_TRACE(call);
        Raised k = kit_raises(call), d = def_raises(call);
        EXPECT_FALSE(d.type.empty());
        EXPECT_EQ(k, d);
    }
}

TEST_F(KitMethod, BindsToTheInstanceAndThroughTheClass) {
    EXPECT_TRUE(nb::cast<bool>(eval("g.turn(5) == (g, 5)", ns)));
    EXPECT_TRUE(nb::cast<bool>(eval("Gadget.turn(g, q=5) == (g, 5)", ns)));
    EXPECT_TRUE(nb::cast<bool>(
        eval("g.turn.__self__ is g and g.turn.__func__ is Gadget.__dict__['turn']", ns)));
    EXPECT_EQ(nb::cast<int64_t>(eval("g.spin()", ns)), 3);
    // An integer argument takes any real number, truncated as int() truncates it.
    EXPECT_EQ(nb::cast<int64_t>(eval("g.spin(-2.9)", ns)), -2);
}

// ---------------------------------------------------------------------------------------------
// What the function tells about its parameters.

TEST_F(KitCall, TextSignatureReadsAsInspectShowsTheDef) {
    auto signature_of = [&](nb::object fn) {
        return nb::cast<std::string>(fn.attr("__text_signature__"));
    };
    ns["shown"] = kit::function<false>(
        "shown", "shown", "probe",
        [](kit::Int<"n">, kit::Float<"x", 0.25>, kit::Str<"s", "a'b"_fs>, kit::Bool<"flag", false>,
           kit::Dict<"options", kit::none>, nb::args, nb::kwargs) { return nb::none(); });
    exec("def py_shown(n, x=0.25, s=\"a'b\", flag=False, options=None, *args, **kwargs): pass\n"
         "import inspect\n",
         ns);
    for (const char *name :
         {"varying", "two", "three", "none", "star", "keywords", "defaults", "shown"}) {
        SCOPED_TRACE(name);
        std::string expected =
            nb::cast<std::string>(eval(std::string("str(inspect.signature(py_") + name + "))", ns));
        EXPECT_EQ(signature_of(ns[name]), expected);
        // inspect itself reads the kit function's text to the same signature.
        EXPECT_EQ(
            nb::cast<std::string>(eval(std::string("str(inspect.signature(") + name + "))", ns)),
            expected);
    }
}

TEST_F(KitCall, SignatureShowsTheStandInTextOfADefaultMadePerCall) {
    nb::object fn = kit::function<false>(
        "pick", "pick", "probe",
        [](kit::Any<"order", kit::none_shown_as<"['Z', 'ZZ']">> o) { return o.object; });
    EXPECT_EQ(nb::cast<std::string>(fn.attr("__text_signature__")), "(order=['Z', 'ZZ'])");
    ns["pick"] = fn;
    EXPECT_TRUE(nb::cast<bool>(eval("pick() is None", ns)));
}

TEST_F(KitMethod, MethodSignatureNamesSelfAsTheInterpreterDoes) {
    // `$self` marks a bound first parameter; inspect drops it for the bound method.
    EXPECT_EQ(nb::cast<std::string>(eval("Gadget.__dict__['spin'].__text_signature__", ns)),
              "($self, n=3)");
    exec("import inspect", ns);
    EXPECT_EQ(nb::cast<std::string>(eval("str(inspect.signature(g.spin))", ns)),
              nb::cast<std::string>(eval("str(inspect.signature(pg.spin))", ns)));
}

TEST_F(KitCall, AnnotationsEvaluateToTypesThatTakeWhatTheFunctionTakes) {
    ns["typed"] = kit::function<false>(
        "typed", "typed", "probe",
        [](kit::Int<"n"> n, kit::Float<"x", kit::none> x, kit::Any<"anything">) {
            return n.value() + (x.is_none() ? 0.0 : x.value);
        });
    exec("import typing\n"
         "hints = typing.get_type_hints(typed)\n",
         ns);
    EXPECT_TRUE(nb::cast<bool>(eval("hints['n'] is int and hints['return'] is float", ns)));
    EXPECT_TRUE(
        nb::cast<bool>(eval("isinstance(None, hints['x']) and isinstance(1.5, hints['x'])", ns)));
    EXPECT_FALSE(nb::cast<bool>(eval("'anything' in hints", ns)));
}

// ---------------------------------------------------------------------------------------------
// Integer arguments against int(): the same value, or the same error.

class IntegerArgument : public PythonTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(IntegerArgument, ConvertsAsIntOfTheNumberDoes) {
    ns["take"] =
        kit::function<false>("take", "take", "probe", [](kit::Int<"n"> n) { return n.object; });
    exec("import fractions, decimal, numpy\n", ns);
    const std::string expr = GetParam();
    std::string got, want;
    Raised kit_error = raised_by([&] { got = kit::repr(eval("take(" + expr + ")", ns)); });
    Raised int_error = raised_by([&] { want = kit::repr(eval("int(" + expr + ")", ns)); });
    EXPECT_EQ(kit_error, int_error) << expr;
    EXPECT_EQ(got, want) << expr;
    if (int_error.type.empty()) {
        EXPECT_TRUE(nb::cast<bool>(eval("type(take(" + expr + ")) is int", ns))) << expr;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, IntegerArgument,
                         ::testing::Values("7", "True", "False", "-2.9", "2.9", "1e300", "-0.0",
                                           "2**100", "fractions.Fraction(-7, 2)",
                                           "decimal.Decimal('12.75')", "numpy.int8(-5)",
                                           "numpy.float32(3.75)", "numpy.uint64(2**64 - 1)",
                                           "float('nan')", "float('inf')", "float('-inf')"));

TEST_F(IntegerArgument, RefusesWhatIsNoRealNumberNamingTheArgument) {
    ns["take"] = kit::function<false>("take", "take", "probe",
                                      [](kit::Int<"n_qubits"> n) { return n.object; });
    exec("class Text(str): pass\n", ns);
    for (auto [expr, type] :
         std::vector<std::pair<const char *, const char *>>{{"'3'", "str"},
                                                            {"None", "NoneType"},
                                                            {"1j", "complex"},
                                                            {"[1]", "list"},
                                                            {"Text('4')", "Text"}}) {
        EXPECT_EQ(
            raised_by_code("take(" + std::string(expr) + ")", ns),
            (Raised{"TypeError", "Argument 'n_qubits' has incorrect type (expected int, got " +
                                     std::string(type) + ")"}));
    }
}

TEST_F(IntegerArgument, ClampedReadsSaturateWhereSlicingWould) {
    ns["bound"] = kit::function<false>("bound", "bound", "probe",
                                       [](kit::Int<"n"> n) { return n.clamped(); });
    ns["exact"] =
        kit::function<false>("exact", "exact", "probe", [](kit::Int<"n"> n) { return n.value(); });
    for (const char *expr :
         {"0", "-1", "2**63 - 1", "2**63", "2**200", "-2**63", "-2**63 - 1", "-2**90"}) {
        SCOPED_TRACE(expr);
        // The reference: the value limited to the int64 range, by Python's own arithmetic.
        EXPECT_TRUE(nb::cast<bool>(eval(
            "bound(" + std::string(expr) + ") == max(-2**63, min(2**63 - 1, " + expr + "))", ns)));
        bool fits = nb::cast<bool>(eval("-2**63 <= " + std::string(expr) + " < 2**63", ns));
        Raised r = raised_by_code("assert exact(" + std::string(expr) + ") == " + expr, ns);
        EXPECT_EQ(r.type, fits ? "" : "OverflowError");
    }
}

TEST_F(IntegerArgument, AtLeastOneRefusesSmallerValuesWithTheValueShown) {
    auto at_least_one = [&](const char *expr) {
        return raised_by([&] { kit::convert::at_least_one(eval(expr, ns), "shots"); });
    };
    EXPECT_EQ(at_least_one("1"), Raised{});
    EXPECT_EQ(at_least_one("2**80"), Raised{});
    EXPECT_EQ(at_least_one("0"), (Raised{"ValueError", "shots must be at least 1, got 0"}));
    EXPECT_EQ(at_least_one("-2**70"),
              (Raised{"ValueError", "shots must be at least 1, got -1180591620717411303424"}));
    // A fraction below one truncates to 0 first, as int() does.
    EXPECT_EQ(at_least_one("0.99"), (Raised{"ValueError", "shots must be at least 1, got 0"}));
}

}  // namespace
