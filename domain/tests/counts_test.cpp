// Counts of measurement rows: the simulators' sorted counts and probabilities, the IonQ
// backends' first-seen tallies, and counts by key equality, each against collections.Counter
// over the same rows.
#include "embedded_python.hpp"

#include "lumenor/domain/circuit_read.hpp"
#include "lumenor/domain/counts.hpp"
#include "lumenor/domain/tally.hpp"

#include <string>

using namespace lumenor::testing;
namespace kit = lumenor::kit;
namespace domain = lumenor::domain;

namespace {

// Each test sets up the Python side anew: a generator with a fixed seed, and reference functions
// that count rows with collections.Counter. A row's key is the join of str(int(v)) over its
// values, so True and 1.0 both become "1" and a float matrix gives the same keys as an integer
// one. The C++ results must match these references in keys, counts and order.
class Counts : public PythonTest {
protected:
    void SetUp() override {
        exec(R"(
import numpy, collections
rng = numpy.random.default_rng(7)
def key(row):
    return ''.join(str(int(v)) for v in row)
def counted(rows):
    return collections.Counter(key(r) for r in rows)
def sorted_reference(rows, shots):
    c = counted(rows)
    keys = sorted(c)
    return {k: c[k] for k in keys}, {k: c[k] / shots for k in keys}
)",
             ns);
    }
};

// sorted_reference sorts the keys as text and divides each count by shots. Results are compared as
// lists of items, because two dicts with the same items in another order would still be equal.
TEST_F(Counts, SampleMatricesCountAsCounterDoesWithKeysSorted) {
    const char *samples[] = {
        "rng.integers(0, 2, size=(500, 3))",
        "rng.integers(0, 2, size=(300, 5)).astype(numpy.int8)",
        "rng.integers(0, 2, size=(300, 5)).astype(numpy.uint16)",
        "rng.integers(0, 2, size=(64, 2)).astype(bool)",
        "rng.integers(0, 2, size=(200, 64)).astype(numpy.uint8)",   // the widest packed rows
        "rng.integers(0, 2, size=(50, 70))",                        // wider: through numpy
        "numpy.asfortranarray(rng.integers(0, 2, size=(100, 4)))",  // column-major
        "rng.integers(0, 2, size=(200, 8))[::3, ::2]",              // strided view
        "rng.integers(0, 3, size=(100, 2))",                        // an entry 2: written as it is
        "numpy.zeros((0, 3), dtype=numpy.int64)",
        "[[0, 1], [1, 1], [0, 1]]",  // not an array
        "rng.integers(0, 2, size=(40, 3)).astype(numpy.float64)",
    };
    for (const char *expr : samples) {
        SCOPED_TRACE(expr);
        // The matrix of zero rows gets shots = 1, so count_samples never receives a shot count of
        // zero here; both results are then expected to be empty.
        exec(std::string("rows = ") + expr + "\nshots = max(len(rows), 1)\n", ns);
        domain::Counts got = domain::count_samples(ns["rows"], ns["shots"]);
        ns["got_counts"] = got.counts;
        ns["got_probabilities"] = got.probabilities;
        exec("want_counts, want_probabilities = sorted_reference(rows, shots)\n", ns);
        EXPECT_TRUE(
            nb::cast<bool>(eval("list(got_counts.items()) == list(want_counts.items())", ns)))
            << kit::repr(got.counts) << " vs " << kit::repr(ns["want_counts"]);
        // The floats are compared exactly, so each probability must be the very double that
        // Python's count / shots gives.
        EXPECT_TRUE(nb::cast<bool>(
            eval("list(got_probabilities.items()) == list(want_probabilities.items())", ns)));
        // Equality alone would let numpy scalars or booleans through, as True == 1. The exact type
        // test also rejects numpy.float64, which is a subclass of float.
        EXPECT_TRUE(
            nb::cast<bool>(eval("all(type(v) is int for v in got_counts.values())"
                                " and all(type(v) is float for v in got_probabilities.values())",
                                ns)));
    }
}

TEST_F(Counts, TalliesKeepTheOrderInWhichRowsFirstAppear) {
    // Flag is no number but converts through __int__, which both PyNumber_Long in tally_rows and
    // int(v) in the reference call. Its two equal rows become one key "10" with count 2.
    exec("class Flag:\n    def __init__(self, v): self.v = v\n    def __index__(self): return "
         "self.v\n"
         "    def __int__(self): return self.v\n",
         ns);
    // Boolean, signed and narrower unsigned matrices are read from their buffer; uint64 and the
    // nested lists go value by value. Keys have no separator, so with entries up to 11 the rows
    // (1, 11) and (11, 1) both count under "111", in the reference too. A row (-1, 0) reads "-10".
    // 2**70 does not fit a long long, so its digits come from the Python int's own text.
    const char *rows[] = {
        "rng.integers(0, 2, size=(400, 4))",
        "rng.integers(0, 2, size=(100, 3)).astype(bool)",
        "rng.integers(0, 2, size=(100, 3)).astype(numpy.uint32)",
        "rng.integers(0, 12, size=(100, 2))",                     // several digits per entry
        "-rng.integers(0, 2, size=(50, 2))",                      // negative entries
        "rng.integers(0, 2, size=(50, 3)).astype(numpy.uint64)",  // through the general route
        "[[1, 0], [0, 1], [1, 0]]",
        "[(True, False), (False, False)]",
        "[[Flag(1), Flag(0)], [Flag(1), Flag(0)]]",
        "[[2**70, 1]]",
        "numpy.zeros((0, 2), dtype=int)",
    };
    for (const char *expr : rows) {
        SCOPED_TRACE(expr);
        exec(std::string("rows = ") + expr + "\n", ns);
        ns["got"] = domain::tally_rows(ns["rows"]);
        // Counter keeps insertion order as a dict does, so comparing the item lists also checks
        // the order of first appearance.
        EXPECT_TRUE(nb::cast<bool>(eval("list(got.items()) == list(counted(rows).items())", ns)))
            << kit::repr(ns["got"]) << " vs " << kit::repr(eval("counted(rows)", ns));
    }
    // The leading 0 converts, then 'x' fails inside PyNumber_Long. The error must reach the caller
    // just as int('x') raises it.
    exec("bad = [[0, 'x']]\n", ns);
    EXPECT_EQ(raised_by([&] { domain::tally_rows(ns["bad"]); }), raised_by_code("int('x')", ns));
}

// ---------------------------------------------------------------------------------------------
// Counts by key, merged by equality as `d[k] = d.get(k, 0) + 1` merges them.

class KeyCounts : public PythonTest {
protected:
    // The enumeration type is held once per process and other suites need it as well, so it is
    // created only when no earlier suite has done so.
    static void SetUpTestSuite() {
        if (!domain::PyGateKind::type().is_valid())
            domain::PyGateKind::create(suite_module(), "GateType");
    }
};

// 1, 1.0 and True are equal and hash alike, so a dict merges them under the first one seen: 3 per
// pass, 9 after three passes. False and 0 likewise give 6 under False. The repeated passes meet
// only keys that are already present.
TEST_F(KeyCounts, MergesEqualKeysInFirstSeenOrderAsADictDoes) {
    ns["GateType"] = domain::PyGateKind::type();
    exec("import enum\nclass Other(enum.Enum):\n    H = 'h'\n"
         "keys = [GateType.H, 'h', GateType.HADAMARD, 1, 1.0, True, GateType.CNOT, 'h', Other.H, "
         "2, GateType.H,"
         " (1, 2), False, 0, 'x'] * 3\n"
         "want = {}\nfor k in keys:\n    want[k] = want.get(k, 0) + 1\n",
         ns);
    // The qualified name is needed, since KeyCounts alone means the fixture here.
    domain::read::KeyCounts counts;
    for (nb::handle key : nb::borrow<nb::list>(ns["keys"]))
        counts.add(key);
    ns["got"] = counts.dict();
    EXPECT_TRUE(nb::cast<bool>(eval("list(got.items()) == list(want.items())", ns)))
        << kit::repr(ns["got"]) << " vs " << kit::repr(ns["want"]);
}

TEST_F(KeyCounts, ListIndexingAndSizesRaiseAsListsDo) {
    exec("class Index:\n    def __init__(self, v): self.v = v\n    def __index__(self): return "
         "self.v\n"
         "lst = [0] * 5\n",
         ns);
    // Negative indices count from the end, so -1 gives 4 and -5 gives 0, while 5 and -6 are out of
    // range. The values around 2**63 do not fit a Py_ssize_t, and objects with __index__ are
    // accepted where text, floats and None are not.
    for (const char *q : {"0", "4", "-1", "-5", "5", "-6", "2**63", "-2**63 - 1", "2**100", "True",
                          "Index(3)", "Index(-2)", "Index(2**80)", "'1'", "1.0", "None"}) {
        SCOPED_TRACE(q);
        nb::object v = eval(q, ns);
        // Both results start at -1, which no valid index yields, so they still agree when both
        // sides raise.
        Py_ssize_t got = -1;
        Raised ours = raised_by([&] { got = domain::read::list_index(v.ptr(), 5); });
        Py_ssize_t want = -1;
        Raised python = raised_by([&] {
            // Each element of this list equals its own position, so the value read is the index
            // after negative ones are resolved: Index(-2) reads 3.
            want = nb::cast<Py_ssize_t>(eval(std::string("[0, 1, 2, 3, 4][") + q + "]", ns));
        });
        EXPECT_EQ(ours, python);
        EXPECT_EQ(got, want);
    }
    for (const char *n :
         {"0", "3", "-4", "True", "Index(2)", "Index(-1)", "2**70", "2.0", "'3'", "None"}) {
        SCOPED_TRACE(n);
        nb::object v = eval(n, ns);
        Py_ssize_t got = -1, want = -1;
        Raised ours = raised_by([&] { got = domain::read::list_size(v); });
        // Repeating a list a negative number of times gives an empty one, so -4 and Index(-1) must
        // come back as size 0.
        Raised python = raised_by(
            [&] { want = nb::cast<Py_ssize_t>(eval(std::string("len([0] * ") + n + ")", ns)); });
        EXPECT_EQ(ours.type, python.type);
        if (ours.type != "OverflowError") {  // `[0] * 2**70` says so in its own words
            EXPECT_EQ(ours, python);
        }
        EXPECT_EQ(got, want);
    }
}

}  // namespace
