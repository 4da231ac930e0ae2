// vw3conv over archives: --identify, refusal of other files, trees,
// --update, the report, bad input and a clean stop on SIGINT.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sha256.h"

// Runs the converter as a child process on sample documents and on trees built inside a TempDir,
// then checks what a user would see: exit status, standard output, standard error, the files made
// and the lines of the JSON report. Most tests follow one path: lay out inputs, call run(),
// compare the summary line and the output tree. The SIGINT and terminal tests start the process
// themselves, because they must act while it is still running. The statuses expected are 0 for
// success, 1 when some input failed or was refused, and 2 for a usage error. Counts in the
// expectations follow from the inputs laid out just before, so adding an input means changing them
// too.
extern char **environ;
namespace fs = std::filesystem;

namespace {

// Built at start-up from a path the build defines. Objects of one source file are initialised from
// top to bottom, so this one must stay above the two that are made from it.
const std::string kSamples = VW3_SAMPLES_DIR;
const std::string kLetter = kSamples + "/letter.vw3";
const std::string kReport = kSamples + "/report.vw3";

// Splits at line feeds and drops them. Empty lines in the middle count, but a final line feed adds
// no empty element: "a\n\nb" gives three elements, "a\n" gives one and an empty text gives none. A
// last line without its line feed counts too, so a report read while it is being written may show
// a partial line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The step uses the nl found by the condition, so start stands just after the last line feed
    // when the loop ends.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Hashes the file's bytes as they are on disk, so that the report's checksums are compared with
// the files themselves and not with constants that would change with the output format.
std::string sha256_of(const std::string &path) {
    const std::string bytes = read_file(path);
    vw3conv::Sha256 sha;
    sha.update(std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
    return sha.hex_digest();
}

// A tree of documents, other files and bad entries.
// Sources made clearly older than what a run writes next: a file
// system's clock ticks in milliseconds, and a quick run may write an
// output with its source's very time (which --update takes as stale).
void backdate(const std::vector<std::string> &paths) {
    // Each time moves relative to itself. Two hours leaves room for the tests below to place an
    // output one hour before its source and still be in the past.
    for (const std::string &p : paths) fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(2));
}

// Lays out twelve entries, which the totals of the tree test count. Five convert: letter.vw3,
// inside.vw3, plain.txt and the two copies of the report. Four are skipped: program, notes.txt,
// outside.vw3 and sub/up. Three fail: pipe, loop-a and loop-b.
void make_tree(const TempDir &dir) {
    fs::create_directories(dir / "src/sub/deeper");
    fs::copy_file(kLetter, dir / "src/letter.vw3");
    fs::copy_file(kReport, dir / "src/sub/report.vw3");
    // Has no extension, so it can be taken only for its content; its output is still named
    // report.txt.
    fs::copy_file(kReport, dir / "src/sub/deeper/report");
    fs::copy_file(VW3_ELF_FILE, dir / "src/program");
    // This text and the next differ in their line ends: the CR LF one is taken as a likely
    // document, the LF one is not.
    write_file(dir / "src/plain.txt", "Dear Sir,\r\nThank you for your letter.\r\n");
    write_file(dir / "src/notes.txt", "unix text\nwith LF lines\n");
    // ASSERT_EQ needs a function that returns void, and a failure leaves this function, not the
    // test that called it.
    ASSERT_EQ(mkfifo((dir / "src/pipe").c_str(), 0600), 0);
    // The target is an absolute path in the samples directory, so this link leads out of src. The
    // relative target of the next one is resolved from the link's own directory and stays inside.
    fs::create_symlink(kLetter, dir / "src/outside.vw3");
    fs::create_symlink("letter.vw3", dir / "src/inside.vw3");
    // A link can be made before its target exists, which allows two links that point at each
    // other. Opening either gives the system's "Too many levels of symbolic links".
    fs::create_symlink("loop-b", dir / "src/loop-a");
    fs::create_symlink("loop-a", dir / "src/loop-b");
    // Resolved from src/sub, so it leads back to src; a walk that followed it without a check
    // would not end.
    fs::create_symlink("..", dir / "src/sub/up");
}

TEST(Identify, TextAndJsonLines) {
    TempDir dir;
    write_file(dir / "plain", "Dear Sir,\r\nThank you.\r\n");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A name with a line feed and a byte that is not valid UTF-8. The hex escape ends at the full
    // stop, which is no hex digit; a letter from a to f there would become part of it.
    const std::string odd = dir / "odd\n\xff.vw3";
    fs::copy_file(kLetter, odd);
    // The missing file alone makes the status 1; the four others are still printed. Opening a FIFO
    // for reading normally waits for a writer, and there is none here, so a program that tried to
    // read pipe would hang.
    const Result text = run({"--identify", "-j", "1", kLetter, dir / "plain", dir / "pipe", odd, dir / "missing"});
    EXPECT_EQ(text.status, 1);
    // The line feed and the odd byte come out as the visible escapes \n and \xff, so one input
    // stays on one line.
    EXPECT_EQ(text.out, kLetter + ": volkswriter3 certain\n" + dir.path() + "/plain: volkswriter3 likely (CR LF text without formatting)\n" +
                            dir.path() + "/pipe: other (fifo (named pipe))\n" + dir.path() +
                            "/odd\\n\\xff.vw3: volkswriter3 certain\n");
    EXPECT_EQ(text.err, "vw3conv: " + dir.path() + "/missing: No such file or directory\n");

    const Result json = run({"--identify", "--json", "-j", "1", VW3_ELF_FILE, odd, dir / "plain"});
    EXPECT_EQ(json.status, 0) << json.err;
    const auto lines = lines_of(json.out);
    // Fatal on purpose, as with the other size checks in these tests: the lines are indexed next,
    // and a short list would be read out of bounds.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "{\"path\":\"" + dir.path() + "/plain\",\"identification\":\"volkswriter3\","
                        "\"confidence\":\"likely\",\"reason\":\"CR LF text without formatting\",\"type\":null}");
    // Compared only up to "ELF 64-bit", because the rest of the description depends on the binary
    // that the build names.
    EXPECT_TRUE(lines[0].starts_with("{\"path\":\"" VW3_ELF_FILE "\",\"identification\":\"other\",\"confidence\":null,\"reason\":null,\"type\":\"ELF 64-bit"))
        << lines[0];
    // JSON text cannot hold the raw byte 0xFF, so it appears as the lone surrogate 0xDC00 + 0xFF =
    // 0xDCFF, from which the byte can be recovered.
    EXPECT_EQ(lines[1], "{\"path\":\"" + dir.path() +
                            "/odd\\n\\udcff.vw3\",\"identification\":\"volkswriter3\",\"confidence\":\"certain\",\"reason\":null,\"type\":null}");
}

TEST(Refusal, OtherFilesNeedForce) {
    TempDir dir;
    fs::copy_file(VW3_ELF_FILE, dir / "prog");
    // The refused file comes first, so the letter's output shows that a refusal does not stop the
    // batch, although it does set the status to 1.
    const Result r = run({"-o", dir / "out/", dir / "prog", kLetter});
    EXPECT_EQ(r.status, 1);
    const auto err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(err[0].starts_with("vw3conv: " + dir.path() + "/prog: not a Volkswriter 3 document (ELF 64-bit ")) << err[0];
    EXPECT_TRUE(err[0].ends_with("); --force converts it anyway")) << err[0];
    EXPECT_EQ(err[1], "vw3conv: 1 converted, 0 skipped, 1 refused, 0 failed");
    EXPECT_FALSE(fs::exists(dir / "out/prog.txt"));
    EXPECT_TRUE(fs::exists(dir / "out/letter.txt")) << "the batch goes on";

    // Without -o the text would go to standard output, which must stay empty so that a pipeline
    // gets no partial result.
    const Result to_stdout = run({dir / "prog"});
    EXPECT_EQ(to_stdout.status, 1);
    EXPECT_EQ(to_stdout.out, "");

    const Result forced = run({"--force", "-o", dir / "out/", dir / "prog"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(fs::exists(dir / "out/prog.txt"));
}

// --info prints facts and nothing else: options of a batch would be
// ignored, so they are usage errors, and nothing is written.
TEST(Info, RefusesTheOptionsOfABatch) {
    const TempDir dir;
    // Two of the cases hold the same pair in both orders, since the refusal must not depend on
    // which option comes first. Each case needs at least two arguments, because the second is used
    // as its label.
    const std::vector<std::vector<std::string>> cases = {
        {"--info", "-r", kSamples},
        {"--info", "--report", dir / "r.jsonl", kLetter},
        {"--info", "--identify", kLetter},
        {"--identify", "--info", kLetter},
        {"--info", "--update", kLetter},
    };
    for (const auto &args : cases) {
        const Result r = run(args);
        SCOPED_TRACE(args[1]);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "--info cannot be combined with")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The report named in one of the cases must not exist: the usage error has to come before the
    // report file is opened.
    EXPECT_FALSE(fs::exists(dir / "r.jsonl"));
    // The counterpart: --info with a file and no batch option is accepted.
    EXPECT_EQ(run({"--info", kLetter}).status, 0);
}

// The report's facts are those --info FILE gives, from the same library
// code, and taking them changes nothing in the output.
TEST(Report, FactsAreThoseOfInfoAndLeaveTheOutputAlone) {
    TempDir dir;
    const std::string trailing = kSamples + "/trailing.vw3";
    // The same two inputs are converted twice, without and with --report, into separate
    // directories. The pairs of files are then compared byte for byte, so taking the facts cannot
    // alter the HTML unnoticed.
    const Result plain = run({"-t", "html", "-o", dir / "plain/", kReport, trailing});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Result reported = run({"-t", "html", "-o", dir / "reported/", "--report", dir / "r.jsonl", kReport, trailing});
    ASSERT_EQ(reported.status, 0) << reported.err;
    for (const char *name : {"report.html", "trailing.html"})
        EXPECT_EQ(read_file(dir / ("reported/" + std::string(name))), read_file(dir / ("plain/" + std::string(name)))) << name;

    const std::string all = read_file(dir / "r.jsonl");
    // trailing.vw3: 88 bytes after the end mark, nothing else without effect.
    EXPECT_TRUE(contains(all, "\"facts\":{\"paragraphs\":5,\"pages\":1,\"headers\":0,\"footers\":0,\"ignored_bytes\":88,"))
        << all;
    // The same document asked through the other route: the 5 paragraphs and 88 bytes found in the
    // JSON must come back in the wording of --info.
    const Result info = run({"--info", trailing});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "paragraphs: 5\n")) << info.out;
    EXPECT_TRUE(contains(info.out, "bytes without effect: 88 after the end mark\n")) << info.out;
}

TEST(Tree, MirrorsDocumentsAndReportsBadEntries) {
    TempDir dir;
    make_tree(dir);
    const Result r = run({"-r", "-j", "2", dir / "src", "-o", dir / "out/", "--report", dir / "report.jsonl"});
    EXPECT_EQ(r.status, 1) << "the FIFO and the loops fail";
    std::vector<std::string> made;
    for (const auto &e : fs::recursive_directory_iterator(dir / "out"))
        if (e.is_regular_file()) made.push_back(fs::relative(e.path(), dir / "out").string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with the sorted list.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"inside.txt", "letter.txt", "plain.txt", "sub/deeper/report.txt", "sub/report.txt"}));
    // The file written in a tree must equal what the converter prints for the same document when
    // it is named alone.
    EXPECT_EQ(read_file(dir / "out/sub/report.txt"), run({kReport}).out);
    EXPECT_TRUE(contains(r.err, "vw3conv: " + dir.path() + "/src/pipe: fifo (named pipe): not a regular file\n"));
    EXPECT_TRUE(contains(r.err, "vw3conv: " + dir.path() + "/src/loop-a: Too many levels of symbolic links\n"));
    EXPECT_FALSE(contains(r.err, "program")) << "other files in a tree are skipped quietly";
    // Under -r a file that is no document counts as skipped, while the same kind of file named on
    // the command line counts as refused. Hence 0 refused here, and 5 + 4 + 3 for the twelve
    // entries.
    EXPECT_TRUE(r.err.ends_with("vw3conv: 5 converted, 4 skipped, 0 refused, 3 failed\n")) << r.err;

    const auto report = lines_of(read_file(dir / "report.jsonl"));
    // One line for the run, twelve for the entries and one for the totals.
    ASSERT_EQ(report.size(), 14u);
    EXPECT_TRUE(report.front().starts_with("{\"run\":{\"tool\":\"vw3conv\",")) << report.front();
    EXPECT_TRUE(report.back().starts_with("{\"totals\":{\"files\":12,\"converted\":5,\"skipped\":4,\"refused\":0,\"failed\":3,"
                                          "\"whole_names\":0},\"interrupted\":false,\"end\":\""))
        << report.back();
    // With two workers the order of the entries' lines is not fixed, so the checks search the
    // whole text and index only the first and last lines.
    const std::string all = read_file(dir / "report.jsonl");
    const std::string out = dir / "out/sub/report.txt";
    EXPECT_TRUE(contains(all, "{\"path\":\"" + dir.path() + "/src/sub/report.vw3\",\"size\":1690,\"mtime\":\"")) << all;
    // Covers the record from the checksum to its closing braces without a gap, so a field that is
    // added, renamed or moved breaks it. The modification time, which differs from run to run,
    // falls in the gap between this check and the one before. The output's size and checksum are
    // taken from the file just written, while the input's checksum is fixed by the build.
    EXPECT_TRUE(contains(all, "\",\"sha256\":\"" VW3_REPORT_SHA256 "\",\"identification\":\"volkswriter3\",\"confidence\":\"certain\","
                              "\"reason\":null,\"type\":null,\"output\":\"" + out + "\",\"outputs\":[{\"path\":\"" + out + "\",\"size\":" +
                              std::to_string(fs::file_size(out)) + ",\"sha256\":\"" + sha256_of(out) +
                              "\"}],\"whole_name_for\":null,\"status\":\"converted\",\"error\":null,"
                              "\"facts\":{\"paragraphs\":17,\"pages\":3,\"headers\":1,\"footers\":1,\"ignored_bytes\":0,"
                              "\"layout_lines\":3,\"margin_entries\":3,"
                              "\"attributes\":[\"bold\",\"underline\",\"subscript\",\"superscript\"],\"variants\":[]}}"))
        << all;
    EXPECT_TRUE(contains(all, "\"path\":\"" + dir.path() + "/src/outside.vw3\",") && contains(all, "\"error\":\"symbolic link out of the tree\""));
    EXPECT_TRUE(contains(all, "\"error\":\"symbolic link to a directory of the tree\""));
    EXPECT_TRUE(contains(all, "\"identification\":\"other\",\"confidence\":null,\"reason\":null,\"type\":\"ELF 64-bit"));

    // -L follows the link out of the tree; the link back up is a loop.
    const Result follow = run({"-r", "-L", dir / "src", "-o", dir / "followed/"});
    // Still 1 with -L, since the FIFO and the two looping links are in the tree as before.
    EXPECT_EQ(follow.status, 1);
    EXPECT_TRUE(fs::exists(dir / "followed/outside.txt"));
    EXPECT_TRUE(contains(follow.err, "/src/sub/up: symbolic link loop: leads back to a directory above it\n")) << follow.err;
}

// Two documents of one short name both go under their whole names, and
// the summary and the report say so; a file that is no document takes no
// part; only the same whole name stays an error for both.
TEST(Tree, ClashesGoToWholeNames) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // LETTER.VW and LETTER.BAK would both become LETTER.txt. VW.EXE and VW.BAT share a short name
    // too, but only the second is a document, so it keeps VW.txt. The copy under b is used only by
    // the last run of this test.
    fs::copy_file(kLetter, dir / "a/LETTER.VW");
    fs::copy_file(kReport, dir / "a/LETTER.BAK");
    fs::copy_file(VW3_ELF_FILE, dir / "a/VW.EXE");
    write_file(dir / "a/VW.BAT", "Dear Sir,\r\nThank you for your letter.\r\n"); // plain DOS text: likely
    fs::copy_file(kLetter, dir / "a/y.vw3");
    fs::copy_file(kLetter, dir / "b/y.vw3");
    const Result r = run({"-r", dir / "a", "-o", dir / "out/", "--report", dir / "r.jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out/LETTER.VW.txt"), run({kLetter}).out);
    EXPECT_EQ(read_file(dir / "out/LETTER.BAK.txt"), run({kReport}).out);
    // Neither document gets the short name: giving it to one of them would make the result depend
    // on the order of the walk.
    EXPECT_FALSE(fs::exists(dir / "out/LETTER.txt"));
    EXPECT_TRUE(fs::exists(dir / "out/VW.txt")) << "the program takes no part";
    EXPECT_FALSE(fs::exists(dir / "out/VW.EXE.txt"));
    // A clash solved by whole names is a success, so the two are counted among the 4 converted and
    // only noted in brackets.
    EXPECT_TRUE(r.err.ends_with("vw3conv: 4 converted (2 under their whole names), 1 skipped, 0 refused, 0 failed\n")) << r.err;
    const std::string report = read_file(dir / "r.jsonl");
    EXPECT_TRUE(contains(report, "\"output\":\"" + dir.path() + "/out/LETTER.BAK.txt\"")) << report;
    EXPECT_TRUE(contains(report, "\"whole_name_for\":\"" + dir.path() + "/a/LETTER.BAK\"")) << report;
    EXPECT_TRUE(contains(report, "\"whole_names\":2}")) << report;

    // Resumed: the program is still no document, not "up to date" with
    // the output of the file it met.
    const Result again = run({"-r", "--update", dir / "a", "-o", dir / "out/", "--report", dir / "r2.jsonl"});
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string second = read_file(dir / "r2.jsonl");
    // VW.txt exists by now and is the name VW.EXE would map to. A check of times made before the
    // identification would call the program up to date, so the record must show no output and the
    // other reason.
    EXPECT_TRUE(contains(second, "/a/VW.EXE\",") && contains(second, "\"output\":null,\"outputs\":[],\"whole_name_for\":null,"
                                                                     "\"status\":\"skipped\",\"error\":\"not a Volkswriter 3 document"))
        << second;

    // --keep-extension names every output so.
    const Result kept = run({"-r", "--keep-extension", dir / "a", "-o", dir / "kept/"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(fs::exists(dir / "kept/y.vw3.txt") && fs::exists(dir / "kept/VW.BAT.txt") && fs::exists(dir / "kept/LETTER.VW.txt"));
    // No bracketed note this time: whole names asked for by the option are not counted as a way
    // out of a clash.
    EXPECT_TRUE(kept.err.ends_with("vw3conv: 4 converted, 1 skipped, 0 refused, 0 failed\n")) << kept.err;

    // Named files of two directories with one name: one whole name too.
    const Result named = run({dir / "a/y.vw3", dir / "b/y.vw3", "-o", dir / "flat/"});
    // Both short names would be y.txt and both whole names y.vw3.txt, so nothing is left to tell
    // the outputs apart. Both inputs fail, and each message names the other one.
    EXPECT_EQ(named.status, 1);
    EXPECT_TRUE(contains(named.err, "/a/y.vw3: output " + dir.path() + "/flat/y.vw3.txt would also be written for " + dir.path() + "/b/y.vw3\n"));
    EXPECT_TRUE(contains(named.err, "/b/y.vw3: output " + dir.path() + "/flat/y.vw3.txt would also be written for " + dir.path() + "/a/y.vw3\n"));
    EXPECT_TRUE(named.err.ends_with("vw3conv: 0 converted, 0 skipped, 0 refused, 2 failed\n")) << named.err;
    // is_empty throws when the path does not exist, so this also requires that the output
    // directory was made.
    EXPECT_TRUE(fs::is_empty(dir / "flat"));
}

// Trees of one name go to one place under DIR: their common outputs clash,
// the rest of them and other trees convert.
TEST(Tree, RootsOfOneNameClash) {
    TempDir dir;
    fs::create_directories(dir / "a/t");
    fs::create_directories(dir / "b/t");
    fs::create_directories(dir / "c/u");
    fs::copy_file(kLetter, dir / "a/t/same.vw3");
    fs::copy_file(kLetter, dir / "b/t/same.vw3");
    fs::copy_file(kLetter, dir / "b/t/own.vw3");
    fs::copy_file(kLetter, dir / "c/u/same.vw3");
    // With several roots each tree goes under its own last name: a/t and b/t both map to out/t,
    // and c/u maps to out/u. The two same.vw3 files of the t trees therefore meet under their
    // short and whole names alike, while own.vw3 and the one in u have places of their own.
    const Result r = run({"-r", dir / "a/t", dir / "b/t", dir / "c/u", "-o", dir / "out/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "/a/t/same.vw3: output " + dir.path() + "/out/t/same.vw3.txt would also be written for " + dir.path() + "/b/t/same.vw3\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "/b/t/same.vw3: output " + dir.path() + "/out/t/same.vw3.txt would also be written for " + dir.path() + "/a/t/same.vw3\n")) << r.err;
    // Neither file wins, so no output may stand under either name.
    EXPECT_FALSE(fs::exists(dir / "out/t/same.txt") || fs::exists(dir / "out/t/same.vw3.txt"));
    EXPECT_TRUE(fs::exists(dir / "out/t/own.txt"));
    EXPECT_TRUE(fs::exists(dir / "out/u/same.txt"));
}

TEST(Tree, UpdateDoesOnlyWhatIsLeft) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::copy_file(kLetter, dir / "src/a.vw3");
    fs::copy_file(kReport, dir / "src/b.vw3");
    backdate({dir / "src/a.vw3", dir / "src/b.vw3"});
    ASSERT_EQ(run({"-r", dir / "src", "-o", dir / "out/"}).status, 0);
    // b's output older than b: only b is done again.
    const auto old = fs::last_write_time(dir / "src/b.vw3") - std::chrono::hours(1);
    // The source is about two hours old, which puts this output at about three and makes it stale.
    // The output of a.vw3 keeps its fresh time and stays newer than its source.
    fs::last_write_time(dir / "out/b.txt", old);
    const Result r = run({"-r", "--update", dir / "src", "-o", dir / "out/", "--report", dir / "r.jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("vw3conv: 1 converted, 1 skipped, 0 refused, 0 failed\n")) << r.err;
    const std::string report = read_file(dir / "r.jsonl");
    EXPECT_TRUE(contains(report, "/src/a.vw3\",") && contains(report, "\"status\":\"skipped\",\"error\":\"up to date\""));
    // The summary alone would not show that the file was written; its changed time does.
    EXPECT_NE(fs::last_write_time(dir / "out/b.txt"), old);
}

TEST(Tree, UnreadableEntries) {
    // Root passes the permission checks, so chmod would stop nothing and the expected errors would
    // not come.
    if (geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop reading";
    TempDir dir;
    fs::create_directories(dir / "src/closed");
    fs::copy_file(kLetter, dir / "src/secret.vw3");
    fs::copy_file(kLetter, dir / "src/open.vw3");
    chmod((dir / "src/secret.vw3").c_str(), 0);
    chmod((dir / "src/closed").c_str(), 0);
    const Result r = run({"-r", dir / "src", "-o", dir / "out/"});
    // Given back before the checks, so that whatever walks the tree later, such as a clean-up, can
    // open the directory. The unreadable file needs no such step: deleting a file takes rights on
    // its directory, not on the file.
    chmod((dir / "src/closed").c_str(), 0700);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "/src/secret.vw3: Permission denied\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "/src/closed: Permission denied\n")) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out/open.txt"));
}

// SIGINT in the middle of a batch: the running conversions finish, no
// temporary file stays, the summary and the report's totals say so.
TEST(Signals, InterruptStopsTheBatchCleanly) {
    TempDir dir;
    fs::create_directories(dir / "src");
    const std::string doc = read_file(kReport);
    // Enough documents that the signal, sent after about twenty report lines, arrives long before
    // the end.
    for (int i = 0; i < 4000; ++i) write_file(dir / ("src/d" + std::to_string(i) + ".vw3"), doc);
    const std::string report = dir / "r.jsonl", err = dir / "err";
    std::vector<std::string> args = {VW3CONV_PATH, "-r", "-j", "2", dir / "src", "-o", dir / "out/", "--report", report};
    // The pointers lead into the strings of args, which must stay unchanged until the process is
    // started. The closing null pointer ends the list for posix_spawn.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard error goes to a file; the summary is read from it after the process has ended.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VW3CONV_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Waits until the report has 20 lines, but at most 2000 times 5 ms, about ten seconds. If the
    // time runs out the signal is sent all the same, and the check for 21 lines decides.
    for (int i = 0; i < 2000 && (!fs::exists(report) || lines_of(read_file(report)).size() < 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The process has not been waited for yet, so its number cannot have been given to another one
    // even if it has already ended.
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The process must end by the signal itself, not by an exit status of its own. That is how a
    // calling shell can tell that the user interrupted it.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    const auto lines = lines_of(read_file(report));
    ASSERT_GE(lines.size(), 21u);
    EXPECT_TRUE(contains(lines.back(), "\"interrupted\":true")) << lines.back();
    size_t converted = 0;
    // The source directory is flat, so each entry found is an output file and can be counted
    // without a test of its type.
    for (const auto &e : fs::recursive_directory_iterator(dir / "out")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temporary file left: " << e.path();
        ++converted;
    }
    EXPECT_LT(converted, 4000u) << "the batch did not stop";
    // The run's line and the totals are taken off: with 21 lines, 19 outputs must be on disk. A
    // file written but not reported, or the reverse, breaks the equality.
    EXPECT_EQ(lines.size() - 2, converted) << "every finished file is in the report, after the run's line";
    const std::string summary = read_file(err);
    EXPECT_TRUE(summary.ends_with("vw3conv: stopped by SIGINT: " + std::to_string(converted) +
                                  " converted, 0 skipped, 0 refused, 0 failed\n"
                                  "vw3conv: to go on, run the same command again with --update (the report is then appended to)\n"))
        << summary;
}

} // namespace

namespace {

// A run, then a resumed one with --update: one report of two runs, each
// with its run line and totals; the up-to-date file keeps its checksum.
TEST(Report, UpdateAppendsASecondRun) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::copy_file(kLetter, dir / "src/a.vw3");
    fs::copy_file(kReport, dir / "src/b.vw3");
    backdate({dir / "src/a.vw3", dir / "src/b.vw3"});
    const std::string report = dir / "r.jsonl";
    ASSERT_EQ(run({"-r", dir / "src", "-o", dir / "out/", "--report", report}).status, 0);
    const auto first = lines_of(read_file(report));
    // The run's line, two files and the totals. The second run adds four more, at indexes 4 to 7.
    ASSERT_EQ(first.size(), 4u);
    fs::last_write_time(dir / "out/b.txt", fs::last_write_time(dir / "src/b.vw3") - std::chrono::hours(1));
    // One worker: the lines in the walk's order.
    const Result second = run({"-r", "-j", "1", "--update", dir / "src", "-o", dir / "out/", "--report", report});
    EXPECT_EQ(second.status, 0) << second.err;
    const auto lines = lines_of(read_file(report));
    ASSERT_EQ(lines.size(), 8u);
    // This form of std::equal takes no end for the second range; the size check above guarantees
    // that it is long enough.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), lines.begin())) << "the first run's record is kept";
    EXPECT_TRUE(lines[4].starts_with("{\"run\":{\"tool\":\"vw3conv\",\"version\":\"")) << lines[4];
    EXPECT_TRUE(contains(lines[4], "\"arguments\":[\"-r\",\"-j\",\"1\",\"--update\",")) << lines[4];
    EXPECT_TRUE(contains(lines[4], "\"cwd\":\"") && contains(lines[4], "\"start\":\"20")) << lines[4];
    const std::string aOut = dir / "out/a.txt";
    EXPECT_TRUE(contains(lines[5], "\"sha256\":\"" + sha256_of(kLetter) + "\"")) << lines[5];
    EXPECT_TRUE(contains(lines[5], "\"outputs\":[{\"path\":\"" + aOut + "\",\"size\":" + std::to_string(fs::file_size(aOut)) +
                                       ",\"sha256\":\"" + sha256_of(aOut) + "\"}]")) << lines[5];
    EXPECT_TRUE(contains(lines[5], "\"status\":\"skipped\",\"error\":\"up to date\"")) << lines[5];
    EXPECT_TRUE(contains(lines[6], "\"status\":\"converted\"")) << lines[6];
    EXPECT_TRUE(lines[7].starts_with("{\"totals\":{\"files\":2,\"converted\":1,\"skipped\":1,")) << lines[7];
    EXPECT_TRUE(contains(lines[7], "\"end\":\"20")) << lines[7];

    // --append-report on any run; without it a report is replaced.
    ASSERT_EQ(run({"--append-report", "--report", report, "-o", dir / "one/", kLetter}).status, 0);
    // The 8 lines from before and 3 for a run over one file.
    EXPECT_EQ(lines_of(read_file(report)).size(), 11u);
    ASSERT_EQ(run({"--report", report, "-o", dir / "one/", kLetter}).status, 0);
    EXPECT_EQ(lines_of(read_file(report)).size(), 3u);
}

// --identify prints in the order of the inputs however many workers.
TEST(Identify, InputOrderAtAnyJobCount) {
    TempDir dir;
    fs::create_directories(dir / "t");
    std::vector<std::string> want;
    for (int i = 0; i < 60; ++i) {
        // Padded to two digits so that the order of the names is the order of the numbers; without
        // it f10 would sort before f2.
        const std::string name = "t/f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        if (i % 3 == 0) fs::copy_file(VW3_ELF_FILE, dir / name);
        else fs::copy_file(kLetter, dir / name);
        want.push_back(dir / name + (i % 3 == 0 ? ": other (" : ": volkswriter3 certain"));
    }
    const Result r = run({"--identify", "-r", "-j", "8", dir / "t"});
    // Files identified as something else are an answer here, not a failure.
    EXPECT_EQ(r.status, 0) << r.err;
    const auto got = lines_of(r.out);
    ASSERT_EQ(got.size(), 60u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(want[i])) << i << ": " << got[i];
}

// What a run takes: --include/--exclude as rsync reads them, --files-from
// with its base, --confidence=certain.
TEST(Choosing, FiltersListsAndConfidence) {
    TempDir dir;
    fs::create_directories(dir / "src/keep/deep");
    fs::create_directories(dir / "src/BACKUP");
    fs::copy_file(kLetter, dir / "src/a.vw3");
    fs::copy_file(kLetter, dir / "src/LETTER.BAK");
    fs::copy_file(kLetter, dir / "src/keep/b.vw3");
    fs::copy_file(kLetter, dir / "src/keep/deep/c.vw3");
    fs::copy_file(kLetter, dir / "src/BACKUP/d.vw3");
    // Text without formatting counts only as likely, which is what --confidence=certain leaves out
    // below.
    write_file(dir / "src/plain.vw3", "Dear Sir,\r\nThank you for your letter.\r\n");
    // Lists the files under a directory as sorted relative paths. A missing directory gives an
    // empty list, so the comparison fails with a readable message instead of an exception. The
    // sort goes by byte value and puts capitals first; the expected lists must be written in that
    // order.
    const auto made = [&](const std::string &out) {
        std::vector<std::string> files;
        if (fs::exists(out))
            for (const auto &e : fs::recursive_directory_iterator(out))
                if (e.is_regular_file()) files.push_back(fs::relative(e.path(), out).string());
        std::sort(files.begin(), files.end());
        return files;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outputs;
    };
    const std::vector<Case> cases = {
        {{"--exclude=*.BAK"}, {"BACKUP/d.txt", "a.txt", "keep/b.txt", "keep/deep/c.txt", "plain.txt"}},
        {{"--exclude=BACKUP/"}, {"LETTER.txt", "a.txt", "keep/b.txt", "keep/deep/c.txt", "plain.txt"}},
        {{"--exclude=/keep/deep"}, {"BACKUP/d.txt", "LETTER.txt", "a.txt", "keep/b.txt", "plain.txt"}},
        {{"--exclude=deep/*.vw3"}, {"BACKUP/d.txt", "LETTER.txt", "a.txt", "keep/b.txt", "plain.txt"}},
        {{"--include=*/", "--include=*.vw3", "--exclude=*"}, {"BACKUP/d.txt", "a.txt", "keep/b.txt", "keep/deep/c.txt", "plain.txt"}},
        {{"--include=keep/**", "--include=keep/", "--exclude=*"}, {"keep/b.txt", "keep/deep/c.txt"}},
        {{"--confidence=certain", "--exclude=BACKUP"}, {"LETTER.txt", "a.txt", "keep/b.txt", "keep/deep/c.txt"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front());
        // A directory for each case, so that the files of an earlier one cannot appear in its
        // list.
        const std::string out = dir / ("out" + std::to_string(n++));
        std::vector<std::string> args = {"-r", dir / "src", "-o", out + "/"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(made(out), c.outputs);
    }

    // One path a line, or NUL-separated; each keeps its place under the base.
    write_file(dir / "list", "keep/deep/c.vw3\n/a.vw3\n./keep//b.vw3\nBACKUP\n../outside.vw3\n");
    // Of the five lines three convert: a leading slash means the base, not the root of the file
    // system, and "./" and doubled slashes are ignored. BACKUP is a directory and is skipped
    // without -r; the last line fails.
    const Result listed = run({"--files-from", dir / "list", dir / "src", "-o", dir / "listed/"});
    EXPECT_EQ(listed.status, 1) << "the path with .. fails";
    EXPECT_EQ(made(dir / "listed"), (std::vector<std::string>{"a.txt", "keep/b.txt", "keep/deep/c.txt"}));
    EXPECT_TRUE(contains(listed.err, "../outside.vw3: leads out of " + dir.path() + "/src")) << listed.err;
    EXPECT_TRUE(listed.err.ends_with("vw3conv: 3 converted, 1 skipped, 0 refused, 1 failed\n")) << listed.err;
    // The length is given because the text holds NUL bytes: 6 + 1 + 5 + 1 = 13. Without it the
    // string would end after BACKUP.
    write_file(dir / "list0", std::string("BACKUP\0a.vw3\0", 13));
    const Result nul = run({"-r", "-0", "--files-from", dir / "list0", dir / "src", "-o", dir / "nul/"});
    EXPECT_EQ(nul.status, 0) << nul.err;
    EXPECT_EQ(made(dir / "nul"), (std::vector<std::string>{"BACKUP/d.txt", "a.txt"}));
    // Two bases leave it open where the listed paths belong, so this is a usage error, found
    // before the output directory is made.
    const Result usage = run({"--files-from", dir / "list", dir / "src", dir / "src/keep", "-o", dir / "bad/"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_FALSE(fs::exists(dir / "bad"));
}

} // namespace

namespace {

// -t docx,pdf,md (and -t again): every format from one pass, each file
// byte for byte what a run of that format alone writes; one report line
// per input lists every output.
TEST(Formats, SeveralInOnePass) {
    TempDir dir;
    fs::create_directories(dir / "src");
    fs::copy_file(kLetter, dir / "src/letter.vw3");
    fs::copy_file(kReport, dir / "src/report.vw3");
    // The list and the second -t add up to four formats. One worker keeps the report in the order
    // of the walk, which the index used below relies on.
    const Result r = run({"-r", "-j", "1", "-t", "docx,pdf,md", "-t", "trace", dir / "src", "-o", dir / "all/", "--report", dir / "r.jsonl"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *format : {"docx", "pdf", "md", "trace"}) {
        SCOPED_TRACE(format);
        const std::string single = dir / ("single-" + std::string(format) + "/");
        ASSERT_EQ(run({"-r", "-t", format, dir / "src", "-o", single}).status, 0);
        // The trace format is the one whose extension differs from its name.
        const std::string ext = std::string(format) == "trace" ? ".jsonl" : "." + std::string(format);
        for (const char *name : {"letter", "report"})
            EXPECT_EQ(read_file(dir / ("all/" + std::string(name) + ext)), read_file(single + name + ext)) << name;
    }
    const auto lines = lines_of(read_file(dir / "r.jsonl"));
    ASSERT_EQ(lines.size(), 4u);
    const std::string out = dir / "all/report";
    EXPECT_TRUE(contains(lines[2], "\"outputs\":[{\"path\":\"" + out + ".docx\",") && contains(lines[2], "{\"path\":\"" + out + ".pdf\",") &&
                contains(lines[2], "{\"path\":\"" + out + ".md\",") && contains(lines[2], "{\"path\":\"" + out + ".jsonl\","))
        << lines[2];
    EXPECT_TRUE(contains(lines[2], "\"facts\":{\"paragraphs\":17,")) << lines[2];

    // A ruler wider than the paper: the PDF's pitch comes from a look at
    // the whole document first, in one pass with other formats too.
    std::string wide = "\xfa\\" + std::string(145, '-') + "/\r\n";
    // In the ruler above, the backslash is column 0 and the slash column 146, below the limit at
    // which a layout line is dropped. This loop adds ten lines of twenty words. Line ends inside a
    // paragraph count as spaces, so they form one paragraph of about 1490 characters, which has to
    // wrap even at that width.
    for (int i = 0; i < 200; ++i) wide += "word" + std::to_string(i) + (i % 20 == 19 ? "\r\n" : " ");
    write_file(dir / "wide.vw3", wide + "\r\n");
    ASSERT_EQ(run({"--force", "-t", "pdf,text", "-o", dir / "wide-both/", dir / "wide.vw3"}).status, 0);
    ASSERT_EQ(run({"--force", "-t", "pdf", "-o", dir / "wide-pdf/", dir / "wide.vw3"}).status, 0);
    EXPECT_EQ(read_file(dir / "wide-both/wide.pdf"), read_file(dir / "wide-pdf/wide.pdf"));

    // Options go to the formats that take them; one none takes is refused.
    EXPECT_EQ(run({"-t", "md,docx", "--font=Courier", "-o", dir / "f/", kLetter}).status, 0);
    // In the run before, docx takes the font and md goes without it. Here neither format takes it,
    // so it is refused instead of being ignored.
    const Result refused = run({"-t", "md,text", "--font=Courier", "-o", dir / "g/", kLetter});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, "has no option 'font'")) << refused.err;
    // Standard output can carry one document, so two formats without a directory are a usage
    // error.
    const Result toStdout = run({"-t", "md,html", kLetter});
    EXPECT_EQ(toStdout.status, 2);
    EXPECT_TRUE(contains(toStdout.err, "several formats need an output directory (-o DIR/)")) << toStdout.err;
}

} // namespace

namespace {

// On a terminal the progress line gains the total once the walk is done,
// and the time left; the summary then stands on a line of its own.
TEST(Progress, ShowsTheTotalAndTheTimeLeftOnATerminal) {
    TempDir dir;
    fs::create_directories(dir / "src");
    const std::string doc = read_file(kLetter);
    for (int i = 0; i < 600; ++i) write_file(dir / ("src/d" + std::to_string(i) + ".vw3"), doc);
    int master = -1;
    // Made before the fork, so the child has nothing left to do but start the program.
    const std::string src = dir / "src", out = dir / "out/";
    // The child gets a new terminal as its standard input, output and error, so the program sees a
    // terminal there; the parent reads everything from the other end.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The argument list has no types for the compiler to check, so the closing null must be
        // cast to a pointer.
        execl(VW3CONV_PATH, "vw3conv", "-r", "-j", "2", src.c_str(), "-o", out.c_str(), static_cast<char *>(nullptr));
        // Reached only if the program could not be started. _exit leaves out the exit handlers and
        // buffered output copied from the test process, which would otherwise run or appear twice.
        _exit(127);
    }
    std::string seen;
    char buf[4096];
    // Reads until the terminal closes, and only then waits for the child. The other way round, a
    // child with more output than the terminal can hold would block and both would wait for ever.
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EIO once the child has gone
        seen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_TRUE(contains(seen, " of 600 done, ")) << seen.substr(seen.size() > 400 ? seen.size() - 400 : 0);
    EXPECT_TRUE(contains(seen, " left")) << seen.substr(0, 400);
    // The carriage return and the escape sequence clear the progress line before the summary is
    // written. The terminal turns the program's line feed into CR LF, hence the \r at the end.
    EXPECT_TRUE(seen.ends_with("\r\033[Kvw3conv: 600 converted, 0 skipped, 0 refused, 0 failed\r\n"))
        << seen.substr(seen.size() > 200 ? seen.size() - 200 : 0);
}

} // namespace
