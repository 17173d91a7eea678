// Domain helpers that read or lay out values: exact ints, packed gate records, gate kinds,
// the collector pause, memory sizes. References: the interpreter's ints, struct, enum and gc.
#include "embedded_python.hpp"

#include "lumenor/domain/collector_pause.hpp"
#include "lumenor/domain/exact_int.hpp"
#include "lumenor/domain/gate_kinds.hpp"
#include "lumenor/domain/memory_budget.hpp"
#include "lumenor/domain/packed_gates.hpp"

#include <cstring>
#include <string>
#include <vector>

using namespace lumenor::testing;
namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace core = lumenor::core;

namespace {

class ExactInt : public PythonTest {};

// An optional result tells "not an exact int of this range" apart from every possible value,
// including 0 and -1. True, Level.HIGH and Sub(4) are ints by inheritance but not by exact type,
// so they must give no value.
TEST_F(ExactInt, ReadsExactIntsOfInt64AndNothingElse) {
    exec("import enum\nclass Level(enum.IntEnum):\n    HIGH = 3\nclass Sub(int): pass\n", ns);
    // CPython usually stores an int in digits of 30 bits, so the cases around 2**30 and 2**60
    // change the number of digits. Those around 2**63 lie on either side of the int64 limits:
    // -(2**63) fits and 2**63 does not.
    const char *cases[] = {
        "0",         "1",         "-1",           "7",          "2**15",        "2**30 - 1",
        "2**30",     "-(2**30)",  "-(2**30) - 1", "2**31",      "2**32 + 5",    "2**60",
        "-(2**62)",  "2**63 - 1", "-(2**63)",     "2**63",      "-(2**63) - 1", "2**64",
        "-(2**100)", "True",      "False",        "Level.HIGH", "Sub(4)",       "4.0",
        "None",      "'5'"};
    for (const char *expr : cases) {
        SCOPED_TRACE(expr);
        nb::object v = eval(expr, ns);
        std::optional<int64_t> got = domain::exact_int64(v.ptr());
        // A value that does not fit is an ordinary answer, not an error. An exception left pending
        // would surface in some later, unrelated Python call.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        // The reference: the interpreter's own test of the type and the range, and its decimal text.
        bool fits = nb::cast<bool>(
            eval("type(" + std::string(expr) + ") is int and -2**63 <= " + expr + " < 2**63", ns));
        // The reference tests the type first, so 'and' stops before text or None is compared with
        // an int, which would raise. The assertion ends the test on a mismatch, because *got below
        // needs a value to be there.
        ASSERT_EQ(got.has_value(), fits);
        if (fits) {
            EXPECT_EQ(std::to_string(*got),
                      nb::cast<std::string>(eval("str(" + std::string(expr) + ")", ns)));
        }
    }
}

// ---------------------------------------------------------------------------------------------

class PackedGates : public PythonTest {};

// A record takes 1 + 1 + 2 + 3 * 4 + 8 = 24 bytes. The gates include the largest and smallest
// int32 as qubits, and an angle of 1e-300, which would turn into 0 if it passed through a float.
TEST_F(PackedGates, BytesReadBackAsTheRecordLayoutTheModelUnpacks) {
    // Native byte order, no padding between the fields: kind, flags, reserved, three int32
    // qubits, the angle (struct's "=BBH3id").
    std::vector<domain::PackedGate> gates = {
        domain::packed_gate(core::GateKind::H, 0),
        domain::packed_gate(core::GateKind::CNOT, 3, -1),
        domain::packed_gate(core::GateKind::TOFFOLI, 2147483647, 5, -2147483647 - 1),
        domain::packed_rotation(core::GateKind::RZ, 7, -0.125),
        domain::packed_rotation(core::GateKind::MS, 1, 1e-300),
    };
    // The bytes object copies the records, so Python does not depend on the vector's memory.
    // iter_unpack accepts only a length that is a multiple of the record size.
    ns["data"] = nb::bytes((const char *) gates.data(), gates.size() * sizeof(domain::PackedGate));
    exec("import struct\nrecords = list(struct.iter_unpack('=BBH3id', data))\n"
         "size = struct.calcsize('=BBH3id')\n",
         ns);
    EXPECT_EQ(nb::cast<size_t>(ns["size"]), sizeof(domain::PackedGate));
    // The kind numbers are written out instead of being taken from GateKind, so moving an
    // enumerator shows up here. Qubits that are not given read 0, and the second field is 1 for
    // the rotations and 0 for the other gates.
    std::string want = "[(0, 0, 0, 0, 0, 0, 0.0), (10, 0, 0, 3, -1, 0, 0.0), "
                       "(13, 0, 0, 2147483647, 5, -2147483648, 0.0), (9, 1, 0, 7, 0, 0, -0.125), "
                       "(17, 1, 0, 1, 0, 0, 1e-300)]";
    EXPECT_EQ(kit::repr(ns["records"]), want);
    // The kind bytes are the members' positions in the model's declaration order.
    for (auto [kind, name] :
         std::vector<std::pair<core::GateKind, const char *>>{{core::GateKind::H, "H"},
                                                              {core::GateKind::CNOT, "CNOT"},
                                                              {core::GateKind::TOFFOLI, "TOFFOLI"},
                                                              {core::GateKind::RZ, "RZ"},
                                                              {core::GateKind::MS, "MS"}})
        EXPECT_EQ(core::info(kind).name, name);
}

// ---------------------------------------------------------------------------------------------

class GateKinds : public PythonTest {
protected:
    static void SetUpTestSuite() {
        if (!domain::PyGateKind::type().is_valid())
            domain::PyGateKind::create(suite_module(), "GateType");
    }
};

// Both enumerations are built from the same tables, then compared by what iteration and
// __members__ show.
TEST_F(GateKinds, TheEnumerationHasEveryKindThenTheAliasesAsEnumMakesThem) {
    ns["GateType"] = domain::PyGateKind::type();
    std::string members = "[";
    for (size_t i = 0; i < core::gate_kinds.size(); ++i)
        members += std::string(i ? ", " : "") + "('" + std::string(core::gate_kinds[i].name) +
                   "', '" + std::string(core::gate_kinds[i].value) + "')";
    // Aliases must come after the kinds: enum makes the first name of a value the member and later
    // names aliases of it. ('HADAMARD', 'h') after ('H', 'h') thus gives a second name for H.
    for (const auto &[alias, kind] : core::gate_kind_aliases)
        members +=
            ", ('" + std::string(alias) + "', '" + std::string(core::info(kind).value) + "')";
    members += "]";
    // The reference: enum.Enum's own functional API over the same names and values.
    exec("import enum\nReference = enum.Enum('Reference', " + members + ")\n", ns);
    // Iterating an enumeration skips aliases, so this compares the members proper; __members__
    // below lists the aliases too, each with the name of the member it stands for.
    EXPECT_EQ(kit::repr(eval("[(m.name, m.value) for m in GateType]", ns)),
              kit::repr(eval("[(m.name, m.value) for m in Reference]", ns)));
    EXPECT_EQ(kit::repr(eval("{n: m.name for n, m in GateType.__members__.items()}", ns)),
              kit::repr(eval("{n: m.name for n, m in Reference.__members__.items()}", ns)));
    EXPECT_TRUE(nb::cast<bool>(
        eval("GateType.HADAMARD is GateType.H and GateType('x') is GateType.PAULI_X", ns)));
}

TEST_F(GateKinds, MembersAndKindsMapBothWays) {
    for (const auto &k : core::gate_kinds) {
        SCOPED_TRACE(std::string(k.name));
        nb::handle member = domain::gate_kind_member(k.kind);
        EXPECT_EQ(nb::cast<std::string>(member.attr("name")), k.name);
        EXPECT_EQ(nb::cast<std::string>(member.attr("value")), k.value);
        EXPECT_EQ(domain::gate_kind_of(member), k.kind);
        EXPECT_EQ(core::gate_kind_named(k.name), k.kind);
    }
    for (const auto &[alias, kind] : core::gate_kind_aliases) {
        // attr needs null-terminated text, which the temporary string provides until the whole
        // expression has been evaluated.
        EXPECT_EQ(domain::gate_kind_of(domain::PyGateKind::type().attr(std::string(alias).c_str())),
                  kind);
        EXPECT_EQ(core::gate_kind_named(alias), kind);
    }
    // Neither the value text nor a look-alike member of another enumeration is a kind.
    exec("import enum\nclass Other(enum.Enum):\n    H = 'h'\n", ns);
    // gate_kind_of goes by the member object itself, so even the right name or value as text gives
    // nothing. Other.H has the same name and value as GateType.H and is still refused.
    for (const char *expr : {"'h'", "'H'", "Other.H", "None", "0"})
        EXPECT_FALSE(domain::gate_kind_of(eval(expr, ns)).has_value()) << expr;
    // Lookup by text knows names and aliases only, with case respected: "H" is found, while its
    // value "h" is not.
    EXPECT_FALSE(core::gate_kind_named("h").has_value());
    EXPECT_FALSE(core::gate_kind_named("").has_value());
}

// ---------------------------------------------------------------------------------------------

class Collector : public PythonTest {
protected:
    bool enabled() { return nb::cast<bool>(eval("__import__('gc').isenabled()", ns)); }
};

// A pause switches the collector off and, on leaving its scope, puts back the state it found. The
// inner pause finds it already off and so must leave it off.
TEST_F(Collector, PausesForItsScopeAndRestoresWhatWasThere) {
    // The checks that follow mean something only if the collector runs at the start, so the test
    // stops here otherwise.
    ASSERT_TRUE(enabled());
    {
        domain::CollectorPause outer;
        EXPECT_FALSE(enabled());
        {
            domain::CollectorPause inner;  // nested: the outer one restores
            EXPECT_FALSE(enabled());
        }
        EXPECT_FALSE(enabled());
    }
    EXPECT_TRUE(enabled());
    {
        // An idle pause changes nothing until start() is called; from then on it restores at the
        // end of its scope like the others.
        domain::CollectorPause idle{domain::CollectorPause::Idle{}};
        EXPECT_TRUE(enabled());
        idle.start();
        EXPECT_FALSE(enabled());
    }
    EXPECT_TRUE(enabled());
    // Paused by someone else before: still paused after.
    exec("import gc\ngc.disable()\n", ns);
    {
        domain::CollectorPause pause;
    }
    EXPECT_FALSE(enabled());
    // The collector's state belongs to the whole interpreter, so it is switched on again for the
    // tests that run later.
    exec("gc.enable()\n", ns);
}

// ---------------------------------------------------------------------------------------------

class MemoryBudget : public PythonTest {};

// The unit grows while the number is at least 1024 and stops at YiB. Rounding comes last, so
// 1048575 bytes, or 1023.999 KiB, reads "1024.0 KiB". At YiB the number may grow further: 2**90
// reads "1024.0 YiB", and 2**100, being 1048576 YiB, passes 1e6 and reads "1.05e+06 YiB".
TEST_F(MemoryBudget, SizesReadAsAPlainReferenceWritesThem) {
    exec(R"(
def reference(n):
    units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB', 'ZiB', 'YiB']
    u = 0
    while n >= 1024 and u < 8:
        n /= 1024
        u += 1
    if n >= 1e6:
        return '%.3g %s' % (n, units[u])
    return ('%.0f %s' if u == 0 else '%.1f %s') % (n, units[u])
)",
         ns);
    for (double bytes : {0.0, 1.0, 1023.0, 1024.0, 1536.0, 1048575.0, 0x1p26, 16.0 * (1ull << 30),
                         0x1p43, 0x1p80, 0x1p90, 0x1p100, 3.7e29})
        EXPECT_EQ(
            domain::bytes_text(bytes),
            nb::cast<std::string>(eval("reference(" + kit::repr(nb::float_(bytes)) + ")", ns)))
            << bytes;
    // Infinity has its own wording, which the reference does not produce, so it is checked against
    // fixed text. Doubles overflow to infinity at about 2**1024.
    EXPECT_EQ(domain::bytes_text(INFINITY), "more than 2**1024 bytes");
}

TEST_F(MemoryBudget, RefusesOnlyWhatCannotFit) {
    // /proc/meminfo gives its figures in units of 1024 bytes, hence the factor.
    exec("mem = dict(l.split(':', 1) for l in open('/proc/meminfo'))\n"
         "available = int(mem['MemAvailable'].split()[0]) * 1024\n",
         ns);
    double available = nb::cast<double>(ns["available"]);
    double ours = domain::available_memory();
    EXPECT_GT(ours, 0.0);
    EXPECT_LE(ours, available * 1.1 + 0x1p30);  // the system's figure caps it (it moves meanwhile)
    // An empty Raised stands for a call that raised nothing.
    EXPECT_EQ(raised_by([] { domain::require_memory(1e6, "a small thing"); }), Raised{});
    Raised big = raised_by([] { domain::require_memory(0x1p70, "a circuit of 2**64 gates"); });
    EXPECT_EQ(big.type, "MemoryError");
    // rfind with position 0 can match only at the start, so this tests the prefix. 2**70 bytes is
    // exactly 1 ZiB; the amount available differs between machines, so only the words after it are
    // looked for.
    EXPECT_EQ(big.message.rfind("a circuit of 2**64 gates needs about 1.0 ZiB, and ", 0), 0u)
        << big.message;
    EXPECT_NE(big.message.find(" of memory are available"), std::string::npos) << big.message;
}

}  // namespace
