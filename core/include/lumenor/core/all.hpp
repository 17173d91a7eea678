// Umbrella header: the whole numerical core in one include.
#pragma once

#include "lumenor/core/bitstrings.hpp"
#include "lumenor/core/density.hpp"
#include "lumenor/core/errors.hpp"
#include "lumenor/core/gates.hpp"
#include "lumenor/core/kernels.hpp"
#include "lumenor/core/linalg.hpp"
#include "lumenor/core/parallel.hpp"
#include "lumenor/core/sampling.hpp"
#include "lumenor/core/statevector.hpp"
#include "lumenor/core/types.hpp"
#include "lumenor/core/unitary.hpp"
