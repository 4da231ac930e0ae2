// The command line of vw3conv: exit codes, messages, inputs and outputs,
// batches and atomic output, run as a user runs the program.
#include <gtest/gtest.h>

#include <ctime>

#include <filesystem>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sanitizers.h"
#include "vw3text.hpp"
#include "process.h"
#include "vw3filter.h"

namespace {

const std::string kSamples = VW3_SAMPLES_DIR;
const std::string kExpected = VW3_EXPECTED_DIR;
const std::string kLetter = kSamples + "/letter.vw3";
const std::string kReport = kSamples + "/report.vw3";
const std::string kTrailing = kSamples + "/trailing.vw3";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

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

// The working directory is no place the loader looks for libraries: files
// there named as the C and C++ runtimes are not loaded in their stead.
TEST(Cli, RunsInADirectoryHoldingFilesNamedAsLibraries) {
    TempDir dir;
    for (const char *name : {"libstdc++.so.6", "libgcc_s.so.1", "libc.so.6", "libm.so.6"})
        write_file(dir / name, "not a library\n");
    Invocation spec;
    spec.args = {kLetter};
    spec.stdinIsNull = true;
    spec.cwd = dir.path();
    const Result r = run(spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(kExpected + "/letter.txt"));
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
        {{"-t", "no-such-format", kLetter}, "unknown format 'no-such-format' (known: text, html, rtf, trace"},
        {{"-o", "/tmp/letter.xyz", kLetter}, "no format writes '.xyz' files (known: .txt, .html, .rtf, .jsonl"},
        {{"-o", "/tmp/letter.vw3", kLetter}, "no format writes '.vw3' files"},
        {{"--wrap=none", "-t", "html", kLetter}, "format html has no option 'wrap' (known: "},
        {{"-w", "0", kLetter}, "invalid value '0' for columns (1 to 100000)"},
        {{"--columns=ten", kLetter}, "invalid value 'ten' for columns"},
        {{"--info", "-t", "html"}, "--info takes no output, format or format option"},
        {{"--to"}, "option '--to' needs an argument"},
        {{"-e", "NO-SUCH-CODEPAGE", kLetter}, "unknown encoding 'NO-SUCH-CODEPAGE'"},
        {{"--wrap=sometimes", kLetter}, "invalid value 'sometimes' for wrap (margins, none)"},
        {{"--page-break=eject", kLetter}, "invalid value 'eject' for page-break (ff, blank, none)"},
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

// An empty file is no document: refused, and converted with --force.
TEST(Cli, EmptyFileConvertsToJustTheEnd) {
    TempDir dir;
    write_file(dir / "empty.vw3", "");
    const Result refused = run({dir / "empty.vw3"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vw3conv: " + dir.path() + "/empty.vw3: not a Volkswriter 3 document (empty); --force converts it anyway\n");
    const Result text = run({"--force", dir / "empty.vw3"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "");
    const Result trace = run({"--force", "-t", "trace", dir / "empty.vw3"});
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
            const Result r = run({"--force", "-t", format, path});
            EXPECT_EQ(r.status, 0) << format << ": " << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(r.out.empty()) << format;
            if (std::string(format) == "text" || std::string(format) == "trace") {
                EXPECT_TRUE(vw3::is_utf8(r.out)) << format << " output of round " << round;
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
        EXPECT_TRUE(contains(r.out, std::string("module file: ") + real + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "document format: Volkswriter\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "format id: 1020\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "format type: 120\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "save block size: 20 bytes\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "format build stamp: Oct 12 1995 17:05:16 (fixed by the format, not the date "
                                    "of this build)\n"))
            << r.out;
        EXPECT_FALSE(contains(r.out, "built:")) << r.out;
    }
}

// --info FILE reports what each document holds; a file that cannot be
// read is named with its cause, and the others are still reported.
TEST(Cli, InfoReportsTheDocument) {
    TempDir dir;
    const std::string doc = "\xFA\\--#------/\r\n..HEAD1OC Title\r\n..FOOT x\r\nOne \x12" "bold\x12\tand\x0C\r\n\r\n"
                            "..PAGE\r\n\x05Two\r\n";
    write_file(dir / "d.vw3", doc);
    const Result r = run({"--info", dir / "d.vw3", dir / "missing.vw3", kLetter});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vw3conv: " + (dir / "missing.vw3") + ": No such file or directory\n");
    const std::string first = "file: " + (dir / "d.vw3") + "\n" + "size: " + std::to_string(doc.size()) +
                              " bytes\n"
                              "layout lines: 1\n"
                              "margin entries: 1\n"
                              "paragraphs: 2\n"
                              "page breaks: 1\n"
                              "header lines: 1\n"
                              "footer lines: 1\n"
                              "attributes: bold\n"
                              "variants: 3 (wide)\n"
                              "bytes without effect: 1 tab (0x09), 1 form feed (0x0C)\n"
                              "\n"
                              "file: " + kLetter + "\n";
    EXPECT_EQ(r.out.substr(0, first.size()), first) << r.out;
}

// Without -t the output's extension names the format (in any case); -t
// names ignore case; --list-formats prints one name a line.
TEST(Cli, FormatFromTheExtensionOrTheName) {
    TempDir dir;
    const Result html = run({"-t", "html", kLetter});
    ASSERT_EQ(html.status, 0) << html.err;
    const Result rtf = run({"-t", "RTF", kLetter});
    ASSERT_EQ(rtf.status, 0) << rtf.err;
    EXPECT_TRUE(rtf.out.starts_with("{\\rtf1")) << rtf.out;
    struct Case {
        std::string output;
        std::string expected;
    };
    // A file written carries the source's date; standard output does not.
    struct stat st {};
    ASSERT_EQ(stat(kLetter.c_str(), &st), 0);
    char date[32];
    struct tm tm {};
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&st.st_mtime, &tm));
    std::string dated = html.out;
    dated.insert(dated.find("</title>\n") + 9, "<meta name=\"dcterms.modified\" content=\"" + std::string(date) + "\">\n");
    const Case cases[] = {
        {dir / "a.html", dated},
        {dir / "b.HTML", dated},
        {dir / "c.rtf", rtf.out},
        {dir / "d.txt", read_file(kExpected + "/letter.txt")},
        {dir / "noextension", read_file(kExpected + "/letter.txt")},
        {dir / "e.jsonl", read_file(kExpected + "/letter.jsonl")},
    };
    for (const Case &c : cases) {
        const Result r = run({"-o", c.output, kLetter});
        EXPECT_EQ(r.status, 0) << c.output << ": " << r.err;
        EXPECT_EQ(read_file(c.output), c.expected) << c.output;
    }
    const Result list = run({"--list-formats"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(list.out.starts_with("text\nhtml\nrtf\ntrace\n")) << list.out;
    EXPECT_EQ(list.err, "");
}

// -w N wraps at N columns, the document's indents kept (left 2, first line
// 2 + 4); --wrap=none wins.
TEST(Cli, ColumnsWrapTheText) {
    Invocation spec;
    spec.input = "\xFA--\\-#-------------------------------/\r\nthe quick brown fox jumps over the lazy dog\r\n";
    spec.args = {"-w", "16", "-"};
    Result r = run(spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "      the quick\n  brown fox\n  jumps over the\n  lazy dog\n");
    spec.args = {"--columns=16", "--wrap=none", "-"};
    r = run(spec);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the quick brown fox jumps over the lazy dog\n");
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

// A reader of standard output that has gone away, as with `| head -1`:
// vw3conv stops at once, says nothing and ends as SIGPIPE ends a program.
TEST(Cli, ClosedPipeEndsSilentlyBySigpipe) {
    const std::vector<std::string> argsList[] = {
        {"-t", "trace", kReport}, {kLetter}, {kTrailing, kLetter, kReport}, {"--help"}, {"--info"}};
    for (const std::vector<std::string> &args : argsList) {
        Invocation spec;
        spec.args = args;
        spec.stdinIsNull = true;
        spec.out = Invocation::Out::ClosedPipe;
        const Result r = run(spec);
        EXPECT_EQ(r.status, 128 + SIGPIPE) << args.front();
        EXPECT_EQ(r.err, "") << args.front();
    }
}

// Standard output into a pipe gets a pipe of 1 MiB, so that vw3conv and
// its reader run side by side rather than in turn, a 64 KiB block each;
// what arrives is the same.
TEST(Cli, PipeOnStandardOutputIsWidened) {
    const Result plain = run({"-t", "text", kReport});
    ASSERT_EQ(plain.status, 0) << plain.err;
    int most = 1 << 20; // or what the system allows
    if (std::FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(f, "%d", &most) != 1) most = 1 << 20;
        std::fclose(f);
    }
    EXPECT_GE(plain.outPipeSize, std::min(most, 1 << 20));
    TempDir dir;
    ASSERT_EQ(run({"-t", "text", kReport, "-o", dir / "report.txt"}).status, 0);
    EXPECT_EQ(plain.out, read_file(dir / "report.txt"));
}

TEST(Cli, OutputIntoMissingOrUnwritablePlaces) {
    TempDir dir;
    write_file(dir / "plain", "");
    struct Case {
        std::string output;
        std::string message;
    };
    const Case cases[] = {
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
    // A writable file there cannot be replaced either: the directory is
    // the cause.
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0755), 0);
    write_file(dir / "ro/letter.txt", "old\n");
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
    const Result again = run({"-o", dir / "ro/letter.txt", kLetter});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "vw3conv: " + (dir / "ro/letter.txt") + ": cannot create a file in directory " +
                             (dir / "ro") + ": Permission denied\n");
    EXPECT_EQ(read_file(dir / "ro/letter.txt"), "old\n");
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
        EXPECT_TRUE(r.err.ends_with("vw3conv: 3 converted, 0 skipped, 0 refused, 1 failed\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "\r")) << "a progress line although stderr is no terminal";
        for (const char *name : {"letter", "report", "trailing"})
            EXPECT_EQ(read_file(outDir + "/" + name + ".txt"), read_file(kExpected + "/" + name + ".txt")) << name;
    }
}

TEST(Cli, BatchNamesOutputsAfterTheFormat) {
    TempDir dir;
    const Result r = run({"-t", "trace", "-o", dir.path(), kLetter, kReport});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vw3conv: 2 converted, 0 skipped, 0 refused, 0 failed\n");
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"letter.jsonl", "report.jsonl"}));
    EXPECT_EQ(read_file(dir / "report.jsonl"), read_file(kExpected + "/report.jsonl"));
}

// Two inputs of the same name would write one output: the second fails
// instead of overwriting the first.
TEST(Cli, BatchRefusesTwoInputsForOneOutput) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    write_file(dir / "a/letter.vw3", read_file(kLetter));
    const Result r = run({"-j", "1", "-o", dir / "out/", kLetter, dir / "a/letter.vw3"});
    EXPECT_EQ(r.status, 1);
    // Their whole names are one name too.
    EXPECT_TRUE(contains(r.err, "vw3conv: " + (dir / "a/letter.vw3") + ": output " + (dir / "out/letter.vw3.txt") +
                                    " would also be written for " + kLetter + "\n"))
        << r.err;
    // An error for both: neither is written.
    EXPECT_TRUE(contains(r.err, "vw3conv: " + kLetter + ": output " + (dir / "out/letter.vw3.txt") +
                                    " would also be written for " + (dir / "a/letter.vw3") + "\n"))
        << r.err;
    EXPECT_TRUE(dir.files() == std::vector<std::string>({"a", "out"}) && std::filesystem::is_empty(dir / "out"));
}

// Several inputs to standard output follow each other in order.
TEST(Cli, SeveralInputsToStandardOutput) {
    const Result r = run({kTrailing, kLetter});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(kExpected + "/trailing.txt") + read_file(kExpected + "/letter.txt"));
}


// ---------------------------------------------------------------------------
// Input and output files as a shell user expects them.

// vw3conv with the I/O shim preloaded and these settings of it.
Result run_shimmed(std::vector<std::string> args, std::vector<std::string> env) {
    Invocation spec;
    spec.args = std::move(args);
    spec.stdinIsNull = true;
    spec.env = std::move(env);
    spec.env.push_back(std::string("LD_PRELOAD=") + VW3_IO_SHIM);
    return run(spec);
}

// A document of about 1 MiB: several windows of reads.
std::string long_document() {
    std::string doc;
    for (int i = 0; doc.size() < (1u << 20); ++i)
        doc += "Paragraph " + std::to_string(i) + " of a long document, long enough to wrap.\r\n";
    return doc;
}

// A read that fails in the middle of a document is an error of that
// input: no output, the old file kept, exit 1; a batch goes on.
TEST(Cli, ReadErrorMidDocumentFails) {
    TempDir dir;
    const std::string big = dir / "big.vw3";
    write_file(big, long_document());
    const std::string message = "vw3conv: " + big + ": read error: Input/output error\n";
    for (const char *nth : {"1", "2", "3"}) {
        const std::vector<std::string> env{"VW3_SHIM_NAME=big.vw3", std::string("VW3_SHIM_FAIL_READ=") + nth};
        write_file(dir / "big.txt", "old\n");
        // --force: the read counts are those of the conversion alone.
        Result r = run_shimmed({"--force", "-o", dir / "big.txt", big}, env);
        EXPECT_EQ(r.status, 1) << nth;
        EXPECT_EQ(r.err, message) << nth;
        EXPECT_EQ(read_file(dir / "big.txt"), "old\n") << nth;
        EXPECT_EQ(dir.files(), (std::vector<std::string>{"big.txt", "big.vw3"})) << nth;

        r = run_shimmed({"--force", big}, env);
        EXPECT_EQ(r.status, 1) << nth;
        EXPECT_EQ(r.err, message) << nth;

        TempDir out;
        r = run_shimmed({"--force", "-j", "2", "-o", out.path() + "/", kLetter, big, kReport}, env);
        EXPECT_EQ(r.status, 1) << nth;
        EXPECT_TRUE(contains(r.err, message)) << r.err;
        EXPECT_TRUE(r.err.ends_with("vw3conv: 2 converted, 0 skipped, 0 refused, 1 failed\n")) << r.err;
        EXPECT_EQ(out.files(), (std::vector<std::string>{"letter.txt", "report.txt"})) << nth;
    }
}

// A file that grows past 4 GiB while it is read is converted as it was
// when opened (the growth is sparse: no disk space).
TEST(Cli, FileGrowingPastFourGibibytesIsReadAsOpened) {
    TempDir dir;
    write_file(dir / "grows.vw3", read_file(kLetter));
    const Result r = run_shimmed({dir / "grows.vw3"}, {"VW3_SHIM_NAME=grows.vw3", "VW3_SHIM_GROW=5368709120"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(kExpected + "/letter.txt"));
}

// The output is the input itself, by name, through a directory, a
// symbolic or a hard link: refused, the input untouched.
TEST(Cli, OutputThatIsTheInputIsRefused) {
    TempDir dir;
    const std::string doc = read_file(kLetter);
    write_file(dir / "x.vw3", doc);
    write_file(dir / "notes.txt", doc);
    ASSERT_EQ(symlink("x.vw3", (dir / "sym.txt").c_str()), 0);
    ASSERT_EQ(link((dir / "x.vw3").c_str(), (dir / "hard.txt").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string input, output;
    };
    const Case cases[] = {
        {{"-t", "text", "-o", dir / "x.vw3", dir / "x.vw3"}, dir / "x.vw3", dir / "x.vw3"},
        {{"-o", dir.path() + "/", dir / "notes.txt"}, dir / "notes.txt", dir / "notes.txt"},
        {{"-o", dir / "sym.txt", dir / "x.vw3"}, dir / "x.vw3", dir / "sym.txt"},
        {{"-o", dir / "hard.txt", dir / "x.vw3"}, dir / "x.vw3", dir / "hard.txt"},
    };
    for (const Case &c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_EQ(r.err, "vw3conv: " + c.input + ": is also the output " + c.output +
                             "; refusing to overwrite the input\n");
        EXPECT_EQ(read_file(dir / "x.vw3"), doc);
        EXPECT_EQ(read_file(dir / "notes.txt"), doc);
    }
    Invocation fromStdin;
    fromStdin.args = {"-t", "text", "-o", dir / "x.vw3", "-"};
    fromStdin.stdinFile = dir / "x.vw3";
    const Result r = run(fromStdin);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vw3conv: standard input: is also the output " + (dir / "x.vw3") +
                         "; refusing to overwrite the input\n");
    EXPECT_EQ(read_file(dir / "x.vw3"), doc);
}

// A replaced output keeps its mode (and owner where permitted); a
// symbolic link stays a link and its target gets the text, as with `>`; a
// dangling link gets its target made; a file with hard links is written
// in place, so every name sees the new text.
TEST(Cli, ReplacedOutputsKeepModeOwnerAndLinks) {
    TempDir dir;
    const std::string expected = read_file(kExpected + "/letter.txt");
    write_file(dir / "private.txt", "old\n");
    ASSERT_EQ(chmod((dir / "private.txt").c_str(), 0600), 0);
    write_file(dir / "target.txt", "old\n");
    ASSERT_EQ(symlink("target.txt", (dir / "link.txt").c_str()), 0);
    ASSERT_EQ(symlink("made.txt", (dir / "dangling.txt").c_str()), 0);
    write_file(dir / "one.txt", "old\n");
    ASSERT_EQ(link((dir / "one.txt").c_str(), (dir / "two.txt").c_str()), 0);

    for (const char *name : {"private.txt", "link.txt", "dangling.txt", "one.txt"}) {
        const Result r = run({"-o", dir / name, kLetter});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    struct stat st {};
    ASSERT_EQ(stat((dir / "private.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir / "private.txt"), expected);
    for (const char *name : {"link.txt", "dangling.txt"}) {
        ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is no longer a link";
    }
    EXPECT_EQ(read_file(dir / "target.txt"), expected);
    EXPECT_EQ(read_file(dir / "made.txt"), expected);
    EXPECT_EQ(read_file(dir / "two.txt"), expected);
    struct stat one {}, two {};
    ASSERT_EQ(stat((dir / "one.txt").c_str(), &one), 0);
    ASSERT_EQ(stat((dir / "two.txt").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"dangling.txt", "link.txt", "made.txt", "one.txt",
                                                     "private.txt", "target.txt", "two.txt"}));

    // A failed conversion leaves a linked file as it was.
    const Result failed = run({"-o", dir / "link.txt", dir / "missing.vw3"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(read_file(dir / "target.txt"), expected);

    if (geteuid() == 0) {
        // Root can give the new file the old one's owner and group.
        write_file(dir / "theirs.txt", "old\n");
        ASSERT_EQ(chown((dir / "theirs.txt").c_str(), 4321, 4321), 0);
        ASSERT_EQ(chmod((dir / "theirs.txt").c_str(), 0640), 0);
        const Result r = run({"-o", dir / "theirs.txt", kLetter});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat((dir / "theirs.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4321u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

// SIGINT, SIGTERM or SIGHUP mid-batch: the temporary file of the output in
// progress is removed, and vw3conv ends by that signal.
TEST(Cli, SignalMidBatchRemovesTemporaryFiles) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        const Result r = run_shimmed({"-j", "1", "-o", dir.path() + "/", kLetter, kReport},
                                     {"VW3_SHIM_NAME=report.vw3", "VW3_SHIM_SIGNAL=" + std::to_string(sig)});
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_EQ(dir.files(), std::vector<std::string>{"letter.txt"}) << sig;
    }
}

// -o DIR/ makes the directory and its parents.
TEST(Cli, OutputDirectoryIsCreated) {
    TempDir dir;
    const Result r = run({"-o", dir / "a/b/c/", kLetter, kReport});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "a/b/c/letter.txt"), read_file(kExpected + "/letter.txt"));
    EXPECT_EQ(read_file(dir / "a/b/c/report.txt"), read_file(kExpected + "/report.txt"));
}

// Output names of up to 255 bytes work: the temporary name is never the
// longer one.
TEST(Cli, LongestOutputNamesWork) {
    TempDir dir;
    for (const size_t length : {247u, 248u, 251u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".txt";
        const Result r = run({"-o", dir / name, kLetter});
        EXPECT_EQ(r.status, 0) << length << ": " << r.err;
        EXPECT_EQ(read_file(dir / name), read_file(kExpected + "/letter.txt")) << length;
    }
}

// A regular file on standard input is read like the named file; a pipe
// works too.
TEST(Cli, RegularFileOnStandardInputConvertsLikeTheFile) {
    for (const std::string &doc : {kLetter, kReport}) {
        const Result named = run({"-t", "trace", doc});
        Invocation spec;
        spec.args = {"-t", "trace", "-"};
        spec.stdinFile = doc;
        const Result fromFile = run(spec);
        spec.stdinFile.clear();
        spec.input = read_file(doc);
        const Result fromPipe = run(spec);
        EXPECT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(fromFile.status, 0) << fromFile.err;
        EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
        EXPECT_EQ(fromFile.out, named.out) << doc;
        EXPECT_EQ(fromPipe.out, named.out) << doc;
    }
}

// A code page maps one byte to one character: anything else is a usage
// error naming it.
TEST(Cli, EncodingsThatAreNoCodePageAreRefused) {
    for (const char *name : {"UTF-8", "UTF-16", "UTF-16LE", "UTF-32", "UCS-2", "UCS-4", "UTF-7", "ISO-2022-JP",
                             "ISO-2022-KR", "ISO-2022-CN", "", "/", "CP437//TRANSLIT"}) {
        const Result r = run({"-e", name, kLetter});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_TRUE(contains(r.err, std::string("vw3conv: encoding '") + name +
                                        "' is no code page: it does not map each byte to one character"))
            << name << ": " << r.err;
        EXPECT_EQ(r.out, "") << name;
    }
    for (const char *name : {"CP437", "CP850", "ISO-8859-1", "KOI8-R", "CP1252"}) {
        const Result r = run({"-e", name, kLetter});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
}

// A file name cannot write terminal escapes or invalid UTF-8 to stderr.
TEST(Cli, FileNamesInMessagesAreEscaped) {
    TempDir dir;
    const Result r = run({dir / "evil\x1b[31m\xff\t\xc2\x9b.vw3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vw3conv: " + dir.path() + "/evil\\x1b[31m\\xff\\t\\u009b.vw3: No such file or directory\n");
    EXPECT_TRUE(vw3::is_utf8(r.err));
}

// A library that has the module's names but filled no entry point is
// refused, not called.
TEST(Cli, ModuleWithAnEmptyEntryTableIsRefused) {
    const Result r = run({"--filter", VW3_FAKE_MODULE_NONE, kLetter});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("vw3conv: ") + VW3_FAKE_MODULE_NONE +
                         " is not a Volkswriter 3 filter module (VwGetRtns filled no entry point)\n");
}

} // namespace

#ifndef VW3_UNDER_ASAN
namespace {

// vw3conv with its address space limited to `limit` bytes, standard input
// from `input`, standard output to `output`; returns the exit status and
// what it wrote to standard error.
Result run_limited(std::vector<std::string> args, const char *input, const std::string &output,
                   rlim_t memoryLimit, rlim_t fileLimit) {
    int errPipe[2];
    if (pipe(errPipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit as{memoryLimit, memoryLimit};
        setrlimit(RLIMIT_AS, &as);
        // A write past the file size limit fails with EFBIG. It is kept well
        // below the memory limit, so that a copy held in memory would fail
        // first, and small, so that the page cache of the copy stays small.
        const rlimit fsize{fileLimit, fileLimit};
        setrlimit(RLIMIT_FSIZE, &fsize);
        signal(SIGXFSZ, SIG_IGN);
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

// Standard input that is no regular file is copied to a temporary file,
// not to memory (the module reads a document twice): an endless one under
// a memory limit fills the file until the file size limit stops it, which
// is reported as such and leaves no output file.
TEST(Cli, EndlessStandardInputIsSpooledNotHeldInMemory) {
#ifdef VW3_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    TempDir dir;
    const std::string out = dir / "zero.txt";
    const Result r = run_limited({"-o", out, "-"}, "/dev/zero", dir / "stdout", rlim_t{256} << 20,
                                 rlim_t{32} << 20);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "vw3conv: standard input: cannot keep a temporary copy: File too large\n");
    EXPECT_EQ(dir.files(), std::vector<std::string>{"stdout"});
#endif
}
