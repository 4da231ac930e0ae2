// The host-file layer: temporaries, their registry, spooling, and the
// read window every file source reads through.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <numeric>
#include <string>
#include <vector>

#include "vw3hostfiles.hpp"

namespace {

// Differs from 0 and from the 1 the child exits with if raise() returns, so the status alone tells
// which path ended the child.
constexpr int kHandlerRan = 42; // the child's status once its handler has run

// Names come in readdir's order, which is not sorted, so the tests compare a whole list only when
// it holds at most one name and otherwise just its size. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// A directory of its own for each test. Declared before the temporaries in it, it is destroyed
// after them. The destructor unlinks what is left first, because rmdir() takes only an empty
// directory; entries are expected to be files, as unlink() does not remove subdirectories.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = vw3::temporary_directory() + "/vw3hostfiles.XXXXXX";
        // mkdtemp() writes the chosen name over the X's in place, so the string must be writable
        // and is copied to path_ only afterwards.
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = templ;
    }
    ~ScratchDir() {
        for (const std::string &name : entries(path_)) unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Sets TMPDIR for one scope.
class TmpdirAs {
public:
    explicit TmpdirAs(const std::string &dir) {
        // The value is copied before setenv(), which may invalidate the pointer getenv() gave.
        // had_ keeps an unset variable apart from one set to the empty string, so that the
        // destructor restores either state.
        if (const char *old = std::getenv("TMPDIR")) old_ = old, had_ = true;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirAs() {
        if (had_) setenv("TMPDIR", old_.c_str(), 1);
        else unsetenv("TMPDIR");
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(HostFiles, TemporaryFileIsRemovedUnlessRenamed) {
    ScratchDir dir;
    // The mask can be read only by setting it, so it is set to 0 and put back at once. A mask of
    // 022 leaves 0640 as it is; 077 makes it 0600.
    const mode_t mask = umask(0);
    umask(mask);
    {
        // Both get the same stem, so their paths must differ in what is added to it. The inner
        // scope ends before the directory is listed, so both destructors have run by then.
        vw3::TemporaryFile kept(dir.path() + "/.out.", 0640);
        vw3::TemporaryFile dropped(dir.path() + "/.out.", 0600);
        EXPECT_NE(kept.path(), dropped.path());
        EXPECT_TRUE(kept.path().starts_with(dir.path() + "/.out."));
        struct stat st {};
        ASSERT_EQ(fstat(kept.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
        EXPECT_EQ(fcntl(kept.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        ASSERT_EQ(write(kept.fd(), "done", 4), 4);
        EXPECT_EQ(entries(dir.path()).size(), 2u);
        kept.rename_to(dir.path() + "/out");
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out"});
}

// Reads at most 64 bytes, enough for the short strings written here. A file that cannot be opened
// or read gives an empty string.
std::string contents(const std::string &path) {
    std::string out(64, '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    const ssize_t n = fd < 0 ? 0 : read(fd, out.data(), out.size());
    if (fd >= 0) close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// A file to be named when done has no name before then where the file
// system can do without one; otherwise it is named at once. Either way
// rename_to() puts it in place, over a file that took the name meanwhile.
TEST(HostFiles, FileNamedWhenDoneAppearsOnlyComplete) {
    ScratchDir dir;
    // O_TMPFILE opens a file without a name in the directory and fails where the file system has
    // no support for it. The result sets how many entries an open temporary should show: 0 with
    // support, 1 without.
    const int probe = open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    const size_t whileOpen = probe >= 0 ? 0 : 1;
    if (probe >= 0) close(probe);
    const mode_t mask = umask(0);
    umask(mask);
    const std::string stem = dir.path() + "/.out.";
    {
        vw3::TemporaryFile dropped(stem, 0600, vw3::TemporaryFile::Naming::WhenDone);
        EXPECT_EQ(entries(dir.path()).size(), whileOpen);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    {
        vw3::TemporaryFile kept(stem, 0640, vw3::TemporaryFile::Naming::WhenDone);
        ASSERT_EQ(write(kept.fd(), "done", 4), 4);
        EXPECT_EQ(fcntl(kept.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(entries(dir.path()).size(), whileOpen);
        kept.rename_to(dir.path() + "/out");
        // Once in place the file is no longer the object's to write: rename_to() has given up the
        // descriptor.
        EXPECT_EQ(kept.fd(), -1);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(contents(dir.path() + "/out"), "done");
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    {
        vw3::TemporaryFile late(stem, 0600, vw3::TemporaryFile::Naming::WhenDone);
        ASSERT_EQ(write(late.fd(), "new", 3), 3);
        // Without O_CREAT the open succeeds only because the block before left "out" there. The
        // name is thus taken, with other contents, when rename_to() runs, and the later file must
        // win.
        const int other = open((dir.path() + "/out").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(write(other, "other", 5), 5);
        close(other);
        late.rename_to(dir.path() + "/out");
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out"});
    EXPECT_EQ(contents(dir.path() + "/out"), "new");
    // A name in a directory that is gone: the cause, and nothing left.
    vw3::TemporaryFile lost(stem, 0600, vw3::TemporaryFile::Naming::WhenDone);
    try {
        lost.rename_to(dir.path() + "/missing/out");
        ADD_FAILURE() << "linked into a missing directory";
    } catch (const vw3::FileError &e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// A dying process empties the registry from a signal handler: every live
// temporary goes, the renamed one stays.
TEST(HostFiles, SignalHandlerRemovesLiveTemporaries) {
    ScratchDir dir;
    // The handler ends its process, so it runs in a child and the parent looks at the directory
    // afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vw3::TemporaryFile placed(dir.path() + "/.placed.", 0600);
        placed.rename_to(dir.path() + "/placed");
        vw3::TemporaryFile a(dir.path() + "/.a.", 0600);
        vw3::TemporaryFile b(dir.path() + "/.b.", 0600);
        // May have no name at all, depending on the file system; the handler must cope with both
        // kinds in the registry.
        vw3::TemporaryFile c(dir.path() + "/.c.", 0600, vw3::TemporaryFile::Naming::WhenDone);
        struct sigaction act {};
        act.sa_handler = [](int) {
            vw3::remove_temporaries_for_exit();
            // _exit() runs no destructors, so the temporaries can have gone only through the
            // registry. It also keeps the child from destroying its copy of dir, which would
            // delete the directory the parent is about to list.
            _exit(kHandlerRan);
        };
        sigaction(SIGUSR1, &act, nullptr);
        raise(SIGUSR1);
        _exit(1); // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kHandlerRan);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"placed"});
}

TEST(HostFiles, AnonymousFilesAreInTmpdirWithoutAName) {
    ScratchDir dir;
    {
        TmpdirAs tmp(dir.path());
        EXPECT_EQ(vw3::temporary_directory(), dir.path());
        const int fd = vw3::open_anonymous_file();
        char link[4096] = {};
        // On Linux the link of an open file without a name still shows the directory it was made
        // in, with more text after it, hence the prefix check. readlink() adds no terminator; the
        // byte held back from the zeroed buffer is one.
        ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1), 0);
        EXPECT_TRUE(std::string(link).starts_with(dir.path() + "/")) << link;
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
        close(fd);
    }
    {
        // An empty TMPDIR counts as not set.
        TmpdirAs tmp("");
        EXPECT_EQ(vw3::temporary_directory(), "/tmp");
    }
    TmpdirAs missing(dir.path() + "/missing");
    try {
        close(vw3::open_anonymous_file());
        ADD_FAILURE() << "a missing TMPDIR was used";
    } catch (const vw3::FileError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot create a temporary file in " + dir.path() + "/missing: No such file or directory");
        EXPECT_EQ(e.code(), ENOENT);
    }
}

TEST(HostFiles, SpoolCopiesAPipeOnce) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // More than a pipe holds by default on Linux, so the write blocks until someone reads; a
    // second process has to do it.
    std::string bytes(300 * 1024, '\0');
    std::iota(bytes.begin(), bytes.end(), 'a');
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(p[0]);
        const bool ok = write(p[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        _exit(ok ? 0 : 1);
    }
    // The reader sees the end of the pipe only when every write end is closed, so keeping this one
    // open would leave the spooling waiting forever.
    close(p[1]);
    const int fd = vw3::spool_to_anonymous_file(p[0]);
    close(p[0]);
    waitpid(writer, nullptr, 0);
    // One byte more than the source, so that a copy that is too long shows in pread()'s count.
    std::string copy(bytes.size() + 1, '\0');
    EXPECT_EQ(pread(fd, copy.data(), copy.size(), 0), static_cast<ssize_t>(bytes.size()));
    copy.resize(bytes.size());
    EXPECT_EQ(copy, bytes);
    close(fd);
}

// Reads across refills, up to an end, back into the window, and after a
// failed refill.
TEST(HostFiles, ReadWindowCopiesWhatTheFillReads) {
    std::string data(1000, '\0');
    std::iota(data.begin(), data.end(), 'A');
    int fills = 0;
    bool fail = false;
    // Short reads of at most 7 bytes, as a pipe-like source gives them.
    auto fill = [&](uint64_t at, std::byte *to, size_t room) -> int64_t {
        ++fills;
        if (fail) return -1;
        if (at >= data.size()) return 0;
        // The smallest of the three limits: at 998 only 2 bytes are left, so 2 are given, not 7.
        const size_t n = std::min<size_t>({room, 7, data.size() - at});
        std::memcpy(to, data.data() + at, n);
        return static_cast<int64_t>(n);
    };
    vw3::ReadWindow window(64);
    // The expected count is the least of wanted, end - at and 1000 - at: from 995, 10 wanted with
    // an end of 998 gives 3. The last case wants far more than the window's 64 bytes and leaves it
    // at the data's end, which the checks after the loop rely on.
    struct Case {
        uint64_t at;
        uint32_t wanted;
        uint64_t end;
        int64_t got;
    } cases[] = {
        {0, 10, UINT64_MAX, 10},   {60, 10, UINT64_MAX, 10}, // across a refill
        {990, 50, UINT64_MAX, 10}, {995, 10, 998, 3},        // the data's end; an end of its own
        {1000, 5, UINT64_MAX, 0},  {0, 1000, UINT64_MAX, 1000},
    };
    for (const Case &c : cases) {
        std::string out(c.wanted, '?');
        const int64_t got = window.copy(c.at, c.wanted, out.data(), fill, c.end);
        // Stops the test on a mismatch, before a negative count could be cast to a size below.
        ASSERT_EQ(got, c.got) << c.at;
        EXPECT_EQ(out.substr(0, static_cast<size_t>(got)), data.substr(c.at, static_cast<size_t>(got))) << c.at;
    }
    const int before = fills;
    char byte = 0;
    EXPECT_EQ(window.copy(999, 1, &byte, fill), 1);
    EXPECT_EQ(window.copy(960, 1, &byte, fill), 1); // still in the window: no refill
    EXPECT_EQ(fills, before);
    EXPECT_EQ(byte, data[960]);
    // Byte 0 lies far outside the window, so a refill is needed, and its failure must come back as
    // -1, not as the 0 that means the end of the data.
    fail = true;
    EXPECT_EQ(window.copy(0, 1, &byte, fill), -1);
}

} // namespace
