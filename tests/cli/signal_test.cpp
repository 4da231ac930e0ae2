// vw3conv ended by a signal in the middle of a conversion leaves no file
// behind: neither in TMPDIR nor beside the output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "doc_generator.h"
#include "process.h"

extern char **environ;

namespace {

// Whether process `pid` has a file open under `dir` (named or unlinked).
bool holds_file_in(pid_t pid, const std::string &dir) {
    std::error_code error;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
        if (!error && target.string().starts_with(dir + "/")) return true;
    }
    return false;
}

// Whether a file in `dir` has bytes: the output under its temporary name.
bool has_written_file(const TempDir &dir) {
    for (const std::string &name : dir.files()) {
        struct stat st {};
        if (stat((dir / name).c_str(), &st) == 0 && st.st_size > 0) return true;
    }
    return false;
}

std::vector<std::string> formats() {
    const Result list = run({"--list-formats"});
    std::vector<std::string> names;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

TEST(CliSignals, TerminatedConversionLeavesNoTemporaryFiles) {
    TempDir work;
    const std::string doc = work / "large.vw3";
    write_file(doc, vw3bench::make_document(64u << 20));
    const std::vector<std::string> names = formats();
    ASSERT_GE(names.size(), 8u) << "vw3conv --list-formats";
    for (const std::string &format : names) {
        TempDir tmp, out;
        std::vector<std::string> args{VW3CONV_PATH, "-t", format, "-o", out / "large", doc};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string tmpdir = "TMPDIR=" + tmp.path();
        std::vector<char *> envp{tmpdir.data()};
        for (char **e = environ; *e != nullptr; ++e)
            if (!std::string(*e).starts_with("TMPDIR=")) envp.push_back(*e);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, VW3CONV_PATH, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);

        // Started: a temporary in TMPDIR (named, or open without a name),
        // or output written under the temporary name, or the output open
        // without a name in its directory.
        bool started = false, exited = false;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!started && !exited && std::chrono::steady_clock::now() < deadline) {
            started = !tmp.files().empty() || holds_file_in(pid, tmp.path()) || has_written_file(out) ||
                      holds_file_in(pid, out.path());
            exited = !started && waitpid(pid, &status, WNOHANG) == pid;
            if (!started && !exited) usleep(200);
        }
        ASSERT_FALSE(exited) << format << ": the conversion ended before it could be interrupted";
        ASSERT_TRUE(started) << format << ": no temporary file appeared";
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << format << ": status " << status;
        EXPECT_EQ(tmp.files(), std::vector<std::string>{}) << format << ": left in TMPDIR";
        EXPECT_EQ(out.files(), std::vector<std::string>{}) << format << ": left beside the output";
    }
}

// A conversion to standard output has no file to remove: each signal
// ends it as it ends any program, once it is writing, with nothing left in
// TMPDIR.
TEST(CliSignals, ConversionToStandardOutputEndsByTheSignal) {
    TempDir work, tmp;
    const std::string doc = work / "large.vw3";
    write_file(doc, vw3bench::make_document(16u << 20));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        std::vector<std::string> args{VW3CONV_PATH, "-t", "text", doc};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string tmpdir = "TMPDIR=" + tmp.path();
        std::vector<char *> envp{tmpdir.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Whatever this test inherited, the signals start at their defaults.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t signals, none;
        sigemptyset(&signals);
        sigemptyset(&none);
        for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
        posix_spawnattr_setsigdefault(&attr, &signals);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, VW3CONV_PATH, &actions, &attr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(out[1]);
        // Writing: the first bytes are in the pipe, the rest wait for room.
        char first = 0;
        ASSERT_EQ(read(out[0], &first, 1), 1);
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(out[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": status " << status;
        EXPECT_EQ(tmp.files(), std::vector<std::string>{});
    }
}

} // namespace
