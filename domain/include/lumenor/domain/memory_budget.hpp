// What this process may still allocate, for builders that size what they are asked to make
// before they make it: a request that cannot fit is refused with a MemoryError naming the
// bytes it needs, instead of growing until an allocation fails deep inside (or the kernel
// ends the process).
//
//     domain::require_memory((double) n * bytes_per_gate, "a circuit of " + std::to_string(n) + " gates");
#pragma once

#include "lumenor/kit/kit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace lumenor::domain {

namespace memory_detail {

/// The number after `key` in a /proc-style "key: value kB" file, in bytes; -1 if absent.
inline double meminfo_bytes(const char *path, const std::string &key) {
    std::ifstream in(path);
    std::string name, unit;
    double value;
    while (in >> name >> value) {
        std::getline(in, unit);
        if (name == key)
            return unit.find("kB") != std::string::npos ? value * 1024.0 : value;
    }
    return -1;
}

/// One number of a cgroup file; "max" and a missing file read as unlimited.
inline double cgroup_value(const char *path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max")
        return INFINITY;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end && *end == '\0' ? v : INFINITY;
}

/// Address space this process maps now (bytes), from /proc/self/statm; 0 if unknown.
inline double mapped_bytes() {
    std::ifstream in("/proc/self/statm");
    double pages = 0;
    if (!(in >> pages))
        return 0;
    const long page = sysconf(_SC_PAGE_SIZE);
    return page > 0 ? pages * (double) page : 0;
}

}  // namespace memory_detail

/// Bytes this process may still allocate: the memory the system reports available, capped by
/// the cgroup's headroom and by what the address-space and data limits leave above what the
/// process maps already.
inline double available_memory() {
    double avail = memory_detail::meminfo_bytes("/proc/meminfo", "MemAvailable:");
    if (avail < 0) {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        avail = pages > 0 && page > 0 ? (double) pages * (double) page : INFINITY;
    }
    const double cg_max = memory_detail::cgroup_value("/sys/fs/cgroup/memory.max");
    if (std::isfinite(cg_max))
        avail = std::min(avail, std::max(0.0, cg_max - memory_detail::cgroup_value(
                                                           "/sys/fs/cgroup/memory.current")));
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit lim{};
        if (getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
            avail = std::min(avail,
                             std::max(0.0, (double) lim.rlim_cur - memory_detail::mapped_bytes()));
    }
    return avail;
}

/// "16.0 GiB", "256.0 MiB", "8.0 TiB".
inline std::string bytes_text(double bytes) {
    static const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    if (!std::isfinite(bytes))
        return "more than 2**1024 bytes";
    int u = 0;
    while (bytes >= 1024.0 && u < 8) {
        bytes /= 1024.0;
        ++u;
    }
    char text[64];
    if (bytes >= 1e6)
        std::snprintf(text, sizeof text, "%.3g %s", bytes, units[u]);
    else
        std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

/// MemoryError "<what> needs about <bytes>, and <available> of memory are available" when
/// `bytes` cannot be allocated here; nothing for requests below 64 MiB, which any machine
/// that runs the interpreter has.
inline void require_memory(double bytes, const std::string &what) {
    if (bytes < 0x1p26)
        return;
    const double avail = available_memory();
    if (bytes <= avail)
        return;
    kit::raise(PyExc_MemoryError, what + " needs about " + bytes_text(bytes) + ", and " +
                                      bytes_text(avail) + " of memory are available");
}

}  // namespace lumenor::domain
