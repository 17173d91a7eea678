// A guard that pauses the cyclic garbage collector while native code makes many new objects
// and runs no Python code meanwhile (a bulk append of gates): the new gates, lists and
// dictionaries are not scanned again and again as they pile up. The collector's state is
// restored when the guard ends.
#pragma once

#include <Python.h>

namespace lumenor::domain {

class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    /// A guard that pauses nothing until `start()` (for one that pauses only on some paths).
    struct Idle {};
    explicit CollectorPause(Idle) : was_enabled_(false) {}
    void start() {
        if (!was_enabled_)
            was_enabled_ = PyGC_Disable() == 1;
    }
    ~CollectorPause() {
        if (was_enabled_)
            PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool was_enabled_;
};

}  // namespace lumenor::domain
