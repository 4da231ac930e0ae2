// vw3hostfiles.hpp - the files a host keeps beside a conversion: the
// temporary directory, unlinked scratch files, unseekable input copied
// once into one, and named temporaries that a dying process removes.
//
// Named temporaries are listed in one registry for the whole process;
// remove_temporaries_for_exit() empties it with async-signal-safe calls
// only, so a signal handler (or a thread that waits for signals) can call
// it before the process ends by the signal.
#ifndef VW3HOSTFILES_HPP
#define VW3HOSTFILES_HPP

#include <sys/types.h>

#include <atomic>
#include <string>

#include "vw3filter.hpp"

namespace vw3 {

// A failed system call on a host file; code() is its errno (0: none).
class FileError : public Error {
public:
    FileError(const std::string &what, int code) : Error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// $TMPDIR when it is set and not empty, else /tmp.
std::string temporary_directory();

// A read-write file in temporary_directory() that has no name (O_TMPFILE,
// else a name removed at once), close-on-exec: nothing of it outlives the
// process, however it ends. Throws FileError naming the directory.
int open_anonymous_file();

// Copies what `from` has, up to its end, into an anonymous file and returns
// that file's descriptor (positioned at its end). Refused with Error as
// soon as it passes kMaxDocumentSize; a read or write failure is an
// Error naming the cause (the copy's side prefixed "temporary copy: ").
int spool_to_anonymous_file(int from);

// A file made under a fresh name (`stem` and six characters) that is
// listed in the registry until it is renamed into place or removed. The
// destructor removes it unless rename_to() succeeded. Once
// remove_temporaries_for_exit() has run, a thread that makes, renames or
// drops one waits for the process to end instead.
//
// Naming::WhenDone: where the directory's file system allows, the file
// has no name at all (O_TMPFILE) until rename_to() links it in; it falls
// back to the named way otherwise.
class TemporaryFile {
public:
    enum class Naming { AtOnce, WhenDone };
    // Created with O_EXCL and O_CLOEXEC, read-write, with `mode`; throws
    // FileError (the cause alone, its errno in code()).
    TemporaryFile(const std::string &stem, mode_t mode, Naming naming = Naming::AtOnce);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    int fd() const { return fd_; }
    // Its name; with no name yet, the stem.
    const std::string &path() const { return path_; }
    // Closes the descriptor; throws FileError when close() reports an error.
    void close();
    // Gives the file its final name and closes it; throws FileError.
    void rename_to(const std::string &target);

private:
    // Makes a fresh name with `make` (a descriptor or 0, else -1 and
    // errno), listed; returns what `make` did.
    template <typename Make> int open_named(const std::string &stem, const Make &make);
    void link_to(const std::string &target);
    std::string path_;
    int fd_ = -1;
    std::atomic<const char *> *slot_ = nullptr; // the registry's entry
    bool renamed_ = false;
    bool unnamed_ = false; // O_TMPFILE, not linked yet
};

// Removes every registered temporary now and makes any later one wait (see
// TemporaryFile): for a process about to end. Async-signal-safe; it keeps
// nothing from working but the making of temporaries.
void remove_temporaries_for_exit() noexcept;

} // namespace vw3

#endif
