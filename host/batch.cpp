#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "vw3identify.hpp"

namespace vw3conv {
namespace {

// stderr is shared by the workers: one message at a time, and the progress
// line (on a terminal only) is cleared before a message goes out.
class Reporter {
public:
    explicit Reporter(bool progress) : progress_(progress && isatty(STDERR_FILENO) == 1) {}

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
    void finish() {
        std::lock_guard lock(mutex_);
        clear_progress();
        progress_ = false;
    }

private:
    void clear_progress() {
        if (progress_ && shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
    void show_progress() {
        if (!progress_) return;
        std::fprintf(stderr, "vw3conv: %zu done", done_);
        std::fflush(stderr);
        shown_ = true;
    }
    std::mutex mutex_;
    size_t done_ = 0;
    bool progress_;
    bool shown_ = false;
};

struct Settings {
    const vw3::Module *module = nullptr;
    const vw3::FormatInfo *format = nullptr;
    vw3::RenderOptions render;
    bool titled = false;
    bool force = false;
    bool update = false;
    bool report = false;
};

bool same_file(const Input &input, const OutputTarget &output) {
    return input.named && output.targetExists && output.target.st_dev == input.device &&
           output.target.st_ino == input.inode;
}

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
        errno = 0;
        if (b->read(b, buf.get(), static_cast<uint32_t>(kBuffer), &got) != 0 || !source.read_error().empty()) {
            const std::string e = source.read_error();
            throw vw3::Error(!e.empty() ? "read error: " + e
                             : errno != 0 ? std::string("read error: ") + std::strerror(errno) : "read error");
        }
        if (got == 0) break;
        const std::span<const unsigned char> piece(buf.get(), got);
        if (sha != nullptr) sha->update(piece);
        if (bytes != nullptr) bytes->add(std::as_bytes(piece));
        if (head.size() < vw3::kIdentifyHead)
            head.insert(head.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(got, vw3::kIdentifyHead - head.size())));
        if (sha == nullptr && head.size() >= vw3::kIdentifyHead) break;
    }
    if (b->seek(b, 0, 0) != 0) throw vw3::Error("cannot go back to the start of the input");
}

// Convert one input. Failures become the outcome's error; a write error
// names the output, any other the input (the caller says which).
Outcome convert_one(const Settings &s, const Job &job, FdOutput *stdoutOutput, bool &outputFailed) {
    Outcome o;
    o.path = job.input;
    outputFailed = false;
    if (job.kind == TreeEntry::Kind::Special || job.kind == TreeEntry::Kind::Skipped) {
        o.status = Status::Skipped;
        o.error = job.kind == TreeEntry::Kind::Special ? job.note + ": not a regular file" : job.note;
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
        if (s.update && named && stat(job.input.c_str(), &before) != 0) throw vw3::Error(std::strerror(errno));
        if (s.update && named && !job.output.empty()) {
            struct stat out {};
            if (stat(job.output.c_str(), &out) == 0 && newer(out, before)) {
                o.status = Status::Skipped;
                o.output = job.output;
                o.error = "up to date";
                return o;
            }
        }
        const Input input = open_input(job.input);
        // Otherwise what was opened is what must stay unchanged.
        if (!s.update) before = input.st;
        OutputTarget target;
        if (!job.output.empty()) target = probe_output(job.output);
        if (!job.output.empty() && same_file(input, target))
            throw vw3::Error("is also the output " + job.output + "; refusing to overwrite the input");
        // One read of the bytes serves identification, the checksum and
        // the byte facts; the facts of the events come with the
        // conversion's own pass through the module.
        std::optional<vw3::DocumentFacts> facts;
        if (!s.force || s.report) {
            Sha256 sha;
            std::optional<vw3::ByteFacts> bytes;
            if (s.report) bytes.emplace(facts.emplace());
            thread_local std::vector<unsigned char> head;
            scan_source(*input.source, s.report ? &sha : nullptr, bytes ? &*bytes : nullptr, head);
            // From the bytes the module is given, whatever the name holds now.
            o.identity = vw3::identify(std::span<const unsigned char>(head));
            if (s.report) {
                bytes->finish();
                o.size = facts->size;
                o.sha256 = sha.hex_digest();
            }
        }
        if (o.identity && !o.identity->document && !s.force) {
            o.status = job.fromTree ? Status::Skipped : Status::Refused;
            o.error = "not a Volkswriter 3 document (" + o.identity->short_type() + ")";
            if (!job.fromTree) o.error += "; --force converts it anyway";
            return o;
        }
        vw3::RenderOptions options = s.render;
        if (!s.titled) options.title = base_name(job.input);
        auto run = [&](vw3::Output &out) {
            if (facts) {
                vw3::render_with_facts(*s.module, *input.source, *s.format, options, out, *facts);
                o.facts = std::move(facts);
            } else {
                convert(*s.module, *input.source, *s.format, options, out);
            }
        };
        auto unchanged = [&] {
            struct stat after {};
            if (named && (stat(job.input.c_str(), &after) != 0 || after.st_size != before.st_size ||
                          after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
                throw vw3::Error("changed or vanished while it was converted");
        };
        if (job.output.empty()) {
            run(*stdoutOutput);
            stdoutOutput->flush();
        } else {
            const size_t slash = job.output.rfind('/');
            if (job.fromTree && slash != std::string::npos && slash > 0) {
                const int e = make_directories(job.output.substr(0, slash));
                if (e != 0) throw WriteError(std::strerror(e), e);
            }
            OutputFile file(job.output, target);
            FdOutput fileOutput(file.fd());
            run(fileOutput);
            fileOutput.flush();
            unchanged();
            file.commit();
            o.output = job.output;
        }
        o.status = Status::Converted;
    } catch (const WriteError &e) {
        if (job.output.empty() && e.code() == EPIPE) die_of_broken_pipe();
        outputFailed = true;
        o.error = e.what();
    } catch (const std::bad_alloc &) {
        o.error = "out of memory";
    } catch (const std::exception &e) {
        o.error = e.what();
    }
    return o;
}

bool is_problem(const Outcome &o, const Job &job) {
    return o.status == Status::Failed || o.status == Status::Refused ||
           (o.status == Status::Skipped && job.kind == TreeEntry::Kind::Special);
}

// What the batch has done so far (its messages, totals and report lines),
// and the closing words that end it: the report's totals and the summary.
class Tally {
public:
    Tally(bool batch, std::unique_ptr<ReportFile> report, const std::string &reportPath)
        : batch_(batch), messages_(batch), report_(std::move(report)), reportPath_(reportPath) {}

    void finish_job(const Job &job, const Outcome &out, bool outputFailed) {
        if (!out.error.empty() && (out.status == Status::Failed || out.status == Status::Refused ||
                                   job.kind == TreeEntry::Kind::Special))
            messages_.error(outputFailed ? (job.output.empty() ? "standard output" : job.output)
                                         : display_name(job.input),
                            out.error);
        {
            std::lock_guard lock(mutex_);
            totals_.add(out.status);
            if (is_problem(out, job)) problems_ = true;
        }
        if (report_) {
            try {
                report_->line(outcome_json(out));
            } catch (const WriteError &e) {
                std::lock_guard lock(mutex_);
                if (!reportFailed_) messages_.error(reportPath_, e.what());
                reportFailed_ = true;
            }
        }
        messages_.done();
    }

    // The workers are done: no more progress line.
    void end_messages() { messages_.finish(); }

    void say_closing_words() {
        const int sig = stop_signal();
        Totals t;
        {
            std::lock_guard lock(mutex_);
            t = totals_;
        }
        if (report_) close_report(t, sig);
        if (batch_ || sig != 0) {
            std::fprintf(stderr, "vw3conv: %s%llu converted, %llu skipped, %llu refused, %llu failed\n",
                         sig != 0 ? (std::string("stopped by ") + signal_name(sig) + ": ").c_str() : "",
                         static_cast<unsigned long long>(t.converted), static_cast<unsigned long long>(t.skipped),
                         static_cast<unsigned long long>(t.refused), static_cast<unsigned long long>(t.failed));
        }
        std::fflush(stderr);
    }

    int status() {
        std::lock_guard lock(mutex_);
        return problems_ || reportFailed_ ? kExitFailure : 0;
    }

private:
    void close_report(const Totals &t, int sig) {
        try {
            report_->line(totals_json(t, sig));
            report_->close();
        } catch (const WriteError &e) {
            std::lock_guard lock(mutex_);
            if (!reportFailed_)
                std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(reportPath_).c_str(), e.what());
            reportFailed_ = true;
        }
    }

    const bool batch_;
    Reporter messages_;
    std::unique_ptr<ReportFile> report_;
    const std::string &reportPath_;
    std::mutex mutex_;
    Totals totals_;
    bool problems_ = false;
    bool reportFailed_ = false;
};

// Where the outputs go, checked and made ready; 0, or the exit status.
int prepare_outputs(const Options &o, bool toStdout, bool toDirectory) {
    if (o.recursive && !toDirectory) {
        std::fputs("vw3conv: -r needs an output directory (-o DIR/)\nTry 'vw3conv --help' for more information.\n", stderr);
        return kExitUsage;
    }
    if (!toStdout && !toDirectory && o.inputs.size() > 1) {
        std::fputs("vw3conv: several inputs need an output directory (-o DIR/)\nTry 'vw3conv --help' for more information.\n", stderr);
        return kExitUsage;
    }
    if (toDirectory && !is_directory(o.output)) {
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

} // namespace

int run_conversions(Options &o, const vw3::Module &module, const vw3::FormatInfo &format,
                    const vw3::RenderOptions &render, bool titled) {
    const bool toStdout = o.output.empty() || o.output == "-";
    const bool toDirectory = !toStdout && (o.output.ends_with('/') || is_directory(o.output));
    if (const int status = prepare_outputs(o, toStdout, toDirectory); status != 0) return status;
    std::unique_ptr<ReportFile> report;
    if (!o.report.empty()) {
        try {
            report = std::make_unique<ReportFile>(o.report);
        } catch (const WriteError &e) {
            std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(o.report).c_str(), e.what());
            return kExitFailure;
        }
    }
    const Settings s{&module, &format, render, titled, o.force, o.update, report != nullptr};
    const bool batch = o.inputs.size() > 1 || o.recursive || report != nullptr;
    Tally tally(batch, std::move(report), o.report);
    StoppableBatch stoppable(batch, [&tally] { tally.say_closing_words(); });
    Planner planner(o, &format, toStdout, toDirectory);
    if (toStdout) {
        // In order, one after the other, into the one stream.
        FdOutput out(STDOUT_FILENO);
        planner.run([&](Job job) {
            if (stop_asked() || out.failed()) return;
            bool outputFailed = false;
            const Outcome outcome = convert_one(s, job, &out, outputFailed);
            tally.finish_job(job, outcome, outputFailed);
        }, stop_asked);
    } else {
        run_jobs(planner, worker_count(o), [&](const Job &job) {
            bool outputFailed = false;
            const Outcome outcome = convert_one(s, job, nullptr, outputFailed);
            tally.finish_job(job, outcome, outputFailed);
        }, stop_asked);
    }
    tally.end_messages();
    stoppable.close();
    return tally.status();
}

int run_identify(const Options &o) {
    std::mutex outMutex;
    bool problems = false;
    auto print = [&](const std::string &line) {
        std::lock_guard lock(outMutex);
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    };
    auto fail = [&](const std::string &path, const std::string &cause) {
        std::lock_guard lock(outMutex);
        problems = true;
        std::fflush(stdout);
        std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(path).c_str(), vw3::printable_name(cause).c_str());
        if (o.json) std::printf("%s\n", error_json(path, cause).c_str());
    };
    auto identify = [&](const Job &job) {
        if (job.kind == TreeEntry::Kind::Failed) return fail(job.input, job.note);
        if (job.kind == TreeEntry::Kind::Skipped) return;
        try {
            vw3::Identity id;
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
            if (o.json) print(identity_json(name, id));
            else if (id.document) print(vw3::printable_name(name) + ": volkswriter3 " + id.confidence_name() +
                                        (id.reason.empty() ? "" : " (" + id.reason + ")"));
            else print(vw3::printable_name(name) + ": other (" + vw3::printable_name(id.type) + ")");
        } catch (const std::exception &e) {
            fail(display_name(job.input), e.what());
        }
    };
    Planner planner(o, nullptr, true, false);
    run_jobs(planner, worker_count(o), identify, stop_asked);
    return problems ? kExitFailure : 0;
}

} // namespace vw3conv
