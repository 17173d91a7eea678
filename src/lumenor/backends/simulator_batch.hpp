// Runs a list of circuits on a simulator backend, one parameter set per circuit.
#pragma once

#include "lumenor/kit/kit.hpp"

#include <optional>
#include <string>

namespace lumenor::backends {

/// `[self.execute(c, shots=shots, parameters=p) for c, p in zip(circuits, parameters)]`, with
/// `parameters` None for none at all; a parameter list of another length than the circuit
/// list is refused before anything runs (zip would drop circuits silently).
inline kit::nb::object execute_each(kit::nb::handle self, kit::nb::handle circuits,
                                    kit::nb::handle shots, kit::nb::handle parameters) {
    namespace nb = kit::nb;
    using namespace nb::literals;
    Py_ssize_t n = PyList_GET_SIZE(circuits.ptr());
    if (!parameters.is_none()) {
        Py_ssize_t k = PyList_GET_SIZE(parameters.ptr());
        if (k != n)
            kit::raise_value_error("execute_batch needs one parameter set per circuit: got " +
                                   std::to_string(n) + " circuits and " + std::to_string(k) +
                                   " parameter sets");
    }
    nb::object execute = self.attr("execute");
    nb::list results;
    // Snapshots of both lists: each run is Python code that may change them.
    kit::Snapshot runs(circuits);
    std::optional<kit::Snapshot> sets;
    if (!parameters.is_none())
        sets.emplace(parameters);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle entry = sets ? (*sets)[i] : nb::handle(Py_None);
        results.append(execute(runs[i], "shots"_a = shots, "parameters"_a = entry));
    }
    return results;
}

}  // namespace lumenor::backends
