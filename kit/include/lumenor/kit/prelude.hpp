// The kit without the module entry point: what every module shares, compiled once into the
// precompiled header of the modules (see entry.hpp).
#pragma once

#include "lumenor/kit/args.hpp"
#include "lumenor/kit/calls.hpp"
#include "lumenor/kit/classes.hpp"
#include "lumenor/kit/coroutine.hpp"
#include "lumenor/kit/enums.hpp"
#include "lumenor/kit/errors.hpp"
#include "lumenor/kit/function.hpp"
#include "lumenor/kit/gather.hpp"
#include "lumenor/kit/idioms.hpp"
#include "lumenor/kit/instance_lock.hpp"
#include "lumenor/kit/interpreter.hpp"
#include "lumenor/kit/json_text.hpp"
#include "lumenor/kit/module.hpp"
#include "lumenor/kit/overrides.hpp"
#include "lumenor/kit/python.hpp"
#include "lumenor/kit/run_sync.hpp"
#include "lumenor/kit/threads.hpp"
#include "lumenor/kit/walk.hpp"
