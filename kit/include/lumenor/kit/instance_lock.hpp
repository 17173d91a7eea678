// A per-instance re-entrant lock for classes whose calls must each be applied whole when
// several threads share one instance.
//
//     kit::new_instance_lock(self);              // in __init__: self._lock = threading.RLock()
//     kit::InstanceLock guard(self);             // at the top of a method: held until it returns
//
// Waiting for the lock releases the interpreter lock (RLock.acquire does), so a thread blocked
// here lets the holder run on. An instance built without the lock (a subclass that skipped
// __init__) is not locked.
#pragma once

#include "lumenor/kit/python.hpp"

namespace lumenor::kit {

void new_instance_lock(nb::handle self);

class InstanceLock {
public:
    explicit InstanceLock(nb::handle self);
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

private:
    nb::object lock_;
};

}  // namespace lumenor::kit
