/*
 * Starts vw3conv as a child with the standard streams the caller chose, passes it input, gathers
 * what it prints until its streams end, and reduces its ending to one status number. The short
 * form of run fills in an Invocation with a null standard input and hands it to the full one.
 * Around this stand whole-file helpers that throw on failure and a temporary directory that lives
 * as long as its object.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace {

// The message is made from errno, so nothing may come between the failing call and this check.
void check(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

Result run(const Invocation &spec) {
    // The test writes to the child's stdin; a child that exits early must
    // not kill it.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipes' original ends out of the child; only the copies made as 0, 1
    // and 2 survive. A child holding the write end of its own input would never see it end.
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!spec.stdinFile.empty()) posix_spawn_file_actions_addopen(&actions, 0, spec.stdinFile.c_str(), O_RDONLY, 0);
    else if (spec.stdinIsNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (spec.out == Invocation::Out::DevFull) posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // File actions run in the order added, so a relative stdinFile is opened before the directory
    // changes.
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    if (spec.out == Invocation::Out::ClosedPipe) {
        // Nobody will ever read: every write of the child meets EPIPE.
        close(out[0]);
        out[0] = -1;
    }

    // The child starts with SIGPIPE at its default action: vw3conv must
    // ignore it itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv{VW3CONV_PATH};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
    std::vector<std::string> extra = spec.env;
    for (std::string &e : extra) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, VW3CONV_PATH, &actions, &attr, cargv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here, or the reads below would never meet end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));

    Result result;
    size_t written = 0;
    int inFd = in[1];
    if (spec.stdinIsNull || !spec.stdinFile.empty() || spec.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = out[0], errFd = err[0];
    // A finished stream is set to -1, which poll ignores; the loop ends when all three are.
    while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
        pollfd fds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            check(false, "poll");
        }
        if (inFd >= 0 && fds[0].revents != 0) {
            const ssize_t n = write(inFd, spec.input.data() + written, spec.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // A failed write, as when the child has closed its input, ends the feeding without
            // failing the run.
            if (n < 0 || written == spec.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        int *readers[2] = {&outFd, &errFd};
        std::string *sinks[2] = {&result.out, &result.err};
        for (int k = 0; k < 2; ++k) {
            if (*readers[k] < 0 || fds[k + 1].revents == 0) continue;
            char buf[65536];
            const ssize_t n = read(*readers[k], buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<size_t>(n));
            } else {
                // The size has to be asked for before the pipe is closed.
                if (k == 0) result.outPipeSize = fcntl(*readers[k], F_GETPIPE_SZ);
                close(*readers[k]);
                *readers[k] = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 stays 3; an end by SIGTERM, signal 15, gives 143.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Result run(std::vector<std::string> args) {
    Invocation spec;
    spec.args = std::move(args);
    spec.stdinIsNull = true;
    return run(spec);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    // Flushing here brings out write errors that the destructor would swallow.
    if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vw3cli.XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
    check(mkdtemp(templ.data()) != nullptr, "mkdtemp");
    path_ = templ;
}

TempDir::~TempDir() {
    // Whole trees: the archive tests make folders in folders, some of them
    // read-only. Links are removed, never followed.
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // Rights are added before the iterator steps into the folder, so it can then be entered.
        // Links are left out because changing permissions would reach their target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iterator yields only what lies inside, so the top folder is handled separately.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::files() const {
    std::vector<std::string> names;
    if (DIR *d = opendir(path_.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
