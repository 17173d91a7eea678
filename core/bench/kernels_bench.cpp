// Throughput of the optimised gate kernels against the reference kernels and across loop policies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/statevector.hpp"

using namespace lumenor::core;

namespace {

/// Keeps results alive so that pure computations are not optimised away.
volatile double sink = 0;

/// Best of `reps` timed calls, which is the least disturbed by other load on the machine.
template <typename Fn>
double seconds_per_call(Fn &&fn, int reps) {
    fn();  // warm-up
    // Starts above any real timing, so the first timed call replaces it. With `reps` at 0 or below
    // the loop is skipped and 1e300 itself is returned.
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        // steady_clock is monotonic, so an adjustment of the system time cannot distort or negate
        // an interval.
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// `s` is seconds per call. The rate divides all 2^n amplitudes by it, whatever share the operation
// touches: n = 22 in 0.004194304 s prints 4.194 ms and 1.00 Gamp/s.
void report(const std::string &name, qubit_t n, double s) {
    const double amps = static_cast<double>(index_t{1} << n);
    std::printf("%-34s n=%2zu  %9.3f ms  %7.2f Gamp/s\n", name.c_str(), n, s * 1e3, amps / s / 1e9);
}

}  // namespace

int main(int argc, char **argv) {
    // The multi-qubit cases below use qubits 0, 5 and n - 1, which are distinct and in range only
    // from n = 7 up.
    const qubit_t n = argc > 1 ? std::stoul(argv[1]) : 22;
    const int reps = argc > 2 ? std::stoi(argv[2]) : 10;
    // A fixed seed gives every run the same amplitudes, so timings of different builds compare
    // like with like.
    std::mt19937_64 rng(1);
    std::normal_distribution<double> g;
    aligned_vector<cplx<double>> psi(index_t{1} << n);
    // The state is left unnormalised. The gates are unitary, so repeated passes keep its norm up
    // to rounding and the values neither blow up nor fade to subnormals.
    for (auto &a : psi)
        a = {g(rng), g(rng)};
    // The kernels update `psi` in place through this view, so each timed call starts from the
    // previous call's output.
    std::span<cplx<double>> s(psi);
    const auto h = gates::H<double>();
    const auto rz = gates::RZ(0.3);
    const auto ms = gates::MS(0.1, 0.2, 0.3);
    const auto ccx = gates::TOFFOLI<double>();
    const ThreadedFor threaded;

    // Paired amplitudes lie 2^q apart, so the three qubits cover neighbours, a middle stride and
    // half the state: 1, 2048 and 2097152 for n = 22.
    for (qubit_t q : {qubit_t{0}, n / 2, n - 1}) {
        const std::string at = " q=" + std::to_string(q);
        report("apply_1q_basic H" + at, n,
               seconds_per_call([&] { kernels::apply_1q_basic(s, h, q); }, reps));
        report("apply_1q H" + at, n, seconds_per_call([&] { kernels::apply_1q(s, h, q); }, reps));
        report("apply_1q RZ (diagonal)" + at, n,
               seconds_per_call([&] { kernels::apply_1q(s, rz, q); }, reps));
        report("apply_1q H threaded" + at, n,
               seconds_per_call([&] { kernels::apply_1q(s, h, q, threaded); }, reps));
    }
    // Qubits 0 and n - 1 combine the shortest and the longest stride in one gate.
    report("apply_2q_basic MS (0, n-1)", n,
           seconds_per_call([&] { kernels::apply_2q_basic(s, ms, 0, n - 1); }, reps));
    report("apply_2q MS (0, n-1)", n,
           seconds_per_call([&] { kernels::apply_2q(s, ms, 0, n - 1); }, reps));
    report("apply_2q MS threaded (0, n-1)", n,
           seconds_per_call([&] { kernels::apply_2q(s, ms, 0, n - 1, threaded); }, reps));
    const std::span<const cplx<double>> ccx_span(ccx);
    report(
        "apply_matrix_basic CCX", n,
        seconds_per_call([&] { kernels::apply_matrix_basic(s, ccx_span, {0, 5, n - 1}); }, reps));
    report("apply_matrix CCX", n,
           seconds_per_call([&] { kernels::apply_matrix(s, ccx_span, {0, 5, n - 1}); }, reps));
    const std::span<const cplx<double>> x_span(gates::X<double>());
    // Only the quarter of the amplitudes with bits 0 and 5 both set can change, but the printed
    // rate still counts all 2^n.
    report("apply_controlled X, 2 controls", n,
           seconds_per_call([&] { kernels::apply_controlled(s, x_span, {0, 5}, {n - 1}); }, reps));

    // Fresh states: a new |0…0⟩ and one gate pass over it (which is where a fresh block's pages
    // are first touched), against the same pass over a state already in memory. The old storage,
    // a value-initialised aligned_vector, takes a page fault per 4 KiB; StateVector's large
    // blocks come zeroed on huge pages.
    const double pass = seconds_per_call([&] { kernels::apply_1q(s, h, n - 1); }, reps);
    report("H pass over a state in memory", n, pass);
    const double old_fresh = seconds_per_call(
        [&] {
            aligned_vector<cplx<double>> fresh(index_t{1} << n);
            fresh[0] = 1;
            kernels::apply_1q(std::span<cplx<double>>(fresh), h, n - 1);
            // The volatile write makes the result observable, so the pass cannot be dropped as
            // dead work.
            sink = sink + fresh[1].real();
        },
        reps);
    report("fresh aligned_vector + H pass", n, old_fresh);
    const double new_fresh = seconds_per_call(
        [&] {
            StateVector<double> fresh(n);
            fresh.apply_1q(h, n - 1);
            sink = sink + fresh.amplitudes()[1].real();
        },
        reps);
    report("fresh StateVector + H pass", n, new_fresh);
    // The extra time over a pass in memory, in units of that pass: 10 ms against a 4 ms pass
    // prints 1.50. Timing noise can make it slightly negative.
    std::printf("%-34s n=%2zu  aligned_vector %.2f passes, StateVector %.2f passes\n",
                "cost of a fresh state", n, (old_fresh - pass) / pass, (new_fresh - pass) / pass);
    const double old_copy = seconds_per_call(
        [&] {
            aligned_vector<cplx<double>> copy(psi);
            sink = sink + copy[1].real();
        },
        reps);
    report("copy into aligned_vector", n, old_copy);
    // Built once outside the timed lambda, so the next measurement covers only the copy, its read
    // and its release.
    StateVector<double> sv(n, psi);
    const double new_copy = seconds_per_call(
        [&] {
            StateVector<double> copy(sv);
            sink = sink + copy.amplitudes()[1].real();
        },
        reps);
    report("copy of a StateVector", n, new_copy);

    report("expectation_z", n, seconds_per_call([&] { sink = sink + sv.expectation_z(3); }, reps));
    std::mt19937_64 srng(2);
    // `srng` advances between calls, so each repetition draws different shots. The rate column
    // still counts 2^n amplitudes, not shots.
    report("sample 100000 shots", n,
           seconds_per_call(
               [&] { sink = sink + static_cast<double>(sv.sample(100000, srng).size()); }, reps));
    return 0;
}
