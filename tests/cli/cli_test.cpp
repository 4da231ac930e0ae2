// The command line of vw3conv: exit codes, messages, inputs and outputs,
// batches and atomic output, run as a user runs the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "vw3filter.h"

namespace {

const std::string kSamples = VW3_SAMPLES_DIR;
const std::string kExpected = VW3_EXPECTED_DIR;
const std::string kLetter = kSamples + "/letter.vw3";
const std::string kReport = kSamples + "/report.vw3";
const std::string kTrailing = kSamples + "/trailing.vw3";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Every byte sequence is well-formed UTF-8 (no overlongs, surrogates or
// values past U+10FFFF).
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3Fu);
        }
        const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

TEST(Cli, HelpAndVersionGoToStdoutAndSucceed) {
    for (const char *option : {"--help", "-h"}) {
        const Result r = run({option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_TRUE(contains(r.out, "Usage: vw3conv")) << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const char *option : {"--version", "-V"}) {
        const Result r = run({option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, std::string("vw3conv ") + VW3FILTER_VERSION_STRING + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, HelpToAFullDiskFails) {
    Invocation spec;
    spec.args = {"--help"};
    spec.stdinIsNull = true;
    spec.out = Invocation::Out::DevFull;
    const Result r = run(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "No space left on device")) << r.err;
}

// Usage errors: exit 2, a message naming the problem, and a hint.
TEST(Cli, UsageErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"--no-such-option", kLetter}, "unknown option '--no-such-option'"},
        {{"-x", kLetter}, "unknown option '-x'"},
        {{"-t", "pdf", kLetter}, "unknown format 'pdf'"},
        {{"--to"}, "option '--to' needs an argument"},
        {{"-e", "NO-SUCH-CODEPAGE", kLetter}, "unknown encoding 'NO-SUCH-CODEPAGE'"},
        {{"--wrap=sometimes", kLetter}, "invalid --wrap 'sometimes'"},
        {{"--page-break=eject", kLetter}, "invalid --page-break 'eject'"},
        {{"-j", "0", kLetter}, "invalid job count '0'"},
        {{"-j", "two", kLetter}, "invalid job count 'two'"},
        {{"-o", "/tmp/one-file.txt", kLetter, kReport}, "several inputs need an output directory"},
        {{"-", "-"}, "standard input (-) can be read only once"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_TRUE(contains(r.err, std::string("vw3conv: ") + c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "Try 'vw3conv --help'")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Inputs that cannot be converted: exit 1 and "vw3conv: FILE: cause".
TEST(Cli, InputFailuresExitOne) {
    TempDir dir;
    struct Case {
        std::string input;
        const char *cause;
    };
    const Case cases[] = {
        {dir / "missing.vw3", "No such file or directory"},
        {dir.path(), "Is a directory"},
        // Opens, but every read fails: a file nobody can read, even root.
        {"/proc/self/mem", "Input/output error"},
    };
    for (const Case &c : cases) {
        const Result r = run({c.input});
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(r.err, "vw3conv: " + c.input + ": " + c.cause + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, FileWithoutReadPermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file; /proc/self/mem covers a failing read";
    TempDir dir;
    write_file(dir / "secret.vw3", "text\n");
    ASSERT_EQ(chmod((dir / "secret.vw3").c_str(), 0), 0);
    const Result r = run({dir / "secret.vw3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vw3conv: " + (dir / "secret.vw3") + ": Permission denied\n");
}

// Positions are 32-bit: 4 GiB is refused before a byte is read. The file
// is sparse, so it costs no disk space.
TEST(Cli, DocumentOfFourGibibytesIsRefused) {
    TempDir dir;
    const std::string big = dir / "big.vw3";
    const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(1) << 32), 0);
    close(fd);
    const Result r = run({big});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vw3conv: " + big + ": document is 4 GiB or larger; positions are 32-bit\n");
    EXPECT_EQ(r.out, "");
}

TEST(Cli, EmptyFileConvertsToJustTheEnd) {
    TempDir dir;
    write_file(dir / "empty.vw3", "");
    const Result text = run({dir / "empty.vw3"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "");
    const Result trace = run({"-t", "trace", dir / "empty.vw3"});
    EXPECT_EQ(trace.status, 0) << trace.err;
    EXPECT_EQ(trace.out,
              "{\"call\":\"SOSetSection\",\"args\":[0]}\n"
              "{\"call\":\"SOSetTextBounds\",\"args\":[0,12240]}\n"
              "{\"call\":\"SOSetIndents\",\"args\":[0,2880,0]}\n"
              "{\"call\":\"SOSelectVariant\",\"args\":[0]}\n"
              "{\"call\":\"SOEmitBreak\",\"args\":[2]}\n");
}

// Any bytes at all are a document: random data converts in every format,
// and the text is valid UTF-8.
TEST(Cli, RandomBytesConvert) {
    TempDir dir;
    std::mt19937 gen(20240501);
    for (int round = 0; round < 4; ++round) {
        std::string bytes(65536, '\0');
        for (char &c : bytes) c = static_cast<char>(gen() & 0xFF);
        const std::string path = dir / ("random" + std::to_string(round) + ".vw3");
        write_file(path, bytes);
        for (const char *format : {"text", "trace", "html", "rtf"}) {
            const Result r = run({"-t", format, path});
            EXPECT_EQ(r.status, 0) << format << ": " << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(r.out.empty()) << format;
            if (std::string(format) == "text" || std::string(format) == "trace") {
                EXPECT_TRUE(valid_utf8(r.out)) << format << " output of round " << round;
            }
        }
    }
}

TEST(Cli, StandardInputConvertsLikeTheFile) {
    const std::string expected = read_file(kExpected + "/letter.txt");
    Invocation spec;
    spec.input = read_file(kLetter);
    spec.args = {"-"};
    Result r = run(spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // No FILE at all reads standard input too (when it is no terminal).
    spec.args = {};
    r = run(spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// Code pages: 0x9B is a cent sign in code page 437 and o with stroke in
// 850; 0xB5 is a box-drawing piece and A with acute.
TEST(Cli, EncodingChoosesTheCodePage) {
    struct Case {
        std::vector<std::string> options;
        const char *text;
    };
    const Case cases[] = {
        {{}, "\u00a2 \u2561\n"},
        {{"--encoding=CP437"}, "\u00a2 \u2561\n"},
        {{"-e", "CP850"}, "\u00f8 \u00c1\n"},
        {{"-e", "ISO-8859-1"}, "\u009b \u00b5\n"},
    };
    for (const Case &c : cases) {
        Invocation spec;
        spec.input = "\x9b \xb5\r\n";
        spec.args = c.options;
        spec.args.push_back("-");
        const Result r = run(spec);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.text) << (c.options.empty() ? "default" : c.options.back());
    }
}

TEST(Cli, InfoIdentifiesTheModule) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--info"}, std::vector<std::string>{"--info", "--filter", VW3_MODULE_PATH}}) {
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        char real[4096];
        ASSERT_NE(realpath(VW3_MODULE_PATH, real), nullptr);
        EXPECT_TRUE(contains(r.out, std::string("module: ") + real + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "format: Volkswriter\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "format id: 1020\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "format type: 120\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "save block: 20 bytes\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "built: Oct 12 1995 17:05:16\n")) << r.out;
    }
}

TEST(Cli, MissingOrWrongModule) {
    TempDir dir;
    write_file(dir / "not-a-library.so", "just text");
    struct Case {
        std::string module;
        const char *message;
    };
    const Case cases[] = {
        {dir / "absent.so", "cannot load filter module"},
        {dir / "not-a-library.so", "cannot load filter module"},
        // A real library, but no filter.
        {"libm.so.6", "is not a Volkswriter 3 filter module"},
    };
    for (const Case &c : cases) {
        const Result r = run({"--filter", c.module, kLetter});
        EXPECT_EQ(r.status, 1) << c.module;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, c.module)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, WriteErrorsAreReported) {
    struct Case {
        Invocation::Out out;
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {Invocation::Out::DevFull, {kLetter}, "vw3conv: standard output: No space left on device\n"},
        {Invocation::Out::Capture, {"-o", "/dev/full", kLetter}, "vw3conv: /dev/full: No space left on device\n"},
        // A reader that has gone away, as with `| head -c1`.
        {Invocation::Out::ClosedPipe, {"-t", "trace", kReport}, "vw3conv: standard output: Broken pipe\n"},
        {Invocation::Out::ClosedPipe, {kLetter}, "vw3conv: standard output: Broken pipe\n"},
    };
    for (const Case &c : cases) {
        Invocation spec;
        spec.args = c.args;
        spec.stdinIsNull = true;
        spec.out = c.out;
        const Result r = run(spec);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
    }
    // /dev/full is written as a device, never replaced by a file.
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(Cli, OutputIntoMissingOrUnwritablePlaces) {
    TempDir dir;
    write_file(dir / "plain", "");
    struct Case {
        std::string output;
        std::string message;
    };
    const Case cases[] = {
        {dir / "missing/", "vw3conv: " + (dir / "missing/") + ": No such file or directory\n"},
        {dir / "missing/letter.txt", "vw3conv: " + (dir / "missing/letter.txt") + ": No such file or directory\n"},
        {dir / "plain/letter.txt", "vw3conv: " + (dir / "plain/letter.txt") + ": Not a directory\n"},
        {dir / "plain/", "vw3conv: " + (dir / "plain/") + ": Not a directory\n"},
    };
    for (const Case &c : cases) {
        const Result r = run({"-o", c.output, kLetter});
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_EQ(r.err, c.message);
    }
    EXPECT_EQ(dir.files(), std::vector<std::string>{"plain"});
}

TEST(Cli, OutputIntoReadOnlyDirectory) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0555), 0);
    const Result r = run({"-o", dir / "ro/letter.txt", kLetter});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vw3conv: " + (dir / "ro/letter.txt") + ": Permission denied\n");
}

// A failed conversion keeps the old output and leaves no temporary file;
// a good one replaces it, with the mode a new file gets.
TEST(Cli, OutputFilesAreReplacedAtomically) {
    TempDir dir;
    const std::string out = dir / "letter.txt";
    write_file(out, "old contents\n");

    Result r = run({"-o", out, dir / "missing.vw3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(out), "old contents\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"letter.txt"});

    r = run({"-o", out, "/proc/self/mem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(out), "old contents\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"letter.txt"});

    r = run({"-o", out, kLetter});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), read_file(kExpected + "/letter.txt"));
    EXPECT_EQ(dir.files(), std::vector<std::string>{"letter.txt"});
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A batch into a directory: one file per input with the format's
// extension, a failing input in the middle does not stop the others, and
// a summary ends it.
TEST(Cli, BatchGoesOnAfterAFailure) {
    for (const char *jobs : {"1", "3"}) {
        TempDir dir;
        const std::string outDir = dir / "out";
        ASSERT_EQ(mkdir(outDir.c_str(), 0755), 0);
        const Result r = run({"-j", jobs, "-o", outDir + "/", kLetter, dir / "missing.vw3", kReport, kTrailing});
        EXPECT_EQ(r.status, 1) << jobs;
        EXPECT_TRUE(contains(r.err, "vw3conv: " + (dir / "missing.vw3") + ": No such file or directory\n")) << r.err;
        EXPECT_TRUE(r.err.ends_with("vw3conv: 3 converted, 1 failed\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "\r")) << "a progress line although stderr is no terminal";
        for (const char *name : {"letter", "report", "trailing"})
            EXPECT_EQ(read_file(outDir + "/" + name + ".txt"), read_file(kExpected + "/" + name + ".txt")) << name;
    }
}

TEST(Cli, BatchNamesOutputsAfterTheFormat) {
    TempDir dir;
    const Result r = run({"-t", "trace", "-o", dir.path(), kLetter, kReport});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vw3conv: 2 converted, 0 failed\n");
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"letter.jsonl", "report.jsonl"}));
    EXPECT_EQ(read_file(dir / "report.jsonl"), read_file(kExpected + "/report.jsonl"));
}

// Two inputs of the same name would write one output: the second fails
// instead of overwriting the first.
TEST(Cli, BatchRefusesTwoInputsForOneOutput) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    write_file(dir / "a/letter.vw3", "another letter\n");
    const Result r = run({"-j", "1", "-o", dir / "out/", kLetter, dir / "a/letter.vw3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "vw3conv: " + (dir / "a/letter.vw3") + ": output " + (dir / "out/letter.txt") +
                                    " would also be written for " + kLetter + "\n"))
        << r.err;
    EXPECT_EQ(read_file(dir / "out/letter.txt"), read_file(kExpected + "/letter.txt"));
}

// Several inputs to standard output follow each other in order.
TEST(Cli, SeveralInputsToStandardOutput) {
    const Result r = run({kTrailing, kLetter});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(kExpected + "/trailing.txt") + read_file(kExpected + "/letter.txt"));
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
#define VW3_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VW3_UNDER_ASAN 1
#endif
#endif

#ifndef VW3_UNDER_ASAN
namespace {

// vw3conv with its address space limited to `limit` bytes, standard input
// from `input`, standard output to `output`; returns the exit status and
// what it wrote to standard error.
Result run_limited(std::vector<std::string> args, const char *input, const std::string &output,
                   rlim_t limit) {
    int errPipe[2];
    if (pipe(errPipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit as{limit, limit};
        setrlimit(RLIMIT_AS, &as);
        const int in = open(input, O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(errPipe[1], 2);
        close(errPipe[0]);
        std::vector<char *> argv{const_cast<char *>(VW3CONV_PATH)};
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(VW3CONV_PATH, argv.data());
        _exit(127);
    }
    close(errPipe[1]);
    Result r;
    char buf[4096];
    for (ssize_t n; (n = read(errPipe[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<size_t>(n));
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

} // namespace
#endif

// Standard input is held in memory (the module reads a document twice);
// an endless one under a memory limit runs out of it, which is reported
// as such and leaves no output file.
TEST(Cli, OutOfMemoryIsReported) {
#ifdef VW3_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    TempDir dir;
    const std::string out = dir / "zero.txt";
    const Result r = run_limited({"-o", out, "-"}, "/dev/zero", dir / "stdout", rlim_t{256} << 20);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "vw3conv: standard input: out of memory\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"stdout"});
#endif
}
