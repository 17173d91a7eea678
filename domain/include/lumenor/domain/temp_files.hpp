// Temporary files and folders that name the process writing them, so that whoever finds one
// later can tell a write still under way from the leftover of a writer that was killed.
//
//     std::string tag = domain::writer_tag();          // "<pid>-<start>" of this process
//     domain::writer_gone(tag);                         // false while that process runs
//     nb::object tmp = domain::temp_path_beside(target);    // ".<name>.<pid>-<start>-<hex>.tmp"
//     domain::remove_stale_temps(dir, [](std::string_view name) { return name == "model.pkl"; });
//
// A process is named by its id and its start time (clock ticks since boot, from /proc), so a
// process id the system has handed to a new process does not keep a dead writer's files alive.
// Where /proc is missing the start time is 0 and only the process id is checked.
#pragma once

#include "lumenor/kit/python.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

namespace lumenor::domain {

namespace kit = lumenor::kit;
namespace nb = nanobind;

struct ProcessState {
    bool known = false;   ///< /proc could be read for the process
    bool zombie = false;  ///< ended, not yet reaped
    uint64_t start = 0;   ///< start time in clock ticks since boot
};

inline ProcessState process_state(long pid) {
    ProcessState out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in)
        return out;
    std::stringstream text;
    text << in.rdbuf();
    std::string line = text.str();
    size_t close = line.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos)
        return out;
    std::istringstream fields(line.substr(close + 1));
    std::string state, field;
    fields >> state;
    // Fields 4 to 21 come before the start time (field 22).
    for (int i = 4; i <= 21 && fields >> field;)
        ++i;
    if (!(fields >> out.start))
        return out;
    out.known = true;
    out.zombie = state == "Z" || state == "X";
    return out;
}

/// "<pid>-<start>" of this process.
inline const std::string &writer_tag() {
    static const std::string tag = [] {
        long pid = (long) ::getpid();
        return std::to_string(pid) + "-" + std::to_string(process_state(pid).start);
    }();
    return tag;
}

/// Parses "<pid>-<start>"; false for anything else.
inline bool parse_writer_tag(std::string_view tag, long &pid, uint64_t &start) {
    size_t dash = tag.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= tag.size())
        return false;
    const char *b = tag.data(), *e = tag.data() + tag.size();
    auto [p1, e1] = std::from_chars(b, b + dash, pid);
    auto [p2, e2] = std::from_chars(b + dash + 1, e, start);
    return e1 == std::errc() && p1 == b + dash && e2 == std::errc() && p2 == e && pid > 0;
}

/// True when the process a tag names has ended (or the id now belongs to another process).
/// A tag that does not parse names no writer that could still be at work: true.
inline bool writer_gone(std::string_view tag) {
    long pid = 0;
    uint64_t start = 0;
    if (!parse_writer_tag(tag, pid, start))
        return true;
    if (tag == writer_tag())
        return false;
    if (::kill((pid_t) pid, 0) != 0 && errno == ESRCH)
        return true;
    ProcessState now = process_state(pid);
    if (!now.known)
        return false;  // it exists (kill said so) but cannot be looked into: keep its files
    return now.zombie || (start != 0 && now.start != start);
}

inline std::string random_hex(int digits) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char *hex = "0123456789abcdef";
    std::string s;
    uint64_t r = rng();
    for (int i = 0; i < digits; ++i, r >>= 4) {
        if (i == 16)
            r = rng();
        s.push_back(hex[r & 15]);
    }
    return s;
}

/// ".<name>.<pid>-<start>-<16 hex>.tmp" in the folder of `target` (a text path).
inline nb::object temp_path_beside(nb::handle target) {
    nb::handle os_path = kit::import_cached("os.path");
    nb::object dir = os_path.attr("dirname")(target), base = os_path.attr("basename")(target);
    std::string name = "." + kit::str(base) + "." + writer_tag() + "-" + random_hex(16) + ".tmp";
    return os_path.attr("join")(dir, nb::str(name.c_str(), name.size()));
}

inline bool all_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return !s.empty();
}

/// The temp file's target name and whether its writer is gone, for a name of the form above;
/// false when `entry` is no such name. Names of earlier releases (".<name>.<hex>.tmp", 12 or
/// 16 hex digits, which carry no writer) count as gone.
inline bool stale_temp(std::string_view entry, std::string_view &target) {
    if (entry.size() < 7 || entry[0] != '.' || entry.substr(entry.size() - 4) != ".tmp")
        return false;
    std::string_view middle = entry.substr(1, entry.size() - 5);
    size_t dot = middle.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    target = middle.substr(0, dot);
    std::string_view token = middle.substr(dot + 1);
    size_t last = token.rfind('-');
    if (last == std::string_view::npos)
        return (token.size() == 12 || token.size() == 16) && all_hex(token);
    std::string_view tag = token.substr(0, last), hex = token.substr(last + 1);
    long pid;
    uint64_t start;
    if (hex.size() != 16 || !all_hex(hex) || !parse_writer_tag(tag, pid, start))
        return false;
    return writer_gone(tag);
}

/// Removes, from folder `dir`, the temp files of the form above whose writer is gone and whose
/// target name `mine` accepts. A file that vanishes meanwhile, or cannot be removed, is left.
template <typename Mine>
void remove_stale_temps(nb::handle dir, Mine &&mine) {
    nb::handle os = kit::import_cached("os");
    nb::object folder = nb::borrow(dir);
    if (PyUnicode_Check(dir.ptr()) && PyUnicode_GetLength(dir.ptr()) == 0)
        folder = nb::str(".");
    nb::object entries;
    try {
        entries = os.attr("listdir")(folder);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError))
            throw;
        return;
    }
    for (nb::handle entry : entries) {
        if (!PyUnicode_Check(entry.ptr()))
            continue;
        std::string name = nb::cast<std::string>(entry);
        std::string_view target;
        if (!stale_temp(name, target) || !mine(target))
            continue;
        try {
            os.attr("unlink")(kit::import_cached("os.path", "join")(folder, entry));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
    }
}

}  // namespace lumenor::domain
