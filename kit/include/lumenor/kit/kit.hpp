// The binding kit: everything an extension module of lumenor builds on.
#pragma once

#include "lumenor/kit/prelude.hpp"
#include "lumenor/kit/entry.hpp"
