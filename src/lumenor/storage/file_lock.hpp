// Advisory locks (flock) on a folder or a file, taken by every process and thread that shares
// it around the steps that must not interleave: shared by those who read, exclusive by those
// who change what readers see.
//
//     storage::PathLock held(folder, storage::LockMode::shared, false, parent);  // with a turnstile
//     storage::PathLock held(lock_file, storage::LockMode::exclusive, true);      // created if missing
//
// Each lock opens a descriptor of its own, so two threads of one process exclude each other as
// two processes do; a thread that already holds the lock of a folder or file (the same one,
// whatever the path it was named by) takes it again at no cost. The wait releases the
// interpreter lock (through kit::Unlocked) and lets signal handlers run (Ctrl-C ends it). A
// lock ends with its holder, also when the process is killed, so nothing is left to clean.
#pragma once

#include "lumenor/kit/python.hpp"

#include <cerrno>
#include <cstddef>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumenor::storage {

namespace nb = nanobind;

enum class LockMode { shared, exclusive };

class PathLock {
public:
    /// Takes the lock of `path` (text or a path object). A file is created when `create_file`
    /// is set and it is missing; otherwise `path` must exist (a folder, typically).
    ///
    /// With a `turnstile` (another folder or file, typically the parent folder), every taker
    /// passes it exclusively on the way in and gives it up once it holds the lock: a writer
    /// waiting for its exclusive lock then keeps new readers out, so readers that follow one
    /// another closely cannot keep it waiting. A turnstile that cannot be opened or locked is
    /// passed by.
    ///
    /// Where the file system offers no such locks (`unsupported`), a lock that is not
    /// `required` is taken as held and guards nothing; a required one raises OSError.
    PathLock(nb::handle path, LockMode mode, bool create_file = false,
             nb::handle turnstile = nb::handle(), bool required = true) {
        fd_ = open_path(path, create_file);
        if (fd_ < 0)
            raise_os_error(path);
        struct stat st{};
        if (::fstat(fd_, &st) != 0)
            fail(path, errno);
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        if (Held *h = find(dev_, ino_)) {
            close_fd();
            if (h->mode == LockMode::shared && mode == LockMode::exclusive)
                lumenor::kit::raise_runtime_error("internal error: an exclusive lock of " +
                                                  lumenor::kit::str(path) +
                                                  " asked for while this thread holds it shared");
            ++h->depth;
            nested_ = true;
            return;
        }
        int op = mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
        // A reader passes the turnstile always (a shared lock would be granted beside the other
        // readers while a writer waits); a writer only when it has to wait.
        bool free_now = mode == LockMode::exclusive && ::flock(fd_, op | LOCK_NB) == 0;
        if (!free_now && mode == LockMode::exclusive && unsupported(errno) && !required) {
            close_fd();
            released_ = true;
            return;
        }
        if (!free_now) {
            int gate = -1;
            try {
                gate = turnstile.is_valid() ? open_path(turnstile, false) : -1;
            } catch (...) {
                close_fd();
                throw;
            }
            if (gate >= 0) {
                struct stat gst{};
                if (::fstat(gate, &gst) != 0 || (gst.st_dev == dev_ && gst.st_ino == ino_) ||
                    find(gst.st_dev, gst.st_ino)) {
                    ::close(gate);  // the lock itself, or one this thread holds: passed by
                    gate = -1;
                }
            }
            if (gate >= 0 && wait_for(gate, LOCK_EX) != 0) {
                int err = errno;
                ::close(gate);
                gate = -1;
                if (!unsupported(err))
                    fail(turnstile, err);
            }
            int rc = wait_for(fd_, op), err = errno;
            if (gate >= 0) {
                ::flock(gate, LOCK_UN);
                ::close(gate);
            }
            if (rc != 0 && unsupported(err) && !required) {
                close_fd();
                released_ = true;
                return;
            }
            if (rc != 0)
                fail(path, err);
        }
        held().push_back({dev_, ino_, mode, 0});
    }

    PathLock(const PathLock &) = delete;
    PathLock &operator=(const PathLock &) = delete;

    ~PathLock() { release(); }

    /// The descriptor of the lock (-1 for a lock this thread already held): a lock file's
    /// content may be read and written through it while the lock is held.
    int fd() const { return fd_; }

    /// Gives the lock up before the end of the scope.
    void release() {
        if (released_)
            return;
        released_ = true;
        std::vector<Held> &all = held();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].dev != dev_ || all[i].ino != ino_)
                continue;
            if (nested_) {
                --all[i].depth;
            } else {
                all.erase(all.begin() + (std::ptrdiff_t) i);
                ::flock(fd_, LOCK_UN);
                close_fd();
            }
            return;
        }
        close_fd();
    }

private:
    struct Held {
        dev_t dev;
        ino_t ino;
        LockMode mode;
        int depth;
    };

    /// The locks this thread holds.
    static std::vector<Held> &held() {
        thread_local std::vector<Held> locks;
        return locks;
    }

    /// An error of a file system without these locks (or without them on folders).
    static bool unsupported(int err) {
        return err == ENOLCK || err == EOPNOTSUPP || err == EBADF || err == EINVAL || err == ENOSYS;
    }

    static Held *find(dev_t dev, ino_t ino) {
        for (Held &h : held())
            if (h.dev == dev && h.ino == ino)
                return &h;
        return nullptr;
    }

    /// A descriptor of `path` to lock, or -1 (errno set).
    static int open_path(nb::handle path, bool create_file) {
        nb::object name = nb::steal(lumenor::kit::check(
            PyObject_CallOneArg(lumenor::kit::import_cached("os", "fsencode").ptr(), path.ptr())));
        const char *text = PyBytes_AsString(name.ptr());
        if (!text)
            lumenor::kit::raise_current();
        if (!create_file)
            return ::open(text, O_RDONLY | O_CLOEXEC);
        int fd = ::open(text, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 && (errno == EACCES || errno == EROFS))
            fd = ::open(text, O_RDONLY |
                                  O_CLOEXEC);  // an existing lock file in a folder we may only read
        return fd;
    }

    /// Locks `fd`, waiting with the interpreter lock released. 0, or -1 with errno set (0 when
    /// a signal handler raised: the interpreter holds that error).
    static int wait_for(int fd, int op) {
        for (;;) {
            if (::flock(fd, op | LOCK_NB) == 0)
                return 0;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return -1;
            int rc, err = 0;
            {
                lumenor::kit::Unlocked
                    unlocked;  // a thread that finds the interpreter finalising stays here
                rc = ::flock(fd, op);
                if (rc != 0)
                    err = errno;
            }
            if (rc == 0)
                return 0;
            if (err != EINTR) {
                errno = err;
                return -1;
            }
            if (PyErr_CheckSignals() != 0) {
                errno = 0;
                return -1;
            }
        }
    }

    /// Gives up the descriptor and raises: OSError of `err` naming `path`, or the error the
    /// interpreter holds when `err` is 0.
    [[noreturn]] void fail(nb::handle path, int err) {
        close_fd();
        if (err == 0)
            lumenor::kit::raise_current();
        errno = err;
        raise_os_error(path);
    }

    void close_fd() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    /// OSError of errno, naming the path as text.
    [[noreturn]] static void raise_os_error(nb::handle path) {
        int err = errno;
        nb::object shown = nb::steal(PyOS_FSPath(path.ptr()));
        if (!shown.is_valid())
            lumenor::kit::raise_current();
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
        lumenor::kit::raise_current();
    }

    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool nested_ = false;
    bool released_ = false;
};

}  // namespace lumenor::storage
