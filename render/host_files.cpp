// host_files.cpp - temporary files and the registry a dying process empties.
#include "vw3hostfiles.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace vw3 {
namespace {

// The registry: blocks of slots, each null or the name of a live
// temporary. Blocks are only ever added, so a signal handler can walk them
// while other threads claim and clear slots.
struct Block {
    static constexpr int kSlots = 64;
    std::atomic<const char *> slot[kSlots] = {};
    std::atomic<Block *> next{nullptr};
};
static_assert(std::atomic<const char *>::is_always_lock_free, "the registry is read from a signal handler");
Block firstBlock;
std::atomic<bool> dying{false};

// A process that is ending makes no more temporaries: this thread waits
// for the end.
[[noreturn]] void wait_for_exit() {
    for (;;) pause();
}

std::atomic<const char *> *claim_slot(const char *name) {
    for (Block *b = &firstBlock;;) {
        for (auto &s : b->slot) {
            const char *none = nullptr;
            if (s.compare_exchange_strong(none, name)) return &s;
        }
        Block *next = b->next.load();
        if (next == nullptr) {
            auto *fresh = new Block;
            if (b->next.compare_exchange_strong(next, fresh)) next = fresh;
            else delete fresh; // another thread added one: `next` is it
        }
        b = next;
    }
}

// Clears the slot. While the process is ending, a handler may be reading
// the name it held, so the name must stay: this thread waits instead.
void release_slot(std::atomic<const char *> *slot) {
    slot->store(nullptr);
    if (dying.load()) wait_for_exit();
}

// Six name characters, distinct for each call in this process (a
// multiplication modulo 62^6 by a number prime to it is a bijection), from
// a random start so that other processes rarely meet them.
std::string unique_suffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr uint64_t kSpace = 62ull * 62 * 62 * 62 * 62 * 62;
    static const uint64_t start = [] {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<uint64_t>(getpid()) * 2654435761u ^ static_cast<uint64_t>(time(nullptr));
        return seed % kSpace;
    }();
    static std::atomic<uint64_t> counter{0};
    uint64_t v = ((start + counter.fetch_add(1)) % kSpace) * 16777619ull % kSpace;
    std::string out(6, 'A');
    for (char &c : out) {
        c = kChars[v % 62];
        v /= 62;
    }
    return out;
}

// Whether an unnamed file can be given a name: linkat() through
// /proc/self/fd, which needs no privilege (AT_EMPTY_PATH would).
bool proc_fd_links() {
    static const bool yes = ::access("/proc/self/fd", X_OK) == 0;
    return yes;
}

void write_all(int fd, const std::byte *data, size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError(std::string("cannot keep a temporary copy: ") + std::strerror(errno), errno);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

std::string temporary_directory() {
    const char *dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

int open_anonymous_file() {
    const std::string dir = temporary_directory();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string name = dir + "/vw3.XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0)
        throw FileError("cannot create a temporary file in " + dir + ": " + std::strerror(errno), errno);
    return fd;
}

int spool_to_anonymous_file(int from) {
    const int to = open_anonymous_file();
    try {
        std::vector<std::byte> buffer(256 * 1024);
        uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FileError(std::strerror(errno), errno);
            }
            if (n == 0) break;
            total += static_cast<uint64_t>(n);
            check_document_size(total);
            write_all(to, buffer.data(), static_cast<size_t>(n));
        }
    } catch (...) {
        ::close(to);
        throw;
    }
    return to;
}

TemporaryFile::TemporaryFile(const std::string &stem, mode_t mode, Naming naming) : path_(stem) {
    if (naming == Naming::WhenDone && proc_fd_links()) {
        // No name until rename_to() links it in: a process that dies
        // leaves nothing to remove. Where the directory's file system
        // cannot, the named way below says why not, if anything fails.
        const size_t slash = stem.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : stem.substr(0, slash);
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            unnamed_ = true;
            return;
        }
    }
    fd_ = open_named(stem, [mode](const std::string &name) {
        return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    });
}

template <typename Make> int TemporaryFile::open_named(const std::string &stem, const Make &make) {
    int err = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // path_ is not changed while its slot holds it.
        path_ = stem + unique_suffix();
        auto *slot = claim_slot(path_.c_str());
        const int made = make(path_);
        err = errno;
        if (dying.load()) {
            // Made after (or while) the registry was emptied: gone again.
            if (made >= 0) ::unlink(path_.c_str());
            wait_for_exit();
        }
        if (made >= 0) {
            slot_ = slot;
            return made;
        }
        release_slot(slot);
        if (err != EEXIST) break;
    }
    throw FileError(std::strerror(err), err);
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (slot_ == nullptr) return; // never named
    if (!renamed_) ::unlink(path_.c_str());
    release_slot(slot_);
}

void TemporaryFile::close() {
    if (fd_ < 0) return;
    if (::close(std::exchange(fd_, -1)) != 0) throw FileError(std::strerror(errno), errno);
}

void TemporaryFile::rename_to(const std::string &target) {
    if (unnamed_) {
        link_to(target);
        return;
    }
    close();
    // An ending process leaves no output: it was removed, or is about to be.
    if (dying.load()) wait_for_exit();
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (dying.load()) wait_for_exit();
        throw FileError(std::strerror(err), err);
    }
    renamed_ = true;
}

void TemporaryFile::link_to(const std::string &target) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (dying.load()) wait_for_exit();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        renamed_ = true;
        try {
            close();
        } catch (...) {
            // Linked but perhaps not all written: no output after all.
            ::unlink(target.c_str());
            throw;
        }
        return;
    }
    const int err = errno;
    if (dying.load()) wait_for_exit();
    if (err != EEXIST) throw FileError(std::strerror(err), err);
    // The name is taken now (it was not when the conversion began): a
    // named link of its own, renamed over it, replaces it in one step.
    const std::string stem = path_;
    open_named(stem, [&self](const std::string &name) {
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    });
    unnamed_ = false;
    rename_to(target);
}

void remove_temporaries_for_exit() noexcept {
    dying.store(true);
    for (Block *b = &firstBlock; b != nullptr; b = b->next.load())
        for (auto &s : b->slot)
            if (const char *name = s.load()) ::unlink(name);
}

} // namespace vw3
