// vw3conv -r against hostile trees and command lines, a table of cases
// over one floppy-like tree. For each: nothing outside -o DIR/ (and the
// report) changes, every file under the roots is accounted for in the
// report, and the exit status agrees with the totals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;

namespace {

const std::string kSamples = VW3_SAMPLES_DIR;
const std::string kLetter = kSamples + "/letter.vw3";
const std::string kReport = kSamples + "/report.vw3";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Returns just the lines ended by a newline: "a\nb" gives "a" alone, so a last report line cut
// short is not taken for a whole one.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// An image of 1980s office floppies: 8.3 names, pairs of one stem, an
// empty file, DOS text, a program, a name with a newline and invalid
// UTF-8; a sibling tree and a file that must survive beside the output.
void make_floppy(const TempDir &dir) {
    fs::create_directories(dir / "w/sub");
    fs::create_directories(dir / "w/other");
    fs::create_directories(dir / "other");
    fs::create_directories(dir / "x/sub");
    // LETTER.VW and LETTER.BAK would both become LETTER.txt, which forces whole names. VW.EXE and
    // VW.BAT share a stem too, but clash only when --force converts the program as well.
    fs::copy_file(kLetter, dir / "w/LETTER.VW");
    fs::copy_file(kReport, dir / "w/LETTER.BAK");
    fs::copy_file(VW3_ELF_FILE, dir / "w/VW.EXE");
    write_file(dir / "w/VW.BAT", "Dear Sir,\r\nThank you for your letter.\r\n");
    write_file(dir / "w/EMPTY.VW", "");
    fs::copy_file(kReport, dir / "w/sub/r.vw3");
    // The two x.vw3 files hold different documents, a letter here and a report in other/, so an
    // output written to the wrong one's place shows in its text.
    fs::copy_file(kLetter, dir / "w/other/x.vw3");
    fs::copy_file(kLetter, dir / "w/odd\n\xff.vw3");
    fs::copy_file(kReport, dir / "other/x.vw3");
    // Where w/sub/r.vw3 would land if the root ".." were joined to x/out/ as spelled:
    // x/out/../sub/r.txt.
    write_file(dir / "x/sub/r.txt", "precious\n");
}

// Two entries are equal when type and content are; a changed mode or date does not count as a
// change.
struct Entry {
    char type;
    std::string content; // a file's bytes, a link's target
    bool operator==(const Entry &) const = default;
};

std::map<std::string, Entry> snapshot(const std::string &root) {
    std::map<std::string, Entry> all;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The status is that of the link itself, so a link is recorded by the target it names and
        // not by what the target holds.
        const fs::file_status st = it->symlink_status();
        const std::string rel = fs::relative(it->path(), root).string();
        if (fs::is_symlink(st)) all[rel] = {'l', fs::read_symlink(it->path()).string()};
        else if (fs::is_directory(st)) all[rel] = {'d', {}};
        else if (fs::is_regular_file(st) && access(it->path().c_str(), R_OK) == 0) all[rel] = {'f', read_file(it->path())};
        else all[rel] = {'o', {}};
    }
    return all;
}

// The slash keeps a sibling such as "output" from passing as part of "out". An empty dir holds
// nothing, so a case with out "" allows no new or changed file anywhere but the report.
bool under(const std::string &rel, const std::string &dir) {
    return !dir.empty() && (rel == dir || rel.starts_with(dir + "/"));
}

// Files under a root as -r meets them: not through directory links, not
// into `leaveOut`.
size_t files_under(const std::string &root, const std::string &base, const std::string &leaveOut,
                   const std::string &report) {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(fs::absolute(it->path()), base).string();
        if (under(rel, leaveOut)) {
            // Acts on the entry the iterator stands on, so it must come before the next step; the
            // output directory is then passed over without being entered.
            it.disable_recursion_pending();
            continue;
        }
        if (rel == report) continue;
        // Whatever is no directory counts, FIFOs and links included, since the report has to
        // account for those as well.
        if (!fs::is_directory(it->symlink_status())) ++n;
    }
    return n;
}

// One run of the program and what it may touch. The loop below checks out, report, roots and
// status the same way for each case; check adds what is particular to one. Both setup and check
// may be null.
struct Case {
    const char *name;
    std::function<void(const TempDir &)> setup; // after make_floppy
    std::vector<std::string> args;              // "%" stands for the test's directory
    std::string cwd;                            // relative to it; "" for the test's own
    std::string out;                            // the output directory, relative
    // Stays "" also where --report is given but no report may be written, as in a dry run; a
    // report file that appears then counts as written outside the output.
    std::string report;                         // relative; "" for none
    std::vector<std::string> roots;             // relative, to count their files
    int status;                                 // 0, 1 or 2
    std::function<void(const TempDir &, const Result &)> check;
};

std::string expand(const std::string &arg, const TempDir &dir) {
    std::string out = arg;
    // The search starts again from the front after each replacement, so the test directory's own
    // path must hold no "%".
    for (size_t at; (at = out.find('%')) != std::string::npos;) out.replace(at, 1, dir.path());
    return out;
}

void expect_files(const TempDir &dir, const std::vector<std::string> &present, const std::vector<std::string> &absent) {
    for (const std::string &p : present) EXPECT_TRUE(fs::exists(dir / p)) << p;
    // symlink_status does not follow the link, so even a dangling link left behind counts as
    // present.
    for (const std::string &p : absent) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / p))) << p;
}

TEST(Hostile, NothingOutsideTheOutputChangesAndEveryFileIsAccountedFor) {
    const std::vector<Case> cases = {
        {"a root named ..", nullptr, {"-r", "..", "r.vw3", "-o", "../../x/out/", "--report", "%/rep.jsonl"}, "w/sub",
         "x/out", "rep.jsonl", {"w"}, 0,
         [](const TempDir &dir, const Result &) {
             // The root ".." is placed under its real name, w. The file named on the command line
             // goes straight into the output directory, so r.vw3 is converted twice, to
             // w/sub/r.txt and to r.txt.
             expect_files(dir, {"x/out/w/sub/r.txt", "x/out/w/LETTER.VW.txt", "x/out/r.txt"}, {"x/sub/r.vw3"});
             EXPECT_EQ(read_file(dir / "x/sub/r.txt"), "precious\n");
         }},
        {"a root . beside a sibling of the same name inside it", nullptr,
         {"-r", ".", "../other", "-o", "../out/", "--report", "../rep.jsonl"}, "w", "out", "rep.jsonl", {"w", "other"}, 0,
         [](const TempDir &dir, const Result &) {
             expect_files(dir, {"out/w/other/x.txt", "out/other/x.txt"}, {"out/x.txt"});
             // The root "." becomes out/w/, which keeps its inner other/ apart from the sibling
             // root other/. The texts prove which document went where: the report for the sibling,
             // the letter for the inner one.
             EXPECT_EQ(read_file(dir / "out/other/x.txt"), run({kReport}).out);
             EXPECT_EQ(read_file(dir / "out/w/other/x.txt"), run({kLetter}).out);
         }},
        {"roots spelled a/../b, with trailing slashes", nullptr,
         {"-r", "%/w/sub/../sub//", "%/other/", "-o", "%/out/", "--report", "%/rep.jsonl"}, "", "out", "rep.jsonl",
         {"w/sub", "other"}, 0,
         [](const TempDir &dir, const Result &) { expect_files(dir, {"out/sub/r.txt", "out/other/x.txt"}, {"r.txt", "out/r.txt"}); }},
        {"a root given twice, once through a link", [](const TempDir &dir) { fs::create_directory_symlink("w", dir / "link"); },
         {"-r", "%/w", "%/link", "%/w/", "-o", "%/out/", "--report", "%/rep.jsonl"}, "", "out", "rep.jsonl", {"w"}, 0,
         [](const TempDir &dir, const Result &r) {
             // One tree reached by three spellings is one root, not a clash of outputs with
             // itself. It still gets its own directory, out/w, as several roots were given; a
             // single root puts its files straight into out/.
             EXPECT_FALSE(contains(r.err, "would also be written")) << r.err;
             expect_files(dir, {"out/w/LETTER.VW.txt", "out/w/LETTER.BAK.txt", "out/w/VW.txt", "out/w/odd\n\xff.txt"},
                          {"out/link", "out/w/LETTER.txt", "out/w/VW.EXE.txt"});
             EXPECT_TRUE(contains(read_file(dir / "rep.jsonl"), "/w/odd\\n\\udcff.vw3\"")) << "names stay exact";
         }},
        {"the output directory inside the tree, run twice",
         [](const TempDir &dir) { ASSERT_EQ(run({"-r", dir / "w", "-o", dir / "w/out/"}).status, 0); },
         {"-r", "--force", "%/w", "-o", "%/w/out/", "--report", "%/rep.jsonl"}, "", "w/out", "rep.jsonl", {"w"}, 0,
         [](const TempDir &dir, const Result &) {
             // The outputs of the first run, made in setup, lie inside the tree and must not
             // become inputs of the second. With --force VW.EXE is converted too, so it now
             // clashes with VW.BAT and takes its whole name.
             expect_files(dir, {"w/out/LETTER.VW.txt", "w/out/VW.EXE.txt"}, {"w/out/out", "w/out/LETTER.VW.txt.txt"});
         }},
        {"the report inside the tree", nullptr, {"-r", "%/w", "-o", "%/out/", "--report", "%/w/sub/run.jsonl"}, "", "out",
         "w/sub/run.jsonl", {"w"}, 0,
         [](const TempDir &dir, const Result &) {
             EXPECT_FALSE(contains(read_file(dir / "w/sub/run.jsonl"), "\"path\":\"" + dir.path() + "/w/sub/run.jsonl\""));
             expect_files(dir, {}, {"out/sub/run.txt", "out/sub/run.jsonl.txt"});
         }},
        {"the report is an input", nullptr, {"%/w/LETTER.VW", "%/w/sub/r.vw3", "-o", "%/out/", "--report", "%/w/LETTER.VW"},
         "", "out", "", {}, 2,
         [](const TempDir &dir, const Result &r) {
             // Found before anything is written: the status is 2, the output directory is not
             // made, and the general check shows that LETTER.VW keeps its bytes.
             EXPECT_TRUE(contains(r.err, "the report " + dir.path() + "/w/LETTER.VW is the input")) << r.err;
             expect_files(dir, {}, {"out"});
         }},
        {"the report is where an output goes",
         [](const TempDir &dir) {
             // The file exists beforehand under the very name that LETTER.BAK needs, since its
             // clash with LETTER.VW gives it the whole name.
             fs::create_directories(dir / "out");
             write_file(dir / "out/LETTER.BAK.txt", "");
         },
         {"-r", "%/w", "-o", "%/out/", "--report", "%/out/LETTER.BAK.txt"}, "", "out", "out/LETTER.BAK.txt", {"w"}, 1,
         [](const TempDir &dir, const Result &r) {
             // Just the one input whose output would overwrite the report fails, which makes the
             // status 1; the report still starts with its run line.
             EXPECT_TRUE(contains(r.err, "out/LETTER.BAK.txt: is the report")) << r.err;
             EXPECT_TRUE(read_file(dir / "out/LETTER.BAK.txt").starts_with("{\"run\":")) << "the report is kept";
         }},
        {"a FIFO and a link to a device", [](const TempDir &dir) {
             ASSERT_EQ(mkfifo((dir / "w/PIPE").c_str(), 0600), 0);
             fs::create_symlink("/dev/null", dir / "w/NUL");
         },
         {"-r", "-L", "%/w", "-o", "%/out/", "--report", "%/rep.jsonl"}, "", "out", "rep.jsonl", {"w"}, 1,
         [](const TempDir &, const Result &r) {
             // Each is named by its kind and counted as failed. NUL is judged by the device it
             // leads to, not as a link.
             EXPECT_TRUE(contains(r.err, "/w/PIPE: fifo (named pipe): not a regular file\n")) << r.err;
             EXPECT_TRUE(contains(r.err, "/w/NUL: character special: not a regular file\n")) << r.err;
             EXPECT_TRUE(contains(r.err, ", 2 failed\n")) << r.err;
         }},
        {"the output directory is the tree", nullptr, {"-r", "%/w", "-o", "%/w/"}, "", "w", "", {}, 2,
         [](const TempDir &dir, const Result &r) {
             // An output directory inside the tree is accepted, as w/out shows above, but the root
             // itself is a usage error with status 2.
             EXPECT_TRUE(contains(r.err, "is the tree " + dir.path() + "/w itself")) << r.err;
             expect_files(dir, {}, {"w/LETTER.VW.txt"});
         }},
        {"--dry-run writes nothing", nullptr, {"-r", "--dry-run", "%/w", "-o", "%/out/", "--report", "%/rep.jsonl"}, "", "",
         "", {}, 0,
         [](const TempDir &dir, const Result &r) {
             EXPECT_TRUE(contains(r.out, dir.path() + "/w/LETTER.VW -> " + dir.path() + "/out/LETTER.VW.txt (whole name: " +
                                             dir.path() + "/w/LETTER.BAK has the same short one)\n")) << r.out;
             EXPECT_TRUE(contains(r.out, dir.path() + "/w/VW.EXE: skipped: not a Volkswriter 3 document (ELF")) << r.out;
             // The 8 files of w: LETTER.VW, LETTER.BAK, VW.BAT, the odd name, sub/r.vw3 and
             // other/x.vw3 convert, the two LETTER files under whole names; VW.EXE and EMPTY.VW
             // are skipped.
             EXPECT_TRUE(r.err.ends_with("vw3conv: dry run: 6 to convert (2 under their whole names), 2 skipped, 0 refused, 0 failed\n"))
                 << r.err;
             expect_files(dir, {}, {"out", "rep.jsonl"});
             EXPECT_EQ(run({"-r", "--dry-run", dir / "w"}).status, 2) << "a tree still needs -o DIR/";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        make_floppy(dir);
        if (c.setup) c.setup(dir);
        // Taken after setup, so what setup makes belongs to the state that must survive.
        const std::map<std::string, Entry> before = snapshot(dir.path());
        Invocation inv;
        for (const std::string &a : c.args) inv.args.push_back(expand(a, dir));
        if (!c.cwd.empty()) inv.cwd = dir / c.cwd;
        const Result r = run(inv);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::map<std::string, Entry> after = snapshot(dir.path());
        // This pass finds files lost or altered; the next one finds files that are new. Both are
        // needed, as neither sees the other's kind of change.
        for (const auto &[rel, entry] : before) {
            if (under(rel, c.out) || rel == c.report) continue;
            const auto it = after.find(rel);
            EXPECT_TRUE(it != after.end() && it->second == entry) << "changed outside the output: " << rel;
        }
        for (const auto &[rel, entry] : after)
            EXPECT_TRUE(before.count(rel) != 0 || under(rel, c.out) || rel == c.report) << "written outside the output: " << rel;
        // Status 2 means the run was refused before it began, so there is no report to read.
        if (!c.report.empty() && c.status != 2) {
            const std::vector<std::string> lines = lines_of(read_file(dir / c.report));
            // The run line and the totals line are the least a report holds. The assertion must
            // stop here, because front() and back() of an empty vector are undefined.
            ASSERT_GE(lines.size(), 2u);
            EXPECT_TRUE(lines.front().starts_with("{\"run\":{")) << lines.front();
            size_t files = 0;
            for (const std::string &l : lines) files += l.starts_with("{\"path\":") ? 1u : 0u;
            size_t expected = 0;
            for (const std::string &root : c.roots) expected += files_under(dir / root, dir.path(), c.out, c.report);
            // Documents named directly count on top of those found under the roots. In the first
            // case that is 8 files under w and r.vw3 once more: 9 path lines.
            const auto named = static_cast<size_t>(std::count_if(inv.args.begin(), inv.args.end(), [](const std::string &a) {
                return a.ends_with(".vw3") && !fs::is_directory(a);
            }));
            EXPECT_EQ(files, expected + named) << read_file(dir / c.report);
            // The comma ends the number, so a count of 8 is not found in a total of 80.
            EXPECT_TRUE(contains(lines.back(), "\"files\":" + std::to_string(files) + ",")) << lines.back();
            // Skipped files are no problem; one refused or failed file is enough for status 1.
            const bool problems = !contains(lines.back(), "\"refused\":0,\"failed\":0,");
            EXPECT_EQ(r.status, problems ? 1 : 0) << lines.back();
        }
        // Runs after both snapshots, so a check may start the program again without upsetting the
        // comparison.
        if (c.check) c.check(dir, r);
    }
}

// The same tree, unreadable in places: only a user other than root sees
// the permissions stop a read.
TEST(Hostile, UnreadableEntriesAreFailedAndCounted) {
    // Root passes permission checks, so neither chmod below would make a read fail.
    if (geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop reading";
    TempDir dir;
    make_floppy(dir);
    chmod((dir / "w/LETTER.VW").c_str(), 0);
    chmod((dir / "w/sub").c_str(), 0);
    const Result r = run({"-r", dir / "w", "-o", dir / "out/", "--report", dir / "rep.jsonl"});
    // Gives access back before the test ends: without it a user other than root could not delete
    // r.vw3 inside, nor so the temporary tree.
    chmod((dir / "w/sub").c_str(), 0700);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "/w/LETTER.VW: Permission denied\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "/w/sub: Permission denied\n")) << r.err;
    // The closed directory counts as one failure, whatever it holds, and LETTER.VW as the other.
    EXPECT_TRUE(contains(r.err, ", 2 failed\n")) << r.err;
}

} // namespace
