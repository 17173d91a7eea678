// Learning-rate schedules for a caller's training loop: step and exponential decay, cosine
// annealing, cyclic, one-cycle, plateau reduction and linear warm-up, plus their factory.
//
// Every field is a public attribute that the caller may change between steps; each step
// reads the fields it needs afresh. The arithmetic is scalar double precision, in the order
// the schedules are written, so the rates are exactly those of the closed forms.
#include "lumenor/kit/kit.hpp"

#include "lumenor/domain/exact_int.hpp"

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <string>

namespace nb = nanobind;
namespace kit = lumenor::kit;
using namespace nb::literals;
using namespace lumenor::kit::literals;

namespace lumenor::ml {

namespace {

// ---------------------------------------------------------------------------------------------
// Field access
//
// The fields live in slots of the classes (with an instance dictionary beside them, so that
// callers may still add attributes of their own). A step reads and writes them through the
// class's slot table: straight from the slot for an instance of the class itself, through
// the attribute protocol for a subclass written in Python.

#define HOT inline __attribute__((always_inline))

// An exact float is read straight from the object; anything else goes through PyFloat_AsDouble,
// which accepts objects with `__float__` or `__index__`.
HOT double as_double(PyObject *v) {
    if (PyFloat_CheckExact(v))
        return PyFloat_AS_DOUBLE(v);
    double d = PyFloat_AsDouble(v);
    // -1.0 is both a legitimate value and the error marker, so only a pending Python error tells
    // the two apart.
    if (d == -1.0 && PyErr_Occurred())
        kit::raise_current();
    return d;
}

// Tries the cheapest reading first: a value that `exact_int64` accepts, then an exact int too
// large for it, then the kit's general integer conversion. `label` names the field or argument and
// is used by that last conversion alone.
HOT int64_t as_int(PyObject *v, const char *label) {
    if (auto r = lumenor::domain::exact_int64(v))
        return *r;
    if (PyLong_CheckExact(v)) {  // past int64: the interpreter's OverflowError
        long long big = PyLong_AsLongLong(v);
        if (big == -1 && PyErr_Occurred())
            kit::raise_current();
        return big;
    }
    return kit::convert::int64(kit::convert::integer(v, label));
}

/// The fields shared by every schedule, first in each slot table.
enum Base : size_t { INITIAL_LR, VERBOSE, CURRENT_LR, STEP_COUNT, FIRST_OWN };

/// One instance's fields during one call.
struct Fields {
    // Both members are borrowed. The tables are namespace-level objects, and the step's own
    // argument keeps the instance alive, so a Fields must not outlive the call that made it.
    const kit::SlotFields &table;
    nb::handle self;

    nb::object get(size_t i) const { return table.get(self, i); }
    // `peek` yields a borrowed pointer or null, and null sends the read through `get`. The
    // temporary from `get` lives until the end of the full expression, so its pointer stays valid
    // during the conversion.
    HOT double real(size_t i) const {
        PyObject *v = table.peek(self, i);
        return v ? as_double(v) : as_double(get(i).ptr());
    }
    HOT int64_t integer(size_t i, const char *label) const {
        PyObject *v = table.peek(self, i);
        return v ? as_int(v, label) : as_int(get(i).ptr(), label);
    }
    HOT bool flag(size_t i) const {
        PyObject *v = table.peek(self, i);
        return v ? kit::truthy(v) : kit::truthy(get(i));
    }
    // Takes a borrowed value, unlike `set_steal`, which consumes the reference it is given.
    void set(size_t i, nb::handle value) const { table.set(self, i, value); }
    /// Stores a new reference (null: the error already set).
    HOT void set_steal(size_t i, PyObject *value) const {
        if (!value)
            kit::raise_current();
        // For an exact instance `put` takes over the reference. Otherwise the reference is wrapped
        // first, so it is released after the attribute write even when that write raises.
        if (table.exact(self)) {
            table.put(self, i, value);
            return;
        }
        nb::object v = nb::steal(value);
        table.set(self, i, v);
    }
};

/// A field read through the attribute protocol (construction, reset; any subclass).
nb::object field(nb::handle self, PyObject *name) {
    return nb::steal(kit::check(PyObject_GetAttr(self.ptr(), name)));
}

// Constructors and `reset` write through here rather than through a slot table, so a Python
// subclass that overrides a field with a property or `__setattr__` sees these writes too.
void set_field(nb::handle self, PyObject *name, nb::handle value) {
    kit::check(PyObject_SetAttr(self.ptr(), name, value.ptr()));
}

#define F(name) LUMENOR_INTERN(name)

/// The index of a step: the given one, or `step_count` (which then advances by one).
int64_t add(int64_t a, int64_t b);

// An explicit index leaves `step_count` alone. Without one, the counter is advanced before the
// rate is computed: with `step_count` 4 the call returns 4 and stores 5, and a later error in the
// same step does not give the index back.
HOT int64_t take_index(const Fields &f, const nb::object &given) {
    if (!given.is_none())
        return as_int(given.ptr(), "epoch");
    int64_t n = f.integer(STEP_COUNT, "step_count");
    // The sum is checked before anything is stored, so at the largest 64-bit value the call raises
    // and the counter keeps its value.
    int64_t next = add(n, 1);
    f.set_steal(STEP_COUNT, PyLong_FromLongLong(next));
    return n;
}

// Being noreturn, it lets the division helpers go straight on to the division after their zero
// check.
[[noreturn]] void zero_division(const char *message) {
    kit::raise(PyExc_ZeroDivisionError, message);
}

/// a + b and a - b of step indexes; OverflowError past the 64-bit range (far beyond any
/// training run).
int64_t add(int64_t a, int64_t b) {
    int64_t r;
    // Signed overflow is undefined in C++, so the sum is never formed with a plain `+`; the
    // builtin reports overflow instead.
    if (__builtin_add_overflow(a, b, &r))
        kit::raise(PyExc_OverflowError, "step index out of range");
    return r;
}
// Differences can overflow as well as sums, because a caller may pass a hugely negative index or
// change a step field to one.
int64_t sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        kit::raise(PyExc_OverflowError, "step index out of range");
    return r;
}

/// `x ** y` for floats as the interpreter computes it, with its errors (`y` integral here).
double float_pow(double iv, double iw) {
    // fmod is exact, so this test is reliable for large exponents too: from 2^53 upwards every
    // double is an even integer and the answer is false. For -3 it computes fmod(3, 2) = 1, hence
    // odd.
    auto is_odd = [](double w) { return std::fmod(std::fabs(w), 2.0) == 1.0; };
    // The order of the special cases matters. The zero exponent comes before the NaN tests because
    // NaN ** 0 is 1.0.
    if (iw == 0)
        return 1.0;
    if (std::isnan(iv))
        return iv;
    // 1.0 to any power is 1.0, even to NaN.
    if (std::isnan(iw))
        return iv == 1.0 ? 1.0 : iw;
    // With an infinite exponent only the size of the base counts. For 0.5 ** -inf both comparisons
    // are false, so they agree and the result is inf; for 0.5 ** inf they differ and it is 0.0.
    if (std::isinf(iw)) {
        iv = std::fabs(iv);
        if (iv == 1.0)
            return 1.0;
        return ((iw > 0.0) == (iv > 1.0)) ? std::fabs(iw) : 0.0;
    }
    // The sign of an infinite base survives only an odd exponent: (-inf) ** 3 is -inf, (-inf) ** 2
    // is inf, and (-inf) ** -3 is -0.0.
    if (std::isinf(iv)) {
        bool odd = is_odd(iw);
        if (iw > 0.0)
            return odd ? iv : std::fabs(iv);
        return odd ? std::copysign(0.0, iv) : 0.0;
    }
    // A zero base keeps its sign for odd positive exponents, so -0.0 ** 3 is -0.0 while -0.0 ** 2
    // is 0.0.
    if (iv == 0.0) {
        if (iw < 0.0)
            zero_division("0.0 cannot be raised to a negative power");
        return is_odd(iw) ? iv : 0.0;
    }
    bool negate = false;
    // Works on the magnitude and restores the sign at the end: (-0.5) ** 3 becomes 0.5 ** 3 =
    // 0.125, then -0.125. This relies on an integral exponent; a fractional power of a negative
    // number is not real.
    if (iv < 0.0) {
        iv = -iv;
        negate = is_odd(iw);
    }
    if (iv == 1.0)
        return negate ? -1.0 : 1.0;
    double ix = std::pow(iv, iw);
    // Infinite inputs have returned by now, so an infinite result can only mean overflow. A result
    // that underflows to 0.0 passes without an error.
    if (std::isinf(ix))
        kit::raise(PyExc_OverflowError, "(34, 'Numerical result out of range')");
    return negate ? -ix : ix;
}

/// Integer floor division with the interpreter's error for a zero divisor.
int64_t floor_div(int64_t a, int64_t b) {
    if (b == 0)
        zero_division("integer division or modulo by zero");
    // This one quotient does not fit in 64 bits, and on common hardware the division instruction
    // would trap on it.
    if (a == INT64_MIN && b == -1)
        kit::raise(PyExc_OverflowError, "step index out of range");
    int64_t q = a / b;
    // C++ truncates toward zero while Python rounds down. For -7 and 3 the quotient is -2 with
    // remainder -1 and the signs differ, so the result becomes -3; an exact quotient such as -6 /
    // 3 needs no correction.
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

/// `a / b` of two integers as a float (true division), with the interpreter's error.
double true_div(int64_t a, int64_t b) {
    if (b == 0)
        zero_division("division by zero");
    // Both operands become doubles before dividing, which is exact for magnitudes up to 2^53.
    return double(a) / double(b);
}

double float_div(double a, double b) {
    if (b == 0.0)
        zero_division("float division by zero");
    return a / b;
}

/// Stores the new rate in `current_lr` and returns that same object.
HOT nb::object store_rate(const Fields &f, double rate) {
    // The new object needs two references, one for the field and one for the caller. If the
    // allocation failed, Py_XNewRef passes the null on and `set_steal` raises before the return is
    // reached.
    PyObject *r = PyFloat_FromDouble(rate);
    f.set_steal(CURRENT_LR, Py_XNewRef(r));
    return nb::steal(r);
}

// The level is tested before the text is formatted, so a disabled level costs no string building
// in a training loop.
void log_change(int level, const char *spec, int64_t index, double old_lr, double new_lr) {
    auto &log = kit::logger();
    if (!log.enabled(level))
        return;
    log.log(level, kit::format(spec, index, old_lr, new_lr));
}

/// The end of every indexed step: the line for a change (when verbose), then the new rate.
HOT nb::object finish_step(const Fields &f, double new_lr, bool exact_change, int level,
                           const char *spec, int64_t index) {
    // The old rate has to be read before `store_rate` overwrites it, since both the comparison and
    // the log line need it.
    double current = f.real(CURRENT_LR);
    // The mode affects logging only; the rate is stored either way. Exact mode reports any
    // difference at all, while tolerant mode hides rounding noise: a move from 0.1 to 0.100000005
    // differs by 5e-9 and is not logged.
    bool changed = exact_change ? new_lr != current : std::fabs(new_lr - current) > 1e-8;
    if (changed && f.flag(VERBOSE))
        log_change(level, spec, index, current, new_lr);
    return store_rate(f, new_lr);
}

// A value that is not a str simply does not match. The type check must come first, because the
// comparison function requires a str object.
bool text_is(PyObject *v, const char *text) {
    return PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, text) == 0;
}

// One table per class, filled during module initialisation once that class exists. Steps address
// fields by enum index, so the name list given to each table must follow the order of the matching
// enum.
kit::SlotFields step_fields, exp_fields, cosine_fields, cyclic_fields, onecycle_fields,
    plateau_fields, warmup_fields;

// ---------------------------------------------------------------------------------------------
// LRScheduler

void base_init(nb::handle self, double initial_lr, bool verbose) {
    // One float object serves both rate fields, which is fine because Python floats are immutable.
    nb::object lr = nb::float_(initial_lr);
    set_field(self, F("initial_lr"), lr);
    set_field(self, F("verbose"), nb::bool_(verbose));
    set_field(self, F("current_lr"), lr);
    set_field(self, F("step_count"), nb::int_(0));
}

void scheduler_init(nb::handle self, kit::Float<"initial_lr"> initial_lr,
                    kit::Bool<"verbose", false> verbose) {
    base_init(self, initial_lr.value, verbose.value);
}

// Resets only the two shared fields. `best_metric`, `num_bad_epochs` and the state of a wrapped
// base scheduler keep their values.
void scheduler_reset(nb::handle self) {
    // Takes whatever `initial_lr` holds now, so a value the caller assigned after construction is
    // the one restored.
    set_field(self, F("current_lr"), field(self, F("initial_lr")));
    set_field(self, F("step_count"), nb::int_(0));
}

// ---------------------------------------------------------------------------------------------
// StepLR, ExponentialLR

enum StepSlots : size_t { STEP_SIZE = FIRST_OWN, STEP_GAMMA };

// The range of `step_size` is not checked here: a zero is stored as given and raises
// ZeroDivisionError at the first step. The line logged at the end does not depend on `verbose`,
// which governs only messages about rate changes.
void step_lr_init(nb::handle self, kit::Float<"initial_lr"> initial_lr,
                  kit::Int<"step_size"> step_size, kit::Float<"gamma", 0.1> gamma,
                  kit::Bool<"verbose", false> verbose) {
    base_init(self, initial_lr.value, verbose.value);
    set_field(self, F("step_size"), step_size.object);
    set_field(self, F("gamma"), nb::float_(gamma.value));
    kit::logger().info("Initialized StepLR: initial_lr={}, step_size={}, gamma={}",
                       nb::float_(initial_lr.value), step_size.object, nb::float_(gamma.value));
}

/// gamma ** decay, remembered for the last pair asked (a step schedule asks the same pair for
/// a whole period).
double cached_pow(double gamma, int64_t decay) {
    // The cache is shared by all StepLR instances, so schedules with different settings replace
    // each other's entry, which costs a recomputation but never changes a result. Starting from
    // NaN makes the first lookup miss, because NaN equals nothing; a NaN gamma is likewise never
    // served from the cache.
    static double last_gamma = std::nan(""), last_result = 0.0;
    static int64_t last_decay = 0;
    // 0.0 and -0.0 compare equal but have different odd powers, hence the extra sign test.
    if (gamma == last_gamma && decay == last_decay &&
        std::signbit(gamma) == std::signbit(last_gamma))
        return last_result;
    // If this raises, the three cached values are still those of the previous successful call and
    // remain consistent with each other.
    double r = float_pow(gamma, double(decay));
    last_gamma = gamma;
    last_decay = decay;
    last_result = r;
    return r;
}

// With `initial_lr` 0.1, gamma 0.1 and `step_size` 30, epoch 65 gives decay 65 // 30 = 2, factor
// 0.01 and a rate of 0.001. Floor division also covers negative epochs: -1 gives decay -1, which
// raises the rate to 1.0.
nb::object step_lr_step(nb::handle self, kit::Int<"epoch", kit::none> epoch_arg) {
    Fields f{step_fields, self};
    int64_t epoch = take_index(f, epoch_arg.object);
    int64_t decay = floor_div(epoch, f.integer(STEP_SIZE, "step_size"));
    double factor = cached_pow(f.real(STEP_GAMMA), decay);
    double new_lr = f.real(INITIAL_LR) * factor;
    return finish_step(f, new_lr, true, kit::Logger::info_level, "Epoch {}: LR {:.6f} -> {:.6f}",
                       epoch);
}

// Gamma has index 4 here but 5 in the StepLR table and 8 in the CyclicLR table, so an index is
// only meaningful with the table of its own class.
enum ExpSlots : size_t { EXP_GAMMA = FIRST_OWN };

void exp_lr_init(nb::handle self, kit::Float<"initial_lr"> initial_lr,
                 kit::Float<"gamma", 0.95> gamma, kit::Bool<"verbose", false> verbose) {
    base_init(self, initial_lr.value, verbose.value);
    set_field(self, F("gamma"), nb::float_(gamma.value));
    kit::logger().info("Initialized ExponentialLR: initial_lr={}, gamma={}",
                       nb::float_(initial_lr.value), nb::float_(gamma.value));
}

nb::object exp_lr_step(nb::handle self, kit::Int<"epoch", kit::none> epoch_arg) {
    Fields f{exp_fields, self};
    int64_t epoch = take_index(f, epoch_arg.object);
    // The epoch is an integer turned into a double, which meets the requirement of `float_pow` for
    // an integral exponent. With gamma 0.95 and epoch 2 the factor is 0.9025, so an initial 0.1
    // becomes 0.09025.
    double factor = float_pow(f.real(EXP_GAMMA), double(epoch));
    double new_lr = f.real(INITIAL_LR) * factor;
    return finish_step(f, new_lr, true, kit::Logger::info_level, "Epoch {}: LR {:.6f} -> {:.6f}",
                       epoch);
}

// ---------------------------------------------------------------------------------------------
// CosineAnnealingLR, CyclicLR

enum CosineSlots : size_t { T_MAX = FIRST_OWN, ETA_MIN };

void cosine_init(nb::handle self, kit::Float<"initial_lr"> initial_lr, kit::Int<"T_max"> t_max,
                 kit::Float<"eta_min", 0.0> eta_min, kit::Bool<"verbose", false> verbose) {
    base_init(self, initial_lr.value, verbose.value);
    set_field(self, F("T_max"), t_max.object);
    set_field(self, F("eta_min"), nb::float_(eta_min.value));
    kit::logger().info("Initialized CosineAnnealingLR: initial_lr={}, T_max={}, eta_min={}",
                       nb::float_(initial_lr.value), t_max.object, nb::float_(eta_min.value));
}

nb::object cosine_step(nb::handle self, kit::Int<"epoch", kit::none> epoch_arg) {
    Fields f{cosine_fields, self};
    int64_t epoch = take_index(f, epoch_arg.object);
    int64_t t_max = f.integer(T_MAX, "T_max");
    double eta_min = f.real(ETA_MIN);
    double initial = f.real(INITIAL_LR);
    // A `T_max` of zero raises here for every epoch, including epoch 0. Multiplying by pi before
    // dividing is part of the fixed evaluation order; regrouping could change the last bits of the
    // rate.
    double angle = float_div(M_PI * double(epoch), double(t_max));
    // With `initial_lr` 0.1, `eta_min` 0 and `T_max` 10, epoch 0 gives 0.1, epoch 5 gives about
    // 0.05 and epoch 10 gives 0. After that the rate climbs again, reaching 0.1 at epoch 20.
    double new_lr = eta_min + (initial - eta_min) * (1.0 + std::cos(angle)) / 2.0;
    return finish_step(f, new_lr, false, kit::Logger::info_level, "Epoch {}: LR {:.6f} -> {:.6f}",
                       epoch);
}

// `base_lr` is a field of its own beside `initial_lr`. The step reads only `base_lr`, so changing
// `initial_lr` later affects `reset` but not the wave.
enum CyclicSlots : size_t { BASE_LR = FIRST_OWN, CYC_MAX_LR, CYC_STEP_SIZE, CYC_MODE, CYC_GAMMA };

void cyclic_init(nb::handle self, kit::Float<"base_lr"> base_lr, kit::Float<"max_lr"> max_lr,
                 kit::Int<"step_size"> step_size, kit::Str<"mode", "triangular"_fs> mode,
                 kit::Float<"gamma", 1.0> gamma, kit::Bool<"verbose", false> verbose) {
    // `base_lr` doubles as the initial rate, so `current_lr` starts at the bottom of the wave and
    // `reset` returns there. The mode is not validated here; an unknown one raises ValueError from
    // the step.
    base_init(self, base_lr.value, verbose.value);
    set_field(self, F("base_lr"), nb::float_(base_lr.value));
    set_field(self, F("max_lr"), nb::float_(max_lr.value));
    set_field(self, F("step_size"), step_size.object);
    set_field(self, F("mode"), mode.object);
    set_field(self, F("gamma"), nb::float_(gamma.value));
    kit::logger().info("Initialized CyclicLR: base_lr={}, max_lr={}, step_size={}, mode={}",
                       nb::float_(base_lr.value), nb::float_(max_lr.value), step_size.object,
                       mode.object);
}

nb::object cyclic_step(nb::handle self, kit::Int<"iteration", kit::none> iteration_arg) {
    Fields f{cyclic_fields, self};
    int64_t it = take_index(f, iteration_arg.object);
    int64_t ss = f.integer(CYC_STEP_SIZE, "step_size");
    // cycle = floor(1 + it / (2 ss)), x = |it / ss - 2 cycle + 1|, with real divisions
    if (ss == 0)
        zero_division("division by zero");
    // The zero test has to precede this, because a floating-point division by zero would give an
    // infinity or NaN instead of an error. With a step size of 4, iteration 6 gives cycle
    // floor(1.75) = 1.
    double cycle = std::floor(1.0 + double(it) / (2.0 * double(ss)));
    // x is the distance from the peak in half cycles, 0 at the top and 1 at the bottom. With a
    // step size of 4, iteration 4 gives \|1 - 2 + 1\| = 0, iteration 6 gives 0.5, and iteration 8
    // starts cycle 2 with \|2 - 4 + 1\| = 1.
    double x = std::fabs(true_div(it, ss) - 2.0 * cycle + 1.0);
    // The mode is read on each step, so a caller may switch it mid-run. A value that is not a str
    // matches no branch and ends in the ValueError.
    nb::object mode = f.get(CYC_MODE);
    double scale;
    if (text_is(mode.ptr(), "triangular")) {
        scale = 1.0;
    } else if (text_is(mode.ptr(), "triangular2")) {
        // 1 / 2 ** (cycle - 1), exact; 2 ** -k is 0.0 past k = 1074, and 1 / 0.0 fails
        double k = 1.0 - cycle;
        // k grows this large only for far negative iterations. In ordinary use k is zero or below:
        // cycle 1 gives scale 1, and cycle 3 gives k = -2 and scale 0.25.
        if (k > 1074.0)
            zero_division("float division by zero");
        // The cutoff keeps the conversion to int within range for huge cycles. It changes no
        // result, since a double already underflows to 0.0 well before 2 ** -2000.
        scale = k < -2000.0 ? 0.0 : std::ldexp(1.0, int(k));
    } else if (text_is(mode.ptr(), "exp_range")) {
        // The decay here follows the iteration number, so the amplitude shrinks within a cycle as
        // well as from one cycle to the next.
        scale = float_pow(f.real(CYC_GAMMA), double(it));
    } else {
        kit::raise_value_error("Unsupported mode: " + kit::str(mode));
    }
    double base = f.real(BASE_LR);
    double top = f.real(CYC_MAX_LR);
    double rise = 1.0 - x;
    // The clamp keeps the rate from dropping below the base when rounding pushes x slightly past
    // 1. With base 0.001, top 0.006, rise 0.5 and scale 1 the rate is 0.0035.
    double new_lr = base + (top - base) * (rise > 0.0 ? rise : 0.0) * scale;
    // Schedules counted in iterations log at debug level, the epoch schedules at info level, as
    // these steps run far more often.
    return finish_step(f, new_lr, false, kit::Logger::debug_level,
                       "Iteration {}: LR {:.6f} -> {:.6f}", it);
}

// ---------------------------------------------------------------------------------------------
// OneCycleLR

enum OneCycleSlots : size_t {
    OC_MAX_LR = FIRST_OWN,
    TOTAL_STEPS,
    // `pct_start` and `div_factor` are used only by the constructor, which turns them into the
    // phase lengths and `initial_lr`. To reshape a running cycle, change those derived fields
    // instead.
    PCT_START,
    DIV_FACTOR,
    FINAL_DIV_FACTOR,
    UP,
    DOWN
};

void onecycle_init(nb::handle self, kit::Float<"max_lr"> max_lr,
                   kit::Int<"total_steps"> total_steps, kit::Float<"pct_start", 0.3> pct_start,
                   kit::Float<"div_factor", 25.0> div_factor,
                   kit::Float<"final_div_factor", 10000.0> final_div_factor,
                   kit::Bool<"verbose", false> verbose) {
    int64_t total = total_steps.value();
    // int(total_steps * pct_start): ValueError for NaN, OverflowError for an infinity
    nb::object up = nb::steal(kit::check(PyLong_FromDouble(double(total) * pct_start.value)));
    // The conversions come before the first field is written, so a product that is not finite or
    // does not fit in 64 bits leaves the instance untouched.
    int64_t up_steps = kit::convert::int64(up);
    // The starting rate is derived rather than given: a `max_lr` of 0.1 with the default divisor
    // 25 starts at 0.004, and `reset` returns to that value.
    base_init(self, max_lr.value / div_factor.value, verbose.value);
    set_field(self, F("max_lr"), nb::float_(max_lr.value));
    set_field(self, F("total_steps"), total_steps.object);
    set_field(self, F("pct_start"), nb::float_(pct_start.value));
    set_field(self, F("div_factor"), nb::float_(div_factor.value));
    set_field(self, F("final_div_factor"), nb::float_(final_div_factor.value));
    set_field(self, F("step_size_up"), up);
    // The falling phase takes whatever the truncated rise left over, so the two lengths add up to
    // `total_steps`: 100 steps with 0.3 give 30 up and 70 down.
    set_field(self, F("step_size_down"), nb::int_(sub(total, up_steps)));
    kit::logger().info("Initialized OneCycleLR: max_lr={}, total_steps={}, pct_start={}",
                       nb::float_(max_lr.value), total_steps.object, nb::float_(pct_start.value));
}

nb::object onecycle_step(nb::handle self, kit::Int<"iteration", kit::none> iteration_arg) {
    Fields f{onecycle_fields, self};
    int64_t it = take_index(f, iteration_arg.object);
    int64_t up = f.integer(UP, "step_size_up");
    double top = f.real(OC_MAX_LR);
    double new_lr;
    // If the rise has no steps, a non-negative iteration skips this branch and the cycle begins at
    // the peak.
    if (it < up) {
        double initial = f.real(INITIAL_LR);
        double pct = true_div(it, up);
        // Halfway up, at iteration 15 of 30 from 0.004 to 0.1, pct is 0.5 and the rate is 0.052.
        new_lr = initial + pct * (top - initial);
    } else {
        // At the first iteration of the fall pct is 0, so the rate is exactly `max_lr` and the two
        // lines join without a jump.
        double pct = true_div(sub(it, up), f.integer(DOWN, "step_size_down"));
        double final_lr = float_div(top, f.real(FINAL_DIV_FACTOR));
        // Past the end of the cycle the rate stays at its final value: the falling line would
        // otherwise cross zero and reverse the training.
        if (it > f.integer(TOTAL_STEPS, "total_steps"))
            pct = 1.0;
        // With 30 up, 70 down, a top of 0.1 and the default final divisor, iteration 65 has pct
        // 0.5 and a rate of 0.050005. Iteration 100 reaches pct 1 by itself, which is why the
        // clamp above needs only to cover later ones.
        new_lr = top - pct * (top - final_lr);
    }
    return finish_step(f, new_lr, false, kit::Logger::debug_level,
                       "Iteration {}: LR {:.6f} -> {:.6f}", it);
}

// ---------------------------------------------------------------------------------------------
// ReduceLROnPlateau

enum PlateauSlots : size_t {
    PL_MODE = FIRST_OWN,
    FACTOR,
    PATIENCE,
    THRESHOLD,
    MIN_LR,
    BEST_METRIC,
    NUM_BAD
};

void plateau_init(nb::handle self, kit::Float<"initial_lr"> initial_lr,
                  kit::Str<"mode", "min"_fs> mode, kit::Float<"factor", 0.1> factor,
                  kit::Int<"patience", 10> patience, kit::Float<"threshold", 1e-4> threshold,
                  kit::Float<"min_lr", 1e-7> min_lr, kit::Bool<"verbose", false> verbose) {
    base_init(self, initial_lr.value, verbose.value);
    std::string m = mode.value();
    // This is the only place the mode is validated; the step does not repeat the check.
    if (m != "min" && m != "max")
        kit::raise_value_error("mode must be 'min' or 'max', got " + m);
    set_field(self, F("mode"), mode.object);
    set_field(self, F("factor"), nb::float_(factor.value));
    set_field(self, F("patience"), patience.object);
    set_field(self, F("threshold"), nb::float_(threshold.value));
    set_field(self, F("min_lr"), nb::float_(min_lr.value));
    // None marks that no usable metric has arrived yet; the first step that finds it takes a
    // separate path.
    set_field(self, F("best_metric"), nb::none());
    set_field(self, F("num_bad_epochs"), nb::int_(0));
    kit::logger().info(
        "Initialized ReduceLROnPlateau: initial_lr={}, mode={}, factor={}, patience={}",
        nb::float_(initial_lr.value), mode.object, nb::float_(factor.value), patience.object);
}

// Unlike the other steps, this one takes a metric rather than an index and never touches
// `step_count`. Its state is the pair `best_metric` and `num_bad_epochs`.
nb::object plateau_step(nb::handle self, kit::Float<"metric"> metric_arg) {
    Fields f{plateau_fields, self};
    const double metric = metric_arg.value;
    nb::object best = f.get(BEST_METRIC);
    bool improved = false;
    if (best.is_none()) {
        // The first number becomes the best value. A NaN never does: it counts as a call
        // without improvement, as it would against any best value.
        if (!std::isnan(metric)) {
            f.set_steal(BEST_METRIC, PyFloat_FromDouble(metric));
            // Returns early, so the first metric neither changes the count of bad calls nor can
            // trigger a reduction.
            return f.get(CURRENT_LR);
        }
    } else {
        double b = as_double(best.ptr());
        double threshold = f.real(THRESHOLD);
        nb::object mode = f.get(PL_MODE);
        // The margin is absolute and the comparison strict. In "min" mode with a best of 0.5 and a
        // threshold of 0.01, a metric of 0.495 is no improvement but 0.48 is. Any mode text other
        // than "min" is treated as "max", and a NaN metric fails both comparisons.
        improved = text_is(mode.ptr(), "min") ? metric < b - threshold : metric > b + threshold;
    }
    // An improvement leaves this at zero, so storing it below also restarts the count; only calls
    // in a row add up.
    int64_t bad = 0;
    if (improved)
        f.set_steal(BEST_METRIC, PyFloat_FromDouble(metric));
    else
        bad = f.integer(NUM_BAD, "num_bad_epochs") + 1;
    f.set_steal(NUM_BAD, PyLong_FromLongLong(bad));
    // The count already includes this call, so with a patience of 3 the third call in a row
    // without improvement cuts the rate.
    if (bad >= f.integer(PATIENCE, "patience")) {
        double current = f.real(CURRENT_LR);
        // `min_lr` is the floor: with factor 0.1 a rate of 0.1 becomes 0.01, while a product below
        // the floor is replaced by `min_lr`.
        double candidate = std::max(f.real(MIN_LR), current * f.real(FACTOR));
        // Once the rate sits at the floor the candidate equals it. Then nothing is logged or
        // stored, and `num_bad_epochs` keeps counting up.
        if (candidate != current) {
            if (f.flag(VERBOSE))
                kit::logger().info("Metric plateau detected. Reducing LR: {:.6f} -> {:.6f}",
                                   current, candidate);
            store_rate(f, candidate);
            // Restarting the count gives the new rate a full `patience` of calls before the next
            // cut.
            f.set_steal(NUM_BAD, PyLong_FromLongLong(0));
        }
    }
    return f.get(CURRENT_LR);
}

// ---------------------------------------------------------------------------------------------
// WarmupScheduler

enum WarmupSlots : size_t { TARGET_LR = FIRST_OWN, WARMUP_STEPS, BASE_SCHEDULER };

void warmup_init(nb::handle self, kit::Float<"target_lr"> target_lr,
                 kit::Int<"warmup_steps"> warmup_steps,
                 kit::Any<"base_scheduler", kit::none> base_scheduler,
                 kit::Bool<"verbose", false> verbose) {
    // The ramp starts from 0.0, so `get_lr` returns 0.0 until the first step and again after a
    // `reset`.
    base_init(self, 0.0, verbose.value);
    set_field(self, F("target_lr"), nb::float_(target_lr.value));
    set_field(self, F("warmup_steps"), warmup_steps.object);
    set_field(self, F("base_scheduler"), base_scheduler.object);
    kit::logger().info("Initialized WarmupScheduler: target_lr={}, warmup_steps={}",
                       nb::float_(target_lr.value), warmup_steps.object);
}

nb::object warmup_step(nb::handle self, kit::Int<"step", kit::none> step_arg) {
    Fields f{warmup_fields, self};
    int64_t step = take_index(f, step_arg.object);
    int64_t warmup = f.integer(WARMUP_STEPS, "warmup_steps");
    nb::object new_lr;
    // The added 1 keeps the first step from training at rate zero and lands on the target in the
    // last warm-up step: for a target of 0.1 over 5 steps, step 0 gives 0.02 and step 4 gives 0.1.
    // With no warm-up steps, a non-negative step never reaches this division.
    if (step < warmup) {
        new_lr = nb::float_(float_div(f.real(TARGET_LR) * double(add(step, 1)), double(warmup)));
    } else {
        // The base scheduler is tested for truth, not for None, so an object that evaluates as
        // false is treated as absent too. Holding a reference here keeps it alive even if its step
        // replaces the field.
        nb::object base = f.get(BASE_SCHEDULER);
        if (kit::truthy(base)) {
            // the base schedule sees indexes from 0; its rate is taken as it is
            nb::object index = nb::int_(sub(step, warmup));
            // a chain of schedules that leads back to this one ends in RecursionError, not in
            // an overflow of the native stack
            if (Py_EnterRecursiveCall(" while stepping a base scheduler"))
                kit::raise_current();
            // With 5 warm-up steps, step 7 calls `step(2)` on the base. As the index is explicit,
            // the index-based schedules defined here leave their own `step_count` unchanged.
            PyObject *r = PyObject_CallMethodOneArg(base.ptr(), F("step"), index.ptr());
            // Must run before the result is checked, because `check` raises on failure and would
            // otherwise leave the interpreter's recursion count too high.
            Py_LeaveRecursiveCall();
            new_lr = nb::steal(kit::check(r));
        } else {
            new_lr = f.get(TARGET_LR);
        }
    }
    // The base may return any object, so the comparison uses Python arithmetic instead of doubles.
    // It runs only when a line could be written; otherwise the returned object is stored without
    // ever being treated as a number.
    if (f.flag(VERBOSE) && kit::logger().enabled(kit::Logger::debug_level)) {
        nb::object current = f.get(CURRENT_LR);
        nb::object diff = nb::steal(kit::check(PyNumber_Subtract(new_lr.ptr(), current.ptr())));
        nb::object size = nb::steal(kit::check(PyNumber_Absolute(diff.ptr())));
        nb::object bound = nb::float_(1e-8);
        // The comparison returns -1 on error, which `check` turns into an exception, so only a
        // clear 1 writes the line.
        if (kit::check(PyObject_RichCompareBool(size.ptr(), bound.ptr(), Py_GT)) == 1)
            kit::logger().log(kit::Logger::debug_level,
                              kit::format("Step {}: LR {:.6f} -> {:.6f}", step, current, new_lr));
    }
    // The object itself is stored and returned, with no conversion to float, so the caller gets
    // the very object the base scheduler produced.
    f.set(CURRENT_LR, new_lr);
    return new_lr;
}

// ---------------------------------------------------------------------------------------------
// create_scheduler

nb::object create_scheduler(kit::Str<"scheduler_type"> type_arg,
                            kit::Float<"initial_lr"> initial_lr, nb::kwargs kwargs) {
    // The three arrays run in parallel: one index selects the type name, the class and the keyword
    // that takes the rate. A new schedule needs an entry at the same position in each, and the
    // loop bound and the positions tested below must follow.
    static const char *names[] = {"step",     "exponential", "cosine", "cyclic",
                                  "onecycle", "plateau",     "warmup"};
    static const char *classes[] = {"StepLR",         "ExponentialLR", "CosineAnnealingLR",
                                    "CyclicLR",       "OneCycleLR",    "ReduceLROnPlateau",
                                    "WarmupScheduler"};
    static const char *rate_names[] = {"initial_lr", "initial_lr", "initial_lr", "base_lr",
                                       "max_lr",     "initial_lr", "target_lr"};
    nb::handle type = type_arg.object;
    int found = -1;
    for (int i = 0; i < 7; ++i)
        if (PyUnicode_CompareWithASCIIString(type.ptr(), names[i]) == 0 && !PyErr_Occurred())
            found = i;
    if (found < 0) {
        nb::list all;
        for (const char *n : names)
            all.append(nb::str(n));
        kit::raise_value_error("Unsupported scheduler type: " + kit::str(type) +
                               ". Supported: " + kit::repr(all));
    }
    // The class is looked up in the module by name at call time, so a class replaced there is the
    // one that gets built.
    nb::object cls = kit::this_module().attr(classes[found]);
    nb::object rate = nb::float_(initial_lr.value);
    // These are "cyclic", "onecycle" and "warmup", whose constructors have no `initial_lr`. The
    // rate goes in under their own keyword and replaces any value given for it in `kwargs`.
    if (found == 3 || found == 4 || found == 6) {
        kwargs[rate_names[found]] = rate;
        return nb::steal(kit::check(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr())));
    }
    // The remaining classes all take `initial_lr`, which is kept in a separate dict so that
    // `kwargs` is passed on as received.
    nb::dict first;
    first["initial_lr"] = rate;
    return kit::call_with_keywords(cls, first, kwargs);
}

#undef F

}  // namespace

}  // namespace lumenor::ml

using namespace lumenor::ml;

LUMENOR_MODULE(m) {
    m.doc() = "Learning-rate schedules for a training loop: step and exponential decay, cosine "
              "annealing, "
              "cyclic, one-cycle, plateau reduction, linear warm-up, and `create_scheduler`.";
    kit::import_cached("numpy");
    // ABC as the base is what lets the abstract `step` block instantiation of the base class and
    // of subclasses that do not define it.
    nb::object abc_base = nb::make_tuple(kit::import_cached("abc", "ABC"));

    auto slots = [](std::initializer_list<const char *> names) {
        nb::list l;
        for (const char *n : names)
            l.append(nb::str(n));
        return nb::tuple(l);
    };
    // The `__dict__` entry allows extra attributes and `__weakref__` allows weak references. Both
    // are inherited, so the subclasses list only the slots they add.
    nb::object base =
        kit::ClassBuilder(m, "LRScheduler", abc_base)
            .attr("__slots__", slots({"initial_lr", "verbose", "current_lr", "step_count",
                                      "__dict__", "__weakref__"}))
            .doc("Base of the learning-rate schedules. Fields: `initial_lr`, `verbose`, "
                 "`current_lr` (the rate last "
                 "computed) and `step_count` (steps taken without an explicit index). Every field "
                 "is public; each step "
                 "reads the fields afresh. Subclasses provide `step`.")
            .def("__init__", &scheduler_init)
            .def(
                "step",
                [](nb::handle, kit::Int<"epoch", kit::none>) -> nb::object { return nb::none(); },
                kit::abstract, "Computes, stores and returns the next rate.")
            .def("reset", &scheduler_reset, kit::plain,
                 "Sets `current_lr` back to `initial_lr` and `step_count` to 0.")
            .def(
                "get_lr", [](nb::handle self) { return field(self, LUMENOR_INTERN("current_lr")); },
                kit::plain, "The rate last computed.")
            .finish();
    nb::object bases = nb::make_tuple(base);

    nb::object StepLR_cls =
        kit::ClassBuilder(m, "StepLR", bases)
            .attr("__slots__", slots({"step_size", "gamma"}))
            .doc("initial_lr * gamma ** (epoch // step_size).\n\n"
                 "Equals torch.optim.lr_scheduler.StepLR(optimizer, step_size, gamma) at the same "
                 "epoch.")
            .def("__init__", &step_lr_init)
            .def("step", &step_lr_step, kit::plain,
                 "The rate of `epoch` (default: `step_count`, which then advances).")
            .finish();
    // The table is built from the finished class. The four shared names must come first, at
    // indexes 0 to 3, followed here by `step_size` at 4 and `gamma` at 5 to match StepSlots.
    step_fields = kit::SlotFields(
        StepLR_cls, {"initial_lr", "verbose", "current_lr", "step_count", "step_size", "gamma"});
    nb::object ExponentialLR_cls =
        kit::ClassBuilder(m, "ExponentialLR", bases)
            .attr("__slots__", slots({"gamma"}))
            .doc("initial_lr * gamma ** epoch.\n\n"
                 "Equals torch.optim.lr_scheduler.ExponentialLR(optimizer, gamma) at the same "
                 "epoch.")
            .def("__init__", &exp_lr_init)
            .def("step", &exp_lr_step, kit::plain,
                 "The rate of `epoch` (default: `step_count`, which then advances).")
            .finish();
    exp_fields = kit::SlotFields(ExponentialLR_cls,
                                 {"initial_lr", "verbose", "current_lr", "step_count", "gamma"});
    nb::object CosineAnnealingLR_cls =
        kit::ClassBuilder(m, "CosineAnnealingLR", bases)
            .attr("__slots__", slots({"T_max", "eta_min"}))
            .doc("eta_min + (initial_lr - eta_min) * (1 + cos(pi * epoch / T_max)) / 2, repeating "
                 "with period 2 * T_max.\n\n"
                 "Equals torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max, eta_min) at "
                 "the same epoch "
                 "(torch's closed form).")
            .def("__init__", &cosine_init)
            .def("step", &cosine_step, kit::plain,
                 "The rate of `epoch` (default: `step_count`, which then advances).")
            .finish();
    cosine_fields = kit::SlotFields(CosineAnnealingLR_cls, {"initial_lr", "verbose", "current_lr",
                                                            "step_count", "T_max", "eta_min"});
    nb::object CyclicLR_cls =
        kit::ClassBuilder(m, "CyclicLR", bases)
            .attr("__slots__", slots({"base_lr", "max_lr", "step_size", "mode", "gamma"}))
            .doc("A triangular wave between `base_lr` and `max_lr` with `step_size` iterations per "
                 "half cycle; mode "
                 "\"triangular\" (constant amplitude), \"triangular2\" (halved each cycle) or "
                 "\"exp_range\" (scaled by "
                 "gamma ** iteration).\n\n"
                 "Equals torch.optim.lr_scheduler.CyclicLR(optimizer, base_lr, max_lr, "
                 "step_size_up=step_size, "
                 "mode=mode, gamma=gamma, cycle_momentum=False) after the same number of "
                 "iterations.")
            .def("__init__", &cyclic_init)
            .def("step", &cyclic_step, kit::plain,
                 "The rate of `iteration` (default: `step_count`, which then advances).")
            .finish();
    cyclic_fields =
        kit::SlotFields(CyclicLR_cls, {"initial_lr", "verbose", "current_lr", "step_count",
                                       "base_lr", "max_lr", "step_size", "mode", "gamma"});
    nb::object OneCycleLR_cls =
        kit::ClassBuilder(m, "OneCycleLR", bases)
            .attr("__slots__", slots({"max_lr", "total_steps", "pct_start", "div_factor",
                                      "final_div_factor", "step_size_up", "step_size_down"}))
            .doc("A linear rise from max_lr / div_factor to max_lr over int(total_steps * "
                 "pct_start) iterations, then a "
                 "linear fall to max_lr / final_div_factor at iteration total_steps; later "
                 "iterations keep that final "
                 "rate.\n\n"
                 "OneCycleLR(max_lr, T, pct, div, fdiv) equals "
                 "torch.optim.lr_scheduler.OneCycleLR(optimizer, max_lr, "
                 "total_steps=T + 1, pct_start=(floor(T * pct) + 1) / (T + 1), "
                 "anneal_strategy=\"linear\", "
                 "div_factor=div, final_div_factor=fdiv / div, cycle_momentum=False, "
                 "three_phase=False) for iterations "
                 "0 to T.")
            .def("__init__", &onecycle_init)
            .def("step", &onecycle_step, kit::plain,
                 "The rate of `iteration` (default: `step_count`, which then advances).")
            .finish();
    // `pct_start` and `div_factor` must stay in the list although the step reads neither: removing
    // one would shift the indexes of every field after it, up to `step_size_down` at 10.
    onecycle_fields =
        kit::SlotFields(OneCycleLR_cls, {"initial_lr", "verbose", "current_lr", "step_count",
                                         "max_lr", "total_steps", "pct_start", "div_factor",
                                         "final_div_factor", "step_size_up", "step_size_down"});
    nb::object ReduceLROnPlateau_cls =
        kit::ClassBuilder(m, "ReduceLROnPlateau", bases)
            .attr("__slots__", slots({"mode", "factor", "patience", "threshold", "min_lr",
                                      "best_metric", "num_bad_epochs"}))
            .doc("Multiplies the rate by `factor` (down to `min_lr`) once `patience` calls in a "
                 "row brought no "
                 "improvement of the metric by more than the absolute `threshold`. A metric that "
                 "is not a number is "
                 "never an improvement and never becomes the best value.\n\n"
                 "ReduceLROnPlateau(initial_lr, mode, factor, patience=p, threshold, min_lr) "
                 "follows "
                 "torch.optim.lr_scheduler.ReduceLROnPlateau(optimizer, mode, factor, patience=p - "
                 "1, threshold, "
                 "threshold_mode=\"abs\", min_lr=min_lr).")
            .def("__init__", &plateau_init)
            .def("step", &plateau_step, kit::plain,
                 "Takes the epoch's metric and returns the current rate.")
            .finish();
    // The list follows PlateauSlots, not the order of the constructor's arguments: `mode` is at 4
    // and the two running-state fields close it at 9 and 10.
    plateau_fields =
        kit::SlotFields(ReduceLROnPlateau_cls,
                        {"initial_lr", "verbose", "current_lr", "step_count", "mode", "factor",
                         "patience", "threshold", "min_lr", "best_metric", "num_bad_epochs"});
    nb::object WarmupScheduler_cls =
        kit::ClassBuilder(m, "WarmupScheduler", bases)
            .attr("__slots__", slots({"target_lr", "warmup_steps", "base_scheduler"}))
            .doc("A linear ramp target_lr * (step + 1) / warmup_steps, then `target_lr`, or the "
                 "rates of "
                 "`base_scheduler.step(step - warmup_steps)` when a base scheduler is given.")
            .def("__init__", &warmup_init)
            .def("step", &warmup_step, kit::plain,
                 "The rate of `step` (default: `step_count`, which then advances).")
            .finish();
    warmup_fields =
        kit::SlotFields(WarmupScheduler_cls, {"initial_lr", "verbose", "current_lr", "step_count",
                                              "target_lr", "warmup_steps", "base_scheduler"});

    kit::def(m, "create_scheduler", &create_scheduler, kit::plain,
             "Builds a scheduler by type name: \"step\", \"exponential\", \"cosine\", \"cyclic\", "
             "\"onecycle\", "
             "\"plateau\" or \"warmup\", with the rate and the class's keyword settings.");
}
