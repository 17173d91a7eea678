// The parameter-shift rule a gate object gets: the derivative it gives an expectation value,
// computed from the gate's matrix in numpy, must equal the finite difference of that value.
#include "embedded_python.hpp"

#include "lumenor/domain/shift_rules.hpp"

#include <cmath>
#include <string>
#include <vector>

using namespace lumenor::testing;
namespace kit = lumenor::kit;
namespace domain = lumenor::domain;
namespace shift_rules = lumenor::core::shift_rules;

namespace {

// The reference for a gate is its matrix as a function of the parameter, applied to a random
// state. The seed fixes both the state and the observable, so calls with one seed differ only
// through theta and may be subtracted from each other. A + A.conj().T is Hermitian, which makes
// the expectation value real. controlled() puts U in the lower right block and leaves the upper
// half of the state unchanged.
class ShiftRules : public PythonTest {
protected:
    void SetUp() override {
        exec(R"(
import numpy, types, enum
X = numpy.array([[0, 1], [1, 0]], dtype=complex)
Y = numpy.array([[0, -1j], [1j, 0]])
I2 = numpy.eye(2)
def rot(P, t): return numpy.cos(t / 2) * numpy.eye(len(P)) - 1j * numpy.sin(t / 2) * P
matrices = {
    ('RX', 'angle'): lambda t: rot(X, t),
    ('RY', 'angle'): lambda t: rot(Y, t),
    ('RZ', 'angle'): lambda t: numpy.diag([numpy.exp(-0.5j * t), numpy.exp(0.5j * t)]),
    ('PHASE', 'angle'): lambda t: numpy.diag([1, numpy.exp(1j * t)]),
    ('MS', 'angle'): lambda t: rot(numpy.kron(X, X), t),
    ('GPI', 'phi'): lambda p: numpy.array([[0, numpy.exp(-1j * p)], [numpy.exp(1j * p), 0]]),
    ('GPI2', 'phi'): lambda p: numpy.array([[1, -1j * numpy.exp(-1j * p)], [-1j * numpy.exp(1j * p), 1]]) / numpy.sqrt(2),
}
def controlled(U):
    n = len(U)
    out = numpy.eye(2 * n, dtype=complex)
    out[n:, n:] = U
    return out
rng = numpy.random.default_rng(11)
def expectation(name, key, is_controlled, theta, seed):
    U = matrices[(name, key)](theta)
    if is_controlled:
        U = controlled(U)
    r = numpy.random.default_rng(seed)
    psi = r.normal(size=len(U)) + 1j * r.normal(size=len(U))
    psi /= numpy.linalg.norm(psi)
    A = r.normal(size=(len(U), len(U))) + 1j * r.normal(size=(len(U), len(U)))
    H = A + A.conj().T
    out = U @ psi
    return float(numpy.real(out.conj() @ H @ out))
class Kind(enum.Enum):
    RX = 'rx'
    GPI2 = 'gpi2'
)",
             ns);
    }

    double f(const std::string &name, const std::string &key, bool controlled, double theta,
             int seed) {
        // repr writes a double with enough digits to read back exactly. std::to_string would keep
        // six decimals and turn 1.5707963267948966 into 1.570796, which spoils a shifted angle.
        return nb::cast<double>(
            eval("expectation('" + name + "', '" + key + "', " + (controlled ? "True" : "False") +
                     ", " + kit::repr(nb::float_(theta)) + ", " + std::to_string(seed) + ")",
                 ns));
    }
};

// The gate object gives a spectrum, the spectrum a list of shift terms, and the terms a weighted
// sum of values at theta plus and minus each shift. That sum must be the derivative at every angle
// tried.
TEST_F(ShiftRules, TheRuleOfEachGateParameterGivesTheFiniteDifference) {
    struct Case {
        const char *name, *key;
        bool controlled;
    };
    // Controlled gates are listed separately because a control can add frequencies. The phases of
    // RX are plus and minus theta / 2, so its value varies with frequency 1; the untouched half of
    // a controlled RX adds phase 0 and with it frequency 1/2. GPI goes from frequency 2 alone to 1
    // and 2 in the same way.
    const Case cases[] = {
        {"RX", "angle", false},    {"RY", "angle", false},   {"RZ", "angle", false},
        {"PHASE", "angle", false}, {"MS", "angle", false},   {"GPI", "phi", false},
        {"GPI2", "phi", false},    {"RX", "angle", true},    {"RY", "angle", true},
        {"RZ", "angle", true},     {"PHASE", "angle", true}, {"GPI", "phi", true},
        {"GPI2", "phi", true},     {"MS", "angle", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.controlled ? "controlled " : "") + c.name);
        nb::object gate = eval(std::string("types.SimpleNamespace(gate_type='") + c.name +
                                   "', controls=" + (c.controlled ? "[0]" : "[]") + ")",
                               ns);
        shift_rules::Spectrum spectrum = domain::gate_parameter_spectrum(gate, nb::str(c.key));
        // The terms depend on the gate and parameter but not on the angle or state, so one list
        // serves all seeds and angles below.
        std::vector<shift_rules::Term> terms = shift_rules::rule(spectrum);
        for (int seed : {1, 2}) {
            for (double theta : {0.0, 0.37, -1.9, 2.8}) {
                // Entry i of both vectors belongs to term i; apply receives the three lists
                // together, so the order must be kept.
                std::vector<double> plus, minus;
                for (const auto &t : terms) {
                    plus.push_back(f(c.name, c.key, c.controlled, theta + t.shift, seed));
                    minus.push_back(f(c.name, c.key, c.controlled, theta - t.shift, seed));
                }
                double rule = shift_rules::apply(terms, plus, minus);
                // The central difference has an error of the order of h * h = 1e-10, and rounding
                // adds roughly 1e-16 / 1e-5 = 1e-11 times the size of the values. Both stay well
                // below the tolerance of 1e-6.
                const double h = 1e-5;
                double difference = (f(c.name, c.key, c.controlled, theta + h, seed) -
                                     f(c.name, c.key, c.controlled, theta - h, seed)) /
                                    (2 * h);
                EXPECT_NEAR(rule, difference, 1e-6) << "theta=" << theta << " seed=" << seed;
            }
        }
    }
}

// The member's name is 'GPI2' while its value is 'gpi2', and it must lead to the same spectrum as
// the text 'GPI2'. One gate has controls set to None and the other lacks the attribute; neither
// may raise.
TEST_F(ShiftRules, ReadsTheKindFromAnEnumerationMemberOrText) {
    nb::object member = eval("types.SimpleNamespace(gate_type=Kind.GPI2, controls=None)", ns);
    nb::object text = eval("types.SimpleNamespace(gate_type='GPI2')", ns);
    EXPECT_EQ(domain::gate_parameter_spectrum(member, nb::str("phi")),
              domain::gate_parameter_spectrum(text, nb::str("phi")));
}

TEST_F(ShiftRules, RefusesPairsWithoutARuleNamingGateAndParameter) {
    struct Case {
        const char *gate, *key, *message;
    };
    // A parameter name is valid only for its own gates: RX takes 'angle' and GPI takes 'phi'. The
    // message writes a member by its name (RX, not rx), says "controlled" when there are controls,
    // and still forms text from a gate type of 7 or a key of 0.
    const Case cases[] = {
        {"types.SimpleNamespace(gate_type='H')", "'angle'",
         "No parameter-shift rule for the parameter 'angle' of a H gate"},
        {"types.SimpleNamespace(gate_type='RX')", "'phi'",
         "No parameter-shift rule for the parameter 'phi' of a RX gate"},
        {"types.SimpleNamespace(gate_type='GPI', controls=[1])", "'angle'",
         "No parameter-shift rule for the parameter 'angle' of a controlled GPI gate"},
        {"types.SimpleNamespace(gate_type=Kind.RX)", "0",
         "No parameter-shift rule for the parameter '0' of a RX gate"},
        {"types.SimpleNamespace(gate_type=7)", "'angle'",
         "No parameter-shift rule for the parameter 'angle' of a 7 gate"},
    };
    for (const Case &c : cases) {
        // The key is evaluated as Python source, hence the inner quotes above: "'angle'" becomes a
        // str, while "0" becomes an int.
        nb::object gate = eval(c.gate, ns), key = eval(c.key, ns);
        EXPECT_EQ(raised_by([&] { domain::gate_parameter_spectrum(gate, key); }),
                  (Raised{"ValueError", c.message}))
            << c.gate;
    }
}

}  // namespace
