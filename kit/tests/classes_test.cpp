// Classes and records made by the kit against the Python classes they stand for: a record
// against `dataclasses.dataclass(slots=True)` with the same fields, a class on abc.ABC against
// the same class statement; and the lookups that tell whether a method is still the class's own.
#include "embedded_python.hpp"

#include "lumenor/kit/interpreter.hpp"
#include "lumenor/kit/overrides.hpp"

#include <string>
#include <vector>

using namespace lumenor::testing;
namespace kit = lumenor::kit;

namespace {

// Puts a kit record, `Reading`, and a data class, `PyReading`, side by side in `ns` with the same
// field names, order and defaults, so that a test can run one expression on both and compare what
// comes back.
class Records : public PythonTest {
protected:
    void SetUp() override {
        nb::handle m = suite_module();
        // SetUp runs before each test, but the class is an attribute of the suite module and not
        // of this fixture. A test that finds it there takes it as it is, so a change to the fields
        // here must not rely on being applied anew for each test.
        if (!nb::hasattr(m, "Reading")) {
            kit::RecordBuilder(m, "Reading")
                .field("name", kit::Kind::string)
                .field("shots", kit::Kind::integer)
                .field("tags", kit::Kind::list, kit::Default::new_list)
                .field_default("weight", kit::Kind::real, nb::float_(1.0))
                .finish();
        }
        ns["Reading"] = m.attr("Reading");
        // The two `__qualname__` lines are needed for the message comparisons: the interpreter
        // puts a function's qualified name into its argument errors, so without them the data
        // class would say `PyReading.__init__()` where the record says `Reading.__init__()`.
        exec(R"(
import dataclasses, pickle, copy
@dataclasses.dataclass(slots=True)
class PyReading:
    name: str
    shots: int
    tags: list = dataclasses.field(default_factory=list)
    weight: float = 1.0
PyReading.__qualname__ = 'Reading'
PyReading.__init__.__qualname__ = 'Reading.__init__'
)",
             ns);
    }
};

TEST_F(Records, WrongConstructionsReadAsTheDataClasssDo) {
    // In order: both required fields missing, one missing, the same with the other given by
    // keyword, an unknown keyword, a field given twice, and `name` missing although a later field
    // is present.
    for (const char *args :
         {"()", "('a')", "(name='a')", "('a', 1, x=2)", "('a', 1, name='b')", "(shots=1)"}) {
        Raised ours = raised_by_code(std::string("Reading") + args, ns);
        Raised theirs = raised_by_code(std::string("PyReading") + args, ns);
        // If the data class accepted the call and the record did too, both outcomes would be empty
        // and compare equal, so the reference must be seen to fail first.
        EXPECT_FALSE(theirs.type.empty()) << args;
        EXPECT_EQ(ours, theirs) << args;
    }
}

// Too many positional arguments: "takes from 3 to 5 positional arguments", counted after the
// keywords, as a data class's __init__ has it.
TEST_F(Records, TooManyPositionalArgumentsReadAsTheDataClasssDo) {
    // `self` is counted too: the five values make six given, where `self`, `name` and `shots` are
    // required and `tags` and `weight` optional. The second call is refused for `name` being given
    // twice and the third for the unknown `z`, before the count is looked at.
    for (const char *call : {"Reading('a', 1, [], 2.0, 5)", "Reading('a', 1, [], 2.0, 5, name='b')",
                             "Reading('a', 1, [], 2.0, 5, z=1)"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(raised_by_code(call, ns), raised_by_code(std::string("Py") + call, ns));
    }
}

TEST_F(Records, BehaveAsTheDataClassWithTheSameFields) {
    // A data class stores what it is given without converting it, so `p` gets 3, the value that
    // 3.9 must become in `r`; with 3.9 in both, the comparisons of `r` and `p` below would fail.
    exec("r = Reading('a', 3.9)\np = PyReading('a', 3)\n", ns);
    // The standard conversions: an int field takes a real number truncated, a float field an int.
    EXPECT_EQ(kit::repr(eval("(r.name, r.shots, r.tags, r.weight)", ns)), "('a', 3, [], 1.0)");
    // Each expression is a Python condition that must hold. Two are easy to misread: a record
    // never equals a data class instance with the same values, because equality asks for the same
    // class, and two records built without `tags` must hold two separate lists, or appending to
    // one would change the other.
    for (const char *expr :
         {"dataclasses.astuple(r) == dataclasses.astuple(p)",
          "[f.name for f in dataclasses.fields(r)] == [f.name for f in dataclasses.fields(p)]",
          "[f.type for f in dataclasses.fields(r)] == [f.type for f in dataclasses.fields(p)]",
          "repr(r).replace('Reading', 'X') == repr(p).replace('Reading', 'X')",
          "Reading('a', 1) == Reading('a', 1) and Reading('a', 1) != Reading('a', 2)",
          "(Reading('a', 1) == PyReading('a', 1)) is False",
          "Reading('a', 1).tags is not Reading('a', 1).tags",
          "dataclasses.replace(r, shots=7).shots == 7 and r.shots == 3",
          "pickle.loads(pickle.dumps(r)) == r", "copy.deepcopy(r) == r",
          "not hasattr(r, '__dict__') and Reading.__slots__ == PyReading.__slots__",
          "str(__import__('inspect').signature(Reading)).replace('typing.', '') =="
          " str(__import__('inspect').signature(PyReading))"}) {
        EXPECT_TRUE(nb::cast<bool>(eval(expr, ns))) << expr;
    }
    // A wrong value: the standard TypeError, and nothing of the instance changes.
    EXPECT_EQ(raised_by_code("Reading(5, 1)", ns),
              (Raised{"TypeError", "Argument 'name' has incorrect type (expected str, got int)"}));
    // A tuple is no list, so `tags=()` is refused, but 'b' and 2 are good values for the fields
    // before it. Storing each field as soon as it is converted would leave `r` half changed; the
    // check below shows that it still holds 'a' and 3.
    EXPECT_EQ(raised_by_code("r.__init__('b', 2, tags=())", ns).type, "TypeError");
    EXPECT_EQ(kit::repr(eval("(r.name, r.shots, r.tags)", ns)), "('a', 3, [])");
}

// ---------------------------------------------------------------------------------------------

class Classes : public PythonTest {};

TEST_F(Classes, AnAbstractOperationIsRefusedAsAnAbstractmethodIs) {
    // The kit class gets the real `abc.ABC` as its base, and `kit::abstract` marks `run` alone, so
    // `name` stays an ordinary method that subclasses inherit.
    kit::ClassBuilder(suite_module(), "Backend", nb::make_tuple(kit::import_cached("abc", "ABC")))
        .def(
            "run", [](nb::handle) { return 0; }, kit::abstract)
        .def("name", [](nb::handle) { return std::string("base"); })
        .finish();
    ns["Backend"] = suite_module().attr("Backend");
    // `PyBackend` is renamed because the refusal to instantiate names the class. `Done` derives
    // from the kit class, not from `PyBackend`: overriding `run` in Python must be enough to make
    // it instantiable, with `name` still answered by the C++ body.
    exec(R"(
import abc, inspect
class PyBackend(abc.ABC):
    @abc.abstractmethod
    def run(self): return 0
    def name(self): return 'base'
PyBackend.__qualname__ = PyBackend.__name__ = 'Backend'
class Done(Backend):
    def run(self): return 5
)",
         ns);
    EXPECT_EQ(raised_by_code("Backend()", ns), raised_by_code("PyBackend()", ns));
    EXPECT_TRUE(nb::cast<bool>(eval("Done().run() == 5 and Done().name() == 'base'", ns)));
    EXPECT_TRUE(
        nb::cast<bool>(eval("Backend.__abstractmethods__ == PyBackend.__abstractmethods__", ns)));
}

TEST_F(Classes, ACoroutineOperationIsACoroutineFunctionForAsyncioAndInspect) {
    // Nothing here calls `co`; the test is about how the function is marked, not about awaiting
    // its result.
    ns["co"] = kit::function<false>(
        "co", "co", "probe", []() { return kit::completed(nb::int_(4)); }, kit::coroutine);
    exec("import asyncio, inspect\n", ns);
    EXPECT_TRUE(nb::cast<bool>(eval("asyncio.iscoroutinefunction(co)", ns)));
    // inspect can be told so from 3.12 on (inspect.markcoroutinefunction).
    EXPECT_TRUE(nb::cast<bool>(eval(
        "inspect.iscoroutinefunction(co) or not hasattr(inspect, 'markcoroutinefunction')", ns)));
    // The counter-check: an ordinary builtin must not be taken for a coroutine function, or the
    // checks above would prove nothing.
    EXPECT_FALSE(nb::cast<bool>(eval("inspect.iscoroutinefunction(print)", ns)));
}

// ---------------------------------------------------------------------------------------------

class Lookups : public PythonTest {
protected:
    void SetUp() override {
        // `D` has the method resolution order D, B, C, A, so `D.f` is the one from `C`, though `B`
        // comes first and inherits from `A`. `reference` reads the class namespaces directly, so
        // it returns the stored object unbound and does not see metaclass attributes; None stands
        // for "not found".
        exec(R"(
import collections, inspect
class A:
    def f(self): return 'A'
    x = 1
class B(A): pass
class C(A):
    def f(self): return 'C'
class D(B, C): pass
class Meta(type):
    only_on_meta = 1
class E(metaclass=Meta): pass
def reference(cls, name):
    for k in cls.__mro__:
        if name in vars(k):
            return vars(k)[name]
    return None
)",
             ns);
    }
};

TEST_F(Lookups, TypeLookupFindsWhatTheMroFindsAndNoMetaclassAttribute) {
    // `only_on_meta` is the case where plain attribute access would mislead: `E.only_on_meta`
    // gives 1 through `Meta`, yet no class in the order of `E` holds it. The builtin types cover
    // attributes defined in C, both own and inherited.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"D", "f"},
        {"B", "f"},
        {"D", "x"},
        {"D", "missing"},
        {"E", "only_on_meta"},
        {"int", "__add__"},
        {"bool", "__and__"},
        {"collections.OrderedDict", "move_to_end"},
        {"collections.OrderedDict", "keys"},
        {"type", "__call__"},
        {"object", "__init__"}};
    for (auto [cls, attr] : cases) {
        SCOPED_TRACE(std::string(cls) + "." + attr);
        nb::object type = eval(cls, ns);
        nb::object name = nb::steal(PyUnicode_InternFromString(attr));
        nb::object want = eval(std::string("reference(") + cls + ", '" + attr + "')", ns);
        // Both lookups must agree with the reference, and by identity: an equal but different
        // object, such as a freshly bound method, would not do. A miss is an invalid handle, not
        // None.
        for (nb::object got :
             {kit::type_lookup(type, name.ptr()), kit::type_lookup_by_mro(type, name.ptr())}) {
            if (want.is_none()) {
                EXPECT_FALSE(got.is_valid());
            } else {
                EXPECT_TRUE(got.is_valid() && got.is(want));
            }
        }
        // A miss must also leave no Python error pending, since it would surface later in some
        // unrelated call.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    // The namespace of a static builtin type, which 3.12 keeps per interpreter.
    EXPECT_TRUE(kit::class_dict(eval("int", ns)).equal(eval("dict(vars(int))", ns)));
}

TEST_F(Lookups, OwnMethodTurnsFalseForEveryWayOfReplacingIt) {
    nb::handle a = ns["A"];
    // Built while `A.f` is still the original, which is the method the answers below are measured
    // against. Built after the reassignment further down, it would take the replacement for the
    // class's own.
    kit::OwnMethod own(a, "f");
    exec("a = A()\nb = B()\nc = C()\nshadowed = A()\nshadowed.f = lambda: 'mine'\n", ns);
    EXPECT_TRUE(own.is_own(ns["a"]));
    EXPECT_TRUE(own.is_own(ns["b"]));          // a subclass that keeps it
    EXPECT_FALSE(own.is_own(ns["c"]));         // a subclass that overrides it
    EXPECT_FALSE(own.is_own(ns["shadowed"]));  // an instance attribute of that name
    // The function is kept in `original` so that the same object can be put back; an equal new
    // definition would not count as the held one.
    exec("original = A.f\nA.f = lambda self: 'replaced'\n", ns);
    EXPECT_FALSE(own.is_own(ns["a"]));  // replaced on the class
    exec("A.f = original\n", ns);
    EXPECT_TRUE(own.is_own(ns["a"]));  // put back: the held object again
    EXPECT_EQ(raised_by([&] { kit::OwnMethod(a, "absent"); }),
              (Raised{"RuntimeError", "the class has no method absent"}));
    // An object without a __dict__ holds no instance attribute.
    EXPECT_FALSE(kit::has_instance_attribute(eval("1", ns), own.name()));
}

TEST_F(Lookups, WeakTargetIsTheObjectWhileItLives) {
    exec("import weakref\nobj = A()\nref = weakref.ref(obj)\n", ns);
    nb::object ref = ns["ref"];
    EXPECT_TRUE(kit::weak_target(ref).is(ns["obj"]));
    // This drops the last strong reference, and CPython then frees the object at once. Holding the
    // target in a local nb::object above would keep it alive and make the next check fail.
    exec("del obj\n", ns);
    EXPECT_FALSE(kit::weak_target(ref).is_valid());
}

}  // namespace
