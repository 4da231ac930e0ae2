/*
 * Turns the inputs of a run into converted files, a dry-run plan, a JSON report or identification
 * lines. run_conversions checks the options, prepares the output side and opens the report before
 * a Planner produces jobs; convert_one turns each job it is given into an Outcome, and Tally turns
 * that into messages, totals, plan lines and report lines. Workers run jobs concurrently and share
 * Settings without changing it, while Reporter, OrderedLines and Tally guard their own state with
 * mutexes. Standard output takes real conversions one at a time instead. run_identify uses the
 * same planner and ordered lines but writes no converted files.
 */
#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string_view>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common.h"
#include "convert.h"
#include "input.h"
#include "jobs.h"
#include "output.h"
#include "plan.h"
#include "report.h"
#include "sha256.h"
#include "signals.h"
#include "tree.h"
#include "vw3identify.hpp"

namespace vw3conv {
namespace {

// stderr is shared by the workers: one message at a time, and the progress
// line (on a terminal only) is cleared before a message goes out. Once the
// plan is complete the line shows the total and the time left.
class Reporter {
public:
    // Without a terminal on stderr the progress line stays off even when asked for, so redirected
    // messages hold no escape sequences. The clock is read only when the line will be shown.
    explicit Reporter(bool progress)
        : progress_(progress && isatty(STDERR_FILENO) == 1),
          start_(progress_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point()) {}

    // Clearing, printing and redrawing happen under one lock, so a message from one worker cannot
    // land in the middle of a progress line drawn by another.
    void error(const std::string &what, const std::string &cause) {
        std::lock_guard lock(mutex_);
        clear_progress();
        std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(what).c_str(), vw3::printable_name(cause).c_str());
        show_progress();
    }
    void done() {
        std::lock_guard lock(mutex_);
        ++done_;
        clear_progress();
        show_progress();
    }
    void planned(std::uint64_t total) {
        std::lock_guard lock(mutex_);
        total_ = total;
        clear_progress();
        show_progress();
    }
    // Turning progress_ off makes later done() and planned() calls draw nothing. A second call
    // finds shown_ false and prints nothing, which matters because both end_messages and
    // say_closing_words come here.
    void finish() {
        std::lock_guard lock(mutex_);
        clear_progress();
        progress_ = false;
    }

private:
    void clear_progress() {
        // Carriage return goes to column one and ESC [ K erases to the end of the line. shown_
        // keeps this from being sent when no progress line stands.
        if (progress_ && shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
    void show_progress() {
        if (!progress_) return;
        // Zero means that no total has been announced yet, so there is nothing to estimate from
        // and only the count is shown.
        if (total_ == 0) {
            std::fprintf(stderr, "vw3conv: %llu done", static_cast<unsigned long long>(done_));
        } else {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            // The time left assumes the remaining jobs take as long on average as those done: 10
            // of 40 done in 20 seconds gives 20 * 30 / 10 = 60, shown as 1:00. std::min keeps the
            // unsigned subtraction from wrapping should done_ exceed total_, and the test for zero
            // avoids a division by zero.
            const auto left = static_cast<unsigned long long>(
                done_ == 0 ? 0 : elapsed * static_cast<double>(total_ - std::min(done_, total_)) / static_cast<double>(done_));
            std::fprintf(stderr, "vw3conv: %llu of %llu done, %llu:%02llu left", static_cast<unsigned long long>(done_),
                         static_cast<unsigned long long>(total_), left / 60, left % 60);
        }
        std::fflush(stderr);
        shown_ = true;
    }
    std::mutex mutex_;
    std::uint64_t done_ = 0, total_ = 0;
    // Must stay declared before start_, whose initialiser reads it; members are initialised in the
    // order of declaration.
    bool progress_;
    bool shown_ = false;
    const std::chrono::steady_clock::time_point start_;
};

// Lines of the jobs in the plan's order, whichever worker finishes first:
// a line waits for those before it.
class OrderedLines {
public:
    // The stream is borrowed and not closed here.
    explicit OrderedLines(std::FILE *to) : to_(to) {}
    // The lines of job `seq` (none is fine); each ends with a newline.
    void put(std::uint64_t seq, std::string lines) {
        std::lock_guard lock(mutex_);
        // Sequence numbers have to start at 0 and leave no gap, so a job without output must still
        // put an empty string; otherwise the lines after it would stay in waiting_ and not be
        // printed.
        waiting_.emplace(seq, std::move(lines));
        // Prints the unbroken run that starts at next_. If jobs finish as 2, 0, 1, the first put
        // prints nothing, the second prints 0, and the third prints 1 and then 2.
        for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_; it = waiting_.erase(it), ++next_)
            std::fputs(it->second.c_str(), to_);
    }

private:
    std::mutex mutex_;
    std::FILE *to_;
    std::map<std::uint64_t, std::string> waiting_;
    std::uint64_t next_ = 0;
};

// Counts and hashes what goes through to `out`.
class HashingOutput final : public vw3::Output {
public:
    explicit HashingOutput(vw3::Output &out) : out_(out) {}
    void write(std::string_view bytes) override {
        // Hash and size are updated before the bytes are passed on, so after a throwing write they
        // cover bytes that may not have arrived. convert_one drops its output records on an
        // exception, and such figures go no further.
        sha_.update(std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
        size_ += bytes.size();
        out_.write(bytes);
    }
    std::uint64_t size() const { return size_; }
    std::string digest() { return sha_.hex_digest(); }

private:
    vw3::Output &out_;
    Sha256 sha_;
    std::uint64_t size_ = 0;
};

// The size and checksum of a file already there (an output up to date).
std::optional<OutputRecord> existing_output(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a file that cannot be opened gives no record. A read error later on still gives one,
    // with the bytes counted so far and an empty checksum, since the digest is taken at end of
    // file alone.
    if (fd < 0) return std::nullopt;
    OutputRecord r{path, 0, {}};
    Sha256 sha;
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A read interrupted by a signal has transferred nothing, so it is repeated rather than
        // taken for an error.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) r.sha256 = sha.hex_digest();
            break;
        }
        sha.update(std::span(buf.data(), static_cast<size_t>(n)));
        r.size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return r;
}

// Filled by position in run_conversions, so the order of the fields matters: two neighbouring
// bools exchanged here would still compile and silently swap their meaning. Workers share one
// instance and only read it.
struct Settings {
    const vw3::Module *module = nullptr;
    const vw3::FormatInfo *format = nullptr;
    vw3::RenderOptions render;
    bool titled = false;
    bool force = false;
    bool update = false;
    bool report = false;
    bool certainOnly = false;
    bool dryRun = false;
    std::optional<FileId> reportFile; // refused as an output
    std::string reportPath;
    // -t a,b,c: the formats after the first, written beside its output.
    std::vector<std::pair<const vw3::FormatInfo *, vw3::RenderOptions>> more;
};

// Every output of a job: its own, then one per further format, the same
// name with that format's extension.
std::vector<std::string> all_outputs(const Settings &s, const Job &job) {
    std::vector<std::string> paths;
    if (job.output.empty()) return paths;
    paths.push_back(job.output);
    // The name is cut by the length of the first format's extension, without comparing the text,
    // so job.output has to end in that extension. With out/a.html, .html and a further .txt, the
    // stem is out/a and the second path out/a.txt.
    const std::string stem = job.output.substr(0, job.output.size() - s.format->extension.size());
    for (const auto &[format, options] : s.more) paths.push_back(stem + std::string(format->extension));
    return paths;
}

// Compares device and inode rather than names, so a link or another spelling of the path is
// recognised too. An unnamed input or a target that does not exist yet cannot match.
bool same_file(const Input &input, const OutputTarget &output) {
    return input.named && output.targetExists && output.target.st_dev == input.device &&
           output.target.st_ino == input.inode;
}

// Strictly later: equal seconds and nanoseconds count as not newer, so with --update an output
// stamped at the same instant as its source is converted again.
bool newer(const struct stat &a, const struct stat &b) {
    return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
           (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec > b.st_mtim.tv_nsec);
}

// One pass over the source's bytes, through its block file, for all that
// needs them: the head for identification and, for the report, the
// checksum and the byte counts of the facts. Only the head unless `sha`.
// Puts the source back at its start. The buffer is the thread's, so that
// no file pays for clearing one.
void scan_source(vw3::Source &source, Sha256 *sha, vw3::ByteFacts *bytes, std::vector<unsigned char> &head) {
    constexpr size_t kBuffer = 64 * 1024;
    thread_local const std::unique_ptr<unsigned char[]> buf(new unsigned char[kBuffer]);
    VwBlockFile *b = source.block();
    if (b->seek(b, 0, 0) != 0) throw vw3::Error("cannot go back to the start of the input");
    head.clear();
    for (;;) {
        uint32_t got = 0;
        // Cleared so that a value left by an earlier call is not reported as the cause of this
        // failure.
        errno = 0;
        // A read can return success and still leave an error recorded in the source, so both are
        // tested. The message prefers the source's own text, then errno, then the bare words.
        if (b->read(b, buf.get(), static_cast<uint32_t>(kBuffer), &got) != 0 || !source.read_error().empty()) {
            const std::string e = source.read_error();
            throw vw3::Error(!e.empty() ? "read error: " + e
                             : errno != 0 ? std::string("read error: ") + std::strerror(errno) : "read error");
        }
        if (got == 0) break;
        const std::span<const unsigned char> piece(buf.get(), got);
        if (sha != nullptr) sha->update(piece);
        if (bytes != nullptr) bytes->add(std::as_bytes(piece));
        // Copies no more than the head still lacks: with 10 bytes missing and a full buffer read,
        // 10 are taken and the rest is left to the checksum and the counts.
        if (head.size() < vw3::kIdentifyHead)
            head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(got, vw3::kIdentifyHead - head.size())));
        // The early end depends on sha alone. A caller that wants complete byte facts must
        // therefore pass a checksum as well, as convert_one does: it makes bytes only when it has
        // also made sha.
        if (sha == nullptr && head.size() >= vw3::kIdentifyHead) break;
    }
    // The conversion reads from the same source afterwards and would otherwise start where this
    // pass ended.
    if (b->seek(b, 0, 0) != 0) throw vw3::Error("cannot go back to the start of the input");
}

// Convert one input (with --dry-run: decide only). Failures become the
// outcome's error; a write error names the output, any other the input
// (the caller says which).
Outcome convert_one(const Settings &s, const Job &job, FdOutput *stdoutOutput, bool &outputFailed) {
    // No path below assigns Status::Failed: the failing returns and the handlers set error and
    // leave the status an Outcome starts with. A real conversion sets Converted as its last step,
    // so a throw before that cannot be reported as a success.
    Outcome o;
    o.path = job.input;
    o.wholeName = job.wholeName;
    outputFailed = false;
    if (job.kind == TreeEntry::Kind::Special) {
        o.error = job.note + ": not a regular file";
        return o;
    }
    if (job.kind == TreeEntry::Kind::Skipped) {
        o.status = Status::Skipped;
        o.error = job.note;
        return o;
    }
    if (job.kind == TreeEntry::Kind::Failed) {
        o.error = job.note;
        return o;
    }
    if (!job.clash.empty()) {
        o.error = "output " + job.output + " would also be written for " + display_name(job.clash);
        return o;
    }
    try {
        struct stat before {};
        const bool named = job.input != "-";
        // --update looks before it opens; otherwise what is opened is what
        // must stay unchanged.
        if (s.update && named && stat(job.input.c_str(), &before) != 0) throw vw3::Error(std::strerror(errno));
        const std::vector<std::string> paths = all_outputs(s, job);
        // Standard input and standard output are never up to date. With several formats, one
        // missing or older output is enough to convert the job again, for all its formats.
        bool upToDate = s.update && named && !paths.empty();
        for (const std::string &path : paths) {
            struct stat out {};
            upToDate = upToDate && stat(path.c_str(), &out) == 0 && newer(out, before);
        }
        // Nothing to read for a file that needs no identification.
        if (upToDate && !s.report && s.force) {
            o.status = Status::Skipped;
            o.output = job.output;
            o.error = "up to date";
            return o;
        }
        const Input input = open_input(job.input);
        // Without --update the reference is the stat of the file actually opened. With --update it
        // stays the earlier one, the same that the outputs' times were compared with.
        if (!s.update || !named) before = input.st;
        if (named) o.mtime = before.st_mtim.tv_sec;
        std::vector<OutputTarget> targets;
        for (const std::string &path : paths) {
            // Every target is probed and compared before any is opened for writing, so a conflict
            // on the third format stops the job before the first is touched. A dry run passes
            // through here too and shows the same refusals in its plan.
            const OutputTarget &target = targets.emplace_back(probe_output(path));
            if (same_file(input, target))
                throw vw3::Error("is also the output " + path + "; refusing to overwrite the input");
            // Thrown as WriteError and not as vw3::Error, so the message is headed by the output's
            // name; the refusal above is about the input and is headed by the input's name.
            if (s.reportFile && target.targetExists && target.target.st_dev == s.reportFile->dev &&
                target.target.st_ino == s.reportFile->ino)
                throw WriteError("is the report " + s.reportPath + "; refusing to overwrite it");
        }
        // One read of the bytes serves identification, the checksum and
        // the byte facts; the facts of the events come with the
        // conversion's own pass through the module.
        std::optional<vw3::DocumentFacts> facts;
        // With --force alone the input is not scanned and o.identity stays empty, which the two
        // identity tests further down let through.
        if (!s.force || s.report || s.certainOnly) {
            // The checksum only a report shows (its engine's first use asks
            // the processor, a trap to the hypervisor on a virtual machine).
            std::optional<Sha256> sha;
            if (s.report) sha.emplace();
            std::optional<vw3::ByteFacts> bytes;
            // The facts are created here and handed to the byte counter in one step. Whether they
            // exist later decides between render_with_facts and a plain conversion, so they are
            // not created for a file that is up to date and will not be converted.
            if (s.report && !upToDate) bytes.emplace(facts.emplace());
            thread_local std::vector<unsigned char> head;
            scan_source(*input.source, sha ? &*sha : nullptr, bytes ? &*bytes : nullptr, head);
            // From the bytes the module is given, whatever the name holds now.
            o.identity = vw3::identify(std::span<const unsigned char>(head));
            if (s.report) {
                if (bytes) bytes->finish();
                // The size from stat is a fallback for files without facts, the ones already up to
                // date. Where facts exist, the counted size replaces it, as the stat size of a
                // pipe says nothing about its contents.
                o.size = static_cast<std::uint64_t>(input.st.st_size);
                if (facts) o.size = facts->size;
                o.sha256 = sha->hex_digest();
            }
        }
        // The same finding has two results: a file met while walking a tree is skipped and leaves
        // the exit status alone, while one named on the command line is refused and makes the run
        // end with a failure status.
        if (o.identity && !o.identity->document && !s.force) {
            o.status = job.fromTree ? Status::Skipped : Status::Refused;
            o.error = "not a Volkswriter 3 document (" + o.identity->short_type() + ")";
            if (!job.fromTree) o.error += "; --force converts it anyway";
            return o;
        }
        // --force overrides --confidence=certain here; without it, a likely document is skipped
        // even when it was named directly.
        if (o.identity && o.identity->confidence != vw3::Confidence::Certain && s.certainOnly && !s.force) {
            o.status = Status::Skipped;
            o.error = "only likely a Volkswriter 3 document (--confidence=certain)";
            return o;
        }
        // Only now: the output of a file that is no document may be another's.
        if (upToDate) {
            o.status = Status::Skipped;
            o.output = job.output;
            o.error = "up to date";
            if (s.report)
                for (const std::string &path : paths)
                    if (std::optional<OutputRecord> r = existing_output(path)) o.outputs.push_back(std::move(*r));
            return o;
        }
        // Comes after the identity and conflict checks, so the plan reflects them, and before any
        // directory or output file is made. The records carry only paths, with size 0 and no
        // checksum.
        if (s.dryRun) {
            o.status = Status::Converted;
            o.output = job.output;
            for (const std::string &path : paths) o.outputs.push_back({path, 0, {}});
            return o;
        }
        vw3::RenderOptions options = s.render;
        if (!s.titled) options.title = base_name(job.input);
        // A file written carries its source's date; standard output stays
        // the bytes any host of the library gets.
        if (named && !job.output.empty()) options.date = before.st_mtim.tv_sec;
        // Good for one call per job: once the rendering has succeeded, the facts are moved into
        // the outcome.
        auto run = [&](vw3::Output &out) {
            if (facts) {
                vw3::render_with_facts(*s.module, *input.source, *s.format, options, out, *facts);
                o.facts = std::move(facts);
            } else {
                convert(*s.module, *input.source, *s.format, options, out);
            }
        };
        // Compares what the name refers to now with before, by size and modification time down to
        // the nanosecond. It has to run after the last read and before commit, so that its
        // exception keeps a result made from a changing source from being committed. Standard
        // input has no name to look up and passes.
        auto unchanged = [&] {
            struct stat after {};
            if (named && (stat(job.input.c_str(), &after) != 0 || after.st_size != before.st_size ||
                          after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
                throw vw3::Error("changed or vanished while it was converted");
        };
        if (job.output.empty()) {
            // stdoutOutput may be null only if no job with an empty output gets this far; the
            // workers pass null, and a dry run has returned already.
            run(*stdoutOutput);
            stdoutOutput->flush();
        } else {
            // A tree's outputs go to directories made as they are needed:
            // once per directory and worker, and again if one is removed
            // meanwhile.
            const size_t slash = job.output.rfind('/');
            // For out/a/b.txt the slash is at 5 and the directory is out/a. A slash at 0 means the
            // root, which needs no making.
            const bool inTree = job.fromTree && slash != std::string::npos && slash > 0;
            // Holds the directory this worker thread made last, so consecutive jobs for the same
            // directory skip the call to make_directories.
            thread_local std::string made;
            auto make_dirs = [&] {
                // Emptied first, so that if making the directory fails, the next job does not
                // believe that an earlier one still stands ready.
                made.clear();
                const int e = make_directories(job.output.substr(0, slash));
                if (e != 0) throw WriteError(std::strerror(e), e);
                made.assign(job.output, 0, slash);
            };
            const bool wasMade = inTree && std::string_view(made) == std::string_view(job.output).substr(0, slash);
            if (inTree && !wasMade) make_dirs();
            auto open_output = [&](size_t i) {
                try {
                    return std::make_unique<OutputFile>(paths[i], targets[i]);
                } catch (const WriteError &e) {
                    // Retries only when the directory was taken from the memory in made: it may
                    // have been removed since. If it was made just now, or the error is another
                    // one, a second attempt has no reason to succeed and the exception goes on.
                    if (!wasMade || e.code() != ENOENT) throw;
                    make_dirs();
                    return std::make_unique<OutputFile>(paths[i], targets[i]);
                }
            };
            if (s.more.empty()) {
                const std::unique_ptr<OutputFile> opened = open_output(0);
                OutputFile &file = *opened;
                FdOutput fileOutput(file.fd());
                if (s.report) {
                    HashingOutput hashing(fileOutput);
                    run(hashing);
                    o.outputs.push_back({job.output, hashing.size(), hashing.digest()});
                } else {
                    run(fileOutput);
                }
                // The order is flush, then check, then commit. A write error in bytes still held
                // back has to surface before the file is committed.
                fileOutput.flush();
                unchanged();
                file.commit();
            } else {
                // One read, one pass through the module for every format
                // the library can feed from it.
                std::vector<std::unique_ptr<OutputFile>> files;
                // The hashes refer to these objects, and the render targets point to the hashes.
                // Holding each through a unique_ptr keeps the addresses valid while the vectors
                // grow, and the order of declaration destroys the users before what they use.
                std::vector<std::unique_ptr<FdOutput>> fds;
                std::vector<std::unique_ptr<HashingOutput>> hashes;
                std::vector<vw3::RenderTarget> render;
                for (size_t i = 0; i < paths.size(); ++i) {
                    files.push_back(open_output(i));
                    fds.push_back(std::make_unique<FdOutput>(files.back()->fd()));
                    hashes.push_back(std::make_unique<HashingOutput>(*fds.back()));
                    // Index 0 is the job's own format and index i is s.more[i - 1], the same order
                    // in which all_outputs lists the paths and targets.
                    vw3::RenderOptions each = i == 0 ? options : s.more[i - 1].second;
                    // Further formats carry their own options, but the title derived from the
                    // input's name exists only in the copy made for this job, so it is carried
                    // over together with the date.
                    if (!s.titled) each.title = options.title;
                    each.date = options.date;
                    render.push_back({i == 0 ? s.format : s.more[i - 1].first, std::move(each), hashes.back().get()});
                }
                vw3::render_many(*s.module, *input.source, render, facts ? &*facts : nullptr);
                if (facts) o.facts = std::move(facts);
                for (auto &fd : fds) fd->flush();
                unchanged();
                // The first commit waits until the rendering, each flush and the check of the
                // source have succeeded, so a failure in one format leaves none of them committed.
                for (size_t i = 0; i < paths.size(); ++i) {
                    files[i]->commit();
                    if (s.report) o.outputs.push_back({paths[i], hashes[i]->size(), hashes[i]->digest()});
                }
            }
            o.output = job.output;
        }
        o.status = Status::Converted;
    } catch (const WriteError &e) {
        // A reader that closed the pipe ends the whole program, not just this job. It applies to
        // standard output alone; EPIPE on a file output is an ordinary write error.
        if (job.output.empty() && e.code() == EPIPE) die_of_broken_pipe();
        outputFailed = true;
        o.error = e.what();
        // Records already collected would make the report list outputs for a job that failed.
        o.outputs.clear();
    } catch (const std::bad_alloc &) {
        o.error = "out of memory";
        o.outputs.clear();
    } catch (const std::exception &e) {
        o.error = e.what();
        o.outputs.clear();
    }
    return o;
}

// A line of --dry-run's plan for one job.
std::string plan_line(const Job &job, const Outcome &o) {
    const std::string in = vw3::printable_name(display_name(job.input));
    std::string line;
    if (o.status == Status::Converted) {
        line = in + " -> " + vw3::printable_name(o.output.empty() ? "standard output" : o.output);
        // Starts at 1 because the first record is the job's own output, printed already. A job
        // with two formats gives a.doc -> out/a.html, out/a.txt.
        for (size_t i = 1; i < o.outputs.size(); ++i) line += ", " + vw3::printable_name(o.outputs[i].path);
        if (!o.wholeName.empty()) line += " (whole name: " + vw3::printable_name(o.wholeName) + " has the same short one)";
    } else {
        line = in + ": " + status_name(o.status) + ": " + vw3::printable_name(o.error);
    }
    return line + "\n";
}

// What the batch has done so far (its messages, totals and report lines),
// and the closing words that end it: the report's totals and the summary.
class Tally {
public:
    Tally(bool batch, bool dryRun, bool update, std::unique_ptr<ReportFile> report, const std::string &reportPath)
        : batch_(batch), dryRun_(dryRun), update_(update), messages_(batch && !dryRun), plan_(stdout),
          report_(std::move(report)), reportPath_(reportPath) {}

    // Called by several workers at once. mutex_ covers the totals and the report flag only;
    // messages, plan and report are called outside it, so each of them has to cope with concurrent
    // calls itself.
    void finish_job(const Job &job, const Outcome &out, bool outputFailed) {
        if (dryRun_) plan_.put(job.seq, plan_line(job, out));
        else if (!out.error.empty() && (out.status == Status::Failed || out.status == Status::Refused))
            messages_.error(outputFailed ? (job.output.empty() ? "standard output" : job.output)
                                         : display_name(job.input),
                            out.error);
        {
            std::lock_guard lock(mutex_);
            totals_.add(out.status);
            if (out.status == Status::Converted && !out.wholeName.empty()) ++totals_.wholeNames;
        }
        if (report_) {
            try {
                report_->line(outcome_json(out));
            } catch (const WriteError &e) {
                std::lock_guard lock(mutex_);
                // A failing report is announced once, however many lines fail after it;
                // reportFailed_ also turns the exit status into a failure.
                if (!reportFailed_) messages_.error(reportPath_, e.what());
                reportFailed_ = true;
            }
        }
        messages_.done();
    }

    void planned(std::uint64_t total) { messages_.planned(total); }

    // The workers are done: no more progress line.
    void end_messages() { messages_.finish(); }

    void say_closing_words() {
        // From the signal thread the progress line may still stand.
        messages_.finish();
        const int sig = stop_signal();
        Totals t;
        {
            // Works on a copy so that the lock is free again before close_report, which locks the
            // same mutex when writing fails; std::mutex is not recursive, and holding it here
            // would deadlock.
            std::lock_guard lock(mutex_);
            t = totals_;
        }
        if (report_) close_report(t, sig);
        // Sends out the plan lines still buffered in stdout before the summary appears on stderr.
        std::fflush(stdout);
        // A single plain conversion stays silent unless a signal stopped it.
        if (batch_ || sig != 0) {
            const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
            const std::string whole = t.wholeNames == 0 ? std::string()
                                      : " (" + std::to_string(t.wholeNames) + " under " +
                                            (t.wholeNames == 1 ? "its whole name)" : "their whole names)");
            // A finished batch reads, for example, vw3conv: 12 converted (1 under its whole name),
            // 3 skipped, 0 refused, 1 failed. The temporary string behind the signal text lives
            // until the call returns, so passing its c_str() is valid.
            std::fprintf(stderr, "vw3conv: %s%s%llu %s%s, %llu skipped, %llu refused, %llu failed\n",
                         dryRun_ ? "dry run: " : "",
                         sig != 0 ? (std::string("stopped by ") + signal_name(sig) + ": ").c_str() : "",
                         n(t.converted), dryRun_ ? "to convert" : "converted", whole.c_str(), n(t.skipped),
                         n(t.refused), n(t.failed));
            if (sig != 0)
                std::fprintf(stderr, "vw3conv: to go on, run the same command again%s\n",
                             update_ ? "" : " with --update (the report is then appended to)");
        }
        std::fflush(stderr);
    }

    // Skipped jobs do not count as failure; failed and refused ones do, and so does a report that
    // could not be written completely.
    int status() {
        std::lock_guard lock(mutex_);
        return totals_.failed != 0 || totals_.refused != 0 || reportFailed_ ? kExitFailure : 0;
    }

private:
    void close_report(const Totals &t, int sig) {
        try {
            // The totals go in after the job lines, and the file is closed inside the same try, so
            // an error that shows only on closing is reported as well.
            report_->line(totals_json(t, sig, static_cast<std::int64_t>(std::time(nullptr))));
            report_->close();
        } catch (const WriteError &e) {
            std::lock_guard lock(mutex_);
            if (!reportFailed_)
                std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(reportPath_).c_str(), e.what());
            reportFailed_ = true;
        }
    }

    const bool batch_, dryRun_, update_;
    Reporter messages_;
    OrderedLines plan_;
    std::unique_ptr<ReportFile> report_;
    // A reference, so the string must outlive the Tally; run_conversions passes the path held in
    // its own options.
    const std::string &reportPath_;
    std::mutex mutex_;
    Totals totals_;
    bool reportFailed_ = false;
};

// Where the outputs go, checked and (when `make`) made ready; 0, or the
// exit status.
int prepare_outputs(const Options &o, bool toStdout, bool toDirectory, bool make) {
    if (o.recursive && !toDirectory) {
        std::fputs("vw3conv: -r needs an output directory (-o DIR/)\nTry 'vw3conv --help' for more information.\n", stderr);
        return kExitUsage;
    }
    // Several inputs to standard output are allowed and follow one another in the stream; only a
    // single named output file cannot take them.
    if (!toStdout && !toDirectory && o.inputs.size() > 1) {
        std::fputs("vw3conv: several inputs need an output directory (-o DIR/)\nTry 'vw3conv --help' for more information.\n", stderr);
        return kExitUsage;
    }
    if (make && !is_directory(o.output)) {
        // DIR/ is made, with its parents, as mkdir -p would.
        const int e = make_directories(o.output);
        if (e != 0) {
            std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(o.output).c_str(), std::strerror(e));
            return kExitFailure;
        }
    }
    return 0;
}

bool stop_asked() { return stop_signal() != 0; }

// No value stands for an empty path, for - and for a name that cannot be looked up. Two missing
// values compare equal, so a caller has to test that one is present before comparing.
std::optional<FileId> file_id(const std::string &path) {
    struct stat st {};
    if (path.empty() || path == "-" || stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

int refuse(const std::string &message) {
    std::fprintf(stderr, "vw3conv: %s\nTry 'vw3conv --help' for more information.\n", vw3::printable_name(message).c_str());
    return kExitUsage;
}

// What the command line asks that cannot be done, checked before anything
// is written: 0, or the exit status.
int check_run(const Options &o, bool toStdout, bool toDirectory) {
    if (!o.filesFrom.empty()) {
        if (o.inputs.size() != 1 || !is_directory(o.inputs.front()))
            return refuse("--files-from needs one directory: the base the listed paths are under");
        if (!toDirectory) return refuse("--files-from needs an output directory (-o DIR/)");
        if (o.filesFrom != "-" && access(o.filesFrom.c_str(), R_OK) != 0)
            return refuse(o.filesFrom + ": " + std::strerror(errno));
    }
    if (!o.filters.empty() && !o.recursive && o.filesFrom.empty())
        return refuse("--include and --exclude choose within trees: give -r or --files-from");
    const std::optional<FileId> out = toDirectory ? file_id(o.output) : std::nullopt;
    const std::optional<FileId> report = file_id(o.report);
    for (const std::string &input : o.inputs) {
        const std::optional<FileId> in = file_id(input);
        // An input that cannot be looked up is passed over here, not refused, so one missing name
        // does not stop the whole run at this point.
        if (!in) continue;
        // Only the tree itself is refused. An output directory below it is allowed, and
        // run_conversions adds it to the planner's leaveOut list.
        if (out && *out == *in && o.recursive)
            return refuse("the output directory " + o.output + " is the tree " + input +
                          " itself; name a directory outside it");
        if (report && *report == *in) return refuse("the report " + o.report + " is the input " + input);
    }
    // Testing report first matters: with neither file existing yet, both sides would be empty and
    // compare equal.
    if (report && !toStdout && !toDirectory && file_id(o.output) == report)
        return refuse("the report " + o.report + " is the output " + o.output);
    return 0;
}

RunInfo run_info(const Options &o, const vw3::Module &module) {
    RunInfo r;
    r.version = VW3FILTER_VERSION_STRING;
    r.modulePath = module.path();
    const vw3::Identification id = module.identification();
    r.moduleFormat = id.formatName;
    r.moduleBuild = id.buildDate + " " + id.buildTime;
    r.arguments = o.arguments;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) r.cwd = cwd;
    r.start = static_cast<std::int64_t>(std::time(nullptr));
    return r;
}

} // namespace

// Decides on the progress line and the closing summary. A report or a dry run makes even a single
// input a batch.
bool is_batch(const Options &o) {
    return o.inputs.size() > 1 || o.recursive || !o.report.empty() || !o.filesFrom.empty() || o.dryRun;
}

// formats must not be empty: the first entry is the main format, and the rest become
// Settings::more. Checks come before anything is created, and the output directory is made before
// the report is opened.
int run_conversions(Options &o, const vw3::Module &module, const Formats &formats, bool titled) {
    const vw3::FormatInfo &format = *formats.front().first;
    const vw3::RenderOptions &render = formats.front().second;
    const bool toStdout = o.output.empty() || o.output == "-";
    const bool toDirectory = !toStdout && (o.output.ends_with('/') || is_directory(o.output));
    if (const int status = check_run(o, toStdout, toDirectory); status != 0) return status;
    if (const int status = prepare_outputs(o, toStdout, toDirectory, toDirectory && !o.dryRun); status != 0) return status;
    std::unique_ptr<ReportFile> report;
    if (!o.report.empty() && !o.dryRun) {
        try {
            report = std::make_unique<ReportFile>(o.report, o.update || o.appendReport);
        } catch (const WriteError &e) {
            std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(o.report).c_str(), e.what());
            return kExitFailure;
        }
    }
    PlanContext context{&format, toStdout, toDirectory, {}};
    // Looked up after prepare_outputs, since a directory that was only just made has no identity
    // before that.
    if (const std::optional<FileId> out = toDirectory ? file_id(o.output) : std::nullopt) context.leaveOut.push_back(*out);
    // report is tested here and its identity taken just below, both before it is moved into the
    // Tally; afterwards the pointer would be null.
    Settings s{&module, &format, render, titled, o.force, o.update, report != nullptr, o.certainOnly, o.dryRun, {}, o.report,
               Formats(formats.begin() + 1, formats.end())};
    if (report) {
        s.reportFile = FileId{report->device(), report->inode()};
        context.leaveOut.push_back(*s.reportFile);
    }
    const bool batch = is_batch(o);
    if (report) {
        try {
            report->line(run_json(run_info(o, module)));
        } catch (const WriteError &e) {
            std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(o.report).c_str(), e.what());
            return kExitFailure;
        }
    }
    Tally tally(batch, o.dryRun, o.update, std::move(report), o.report);
    // Declared after tally, which its callback refers to, so it is destroyed first.
    StoppableBatch stoppable(batch, [&tally] { tally.say_closing_words(); });
    Planner planner(o, context);
    if (toStdout && !o.dryRun) {
        // In order, one after the other, into the one stream.
        FdOutput out(STDOUT_FILENO);
        widen_pipe(STDOUT_FILENO);
        planner.run([&](Job job) {
            // After a stop request or a failed write to standard output the remaining jobs are
            // dropped without being converted or counted.
            if (stop_asked() || out.failed()) return;
            bool outputFailed = false;
            const Outcome outcome = convert_one(s, job, &out, outputFailed);
            tally.finish_job(job, outcome, outputFailed);
        }, stop_asked);
    } else {
        // Dry runs come here too, even for standard output: convert_one returns before it needs
        // the stream, so null is passed for it.
        run_jobs(planner, worker_count(o), [&](const Job &job) {
            bool outputFailed = false;
            const Outcome outcome = convert_one(s, job, nullptr, outputFailed);
            tally.finish_job(job, outcome, outputFailed);
        }, stop_asked, [&tally](std::uint64_t total) { tally.planned(total); });
    }
    tally.end_messages();
    stoppable.close();
    // Read last, because closing the report can still set the flag that turns the status into a
    // failure.
    return tally.status();
}

int run_identify(const Options &o) {
    std::mutex errMutex;
    bool problems = false;
    OrderedLines lines(stdout);
    // The message goes to stderr at once, while the job's place in the ordered output is filled
    // with a JSON error or with an empty string, so that later lines are not held up.
    auto fail = [&](const Job &job, const std::string &path, const std::string &cause) {
        {
            std::lock_guard lock(errMutex);
            problems = true;
            std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(path).c_str(), vw3::printable_name(cause).c_str());
        }
        lines.put(job.seq, o.json ? error_json(path, cause) + "\n" : std::string());
    };
    auto identify = [&](const Job &job) {
        if (job.kind == TreeEntry::Kind::Failed) return fail(job, job.input, job.note);
        // A skipped entry prints nothing but still has to take its turn in the order.
        if (job.kind == TreeEntry::Kind::Skipped) return lines.put(job.seq, {});
        try {
            vw3::Identity id;
            // A special file is described from the planner's note and is not opened, as opening a
            // FIFO, for instance, could block.
            if (job.kind == TreeEntry::Kind::Special) id.type = job.note;
            else if (job.input == "-") {
                const Input input = open_input("-");
                std::vector<unsigned char> head;
                scan_source(*input.source, nullptr, nullptr, head);
                id = vw3::identify(std::span<const unsigned char>(head));
            } else {
                id = vw3::identify(job.input);
            }
            const std::string name = display_name(job.input);
            if (o.json) lines.put(job.seq, identity_json(name, id) + "\n");
            else if (id.document)
                lines.put(job.seq, vw3::printable_name(name) + ": volkswriter3 " + id.confidence_name() +
                                       (id.reason.empty() ? "" : " (" + id.reason + ")") + "\n");
            else lines.put(job.seq, vw3::printable_name(name) + ": other (" + vw3::printable_name(id.type) + ")\n");
        } catch (const std::exception &e) {
            fail(job, display_name(job.input), e.what());
        }
    };
    Planner planner(o, PlanContext{nullptr, true, false, {}});
    run_jobs(planner, worker_count(o), identify, stop_asked);
    // Only inputs that could not be examined make the status a failure; a file identified as
    // something else does not.
    return problems ? kExitFailure : 0;
}

} // namespace vw3conv
