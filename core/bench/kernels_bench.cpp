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
double seconds_per_call(Fn&& fn, int reps) {
  fn();  // warm-up
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void report(const std::string& name, qubit_t n, double s) {
  const double amps = static_cast<double>(index_t{1} << n);
  std::printf("%-34s n=%2zu  %9.3f ms  %7.2f Gamp/s\n", name.c_str(), n, s * 1e3, amps / s / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const qubit_t n = argc > 1 ? std::stoul(argv[1]) : 22;
  const int reps = argc > 2 ? std::stoi(argv[2]) : 10;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> g;
  aligned_vector<cplx<double>> psi(index_t{1} << n);
  for (auto& a : psi) a = {g(rng), g(rng)};
  std::span<cplx<double>> s(psi);
  const auto h = gates::H<double>();
  const auto rz = gates::RZ(0.3);
  const auto ms = gates::MS(0.1, 0.2, 0.3);
  const auto ccx = gates::TOFFOLI<double>();
  const ThreadedFor threaded;

  for (qubit_t q : {qubit_t{0}, n / 2, n - 1}) {
    const std::string at = " q=" + std::to_string(q);
    report("apply_1q_basic H" + at, n, seconds_per_call([&] { kernels::apply_1q_basic(s, h, q); }, reps));
    report("apply_1q H" + at, n, seconds_per_call([&] { kernels::apply_1q(s, h, q); }, reps));
    report("apply_1q RZ (diagonal)" + at, n, seconds_per_call([&] { kernels::apply_1q(s, rz, q); }, reps));
    report("apply_1q H threaded" + at, n, seconds_per_call([&] { kernels::apply_1q(s, h, q, threaded); }, reps));
  }
  report("apply_2q_basic MS (0, n-1)", n, seconds_per_call([&] { kernels::apply_2q_basic(s, ms, 0, n - 1); }, reps));
  report("apply_2q MS (0, n-1)", n, seconds_per_call([&] { kernels::apply_2q(s, ms, 0, n - 1); }, reps));
  report("apply_2q MS threaded (0, n-1)", n,
         seconds_per_call([&] { kernels::apply_2q(s, ms, 0, n - 1, threaded); }, reps));
  const std::span<const cplx<double>> ccx_span(ccx);
  report("apply_matrix_basic CCX", n,
         seconds_per_call([&] { kernels::apply_matrix_basic(s, ccx_span, {0, 5, n - 1}); }, reps));
  report("apply_matrix CCX", n, seconds_per_call([&] { kernels::apply_matrix(s, ccx_span, {0, 5, n - 1}); }, reps));
  const std::span<const cplx<double>> x_span(gates::X<double>());
  report("apply_controlled X, 2 controls", n,
         seconds_per_call([&] { kernels::apply_controlled(s, x_span, {0, 5}, {n - 1}); }, reps));

  StateVector<double> sv(n, psi);
  report("expectation_z", n, seconds_per_call([&] { sink = sink + sv.expectation_z(3); }, reps));
  std::mt19937_64 srng(2);
  report("sample 100000 shots", n, seconds_per_call([&] { sink = sink + static_cast<double>(sv.sample(100000, srng).size()); }, reps));
  return 0;
}
