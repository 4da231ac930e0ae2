#include "batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "convert.h"
#include "input.h"
#include "output.h"
#include "report.h"
#include "sha256.h"
#include "tree.h"
#include "vw3identify.hpp"

namespace vw3conv {

std::atomic<int> stopSignal{0};
std::atomic<bool> batchRunning{false};

namespace {

// The closing words of the running batch (totals and summary), said once:
// by the batch at its end, or by the signal thread when it cannot wait.
std::mutex closingMutex;
std::function<void()> closing;

void say_closing_words() {
    std::function<void()> words;
    {
        std::lock_guard lock(closingMutex);
        words.swap(closing);
    }
    if (words) words();
}

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// stderr is shared by the workers: one message at a time, and the progress
// line (on a terminal only) is cleared before a message goes out.
class Reporter {
public:
    explicit Reporter(bool progress) : progress_(progress && isatty(STDERR_FILENO) == 1) {}

    void error(const std::string &what, const std::string &cause) {
        std::lock_guard lock(mutex_);
        clear_progress();
        std::fprintf(stderr, "vw3conv: %s: %s\n", printable(what).c_str(), printable(cause).c_str());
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

struct Job {
    std::string input;
    std::string output;  // path; empty for standard output
    std::string clash;   // another input that writes the same output
    bool fromTree = false;
    TreeEntry::Kind kind = TreeEntry::Kind::File;
    std::string note;
};

std::string display_name(const std::string &input) { return input == "-" ? "standard input" : input; }

std::string base_name(const std::string &input) {
    if (input == "-") return "stdin";
    std::string name = input;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// letter.vw3 -> letter.txt; a name without extension gets one. Only the
// last component's extension goes: sub.d/letter -> sub.d/letter.txt.
std::string with_extension(const std::string &path, const vw3::FormatInfo &format) {
    std::string name = path;
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (dot != std::string::npos && dot > start) name.resize(dot);
    return name + std::string(format.extension);
}

std::string join(const std::string &dir, const std::string &name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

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

// A queue of bounded length between the walk and the workers, so that
// memory does not grow with the tree.
class JobQueue {
public:
    void push(Job job) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return queue_.size() < kMax; });
        queue_.push_back(std::move(job));
        notEmpty_.notify_one();
    }
    std::optional<Job> pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        notFull_.notify_one();
        return job;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }

private:
    static constexpr size_t kMax = 256;
    std::mutex mutex_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Job> queue_;
    bool closed_ = false;
};

// The inputs as jobs, in order: named files, and the files of the trees,
// a directory at a time. Outputs that two inputs would share are marked
// for both; across several inputs that needs every output path at once,
// so a first walk collects them.
class Planner {
public:
    // Without a format (identification) the jobs have no outputs.
    Planner(const Options &o, const vw3::FormatInfo *format, bool toStdout, bool toDirectory)
        : o_(o), format_(format), toStdout_(toStdout), toDirectory_(toDirectory) {}

    void run(const std::function<void(Job)> &emit, const std::function<bool()> &stop) {
        if (o_.inputs.size() > 1 && toDirectory_ && format_ != nullptr) {
            // Only inputs whose outputs start with the same name under DIR
            // can clash: a tree's is its own name, a file's its output's.
            // Only their outputs are walked first and held.
            std::map<std::string, size_t> tops;
            for (const std::string &input : o_.inputs) ++tops[top_name(input)];
            std::vector<bool> shared(o_.inputs.size());
            bool any = false;
            for (size_t i = 0; i < o_.inputs.size(); ++i) {
                shared[i] = tops[top_name(o_.inputs[i])] > 1;
                any = any || shared[i];
            }
            if (any) {
                std::map<std::string, std::string> first; // output -> its first input
                for_each_job([&](Job job) {
                    if (job.output.empty()) return;
                    auto [it, fresh] = first.emplace(job.output, job.input);
                    if (!fresh) shared_.emplace(job.output, std::make_pair(it->second, job.input));
                }, stop, &shared);
            }
        }
        for_each_job([&](Job job) {
            const auto it = shared_.find(job.output);
            if (job.clash.empty() && it != shared_.end())
                job.clash = job.input == it->second.first ? it->second.second : it->second.first;
            emit(std::move(job));
        }, stop);
    }

private:
    bool is_tree(const std::string &input) const { return o_.recursive && input != "-" && is_directory(input); }
    std::string top_name(const std::string &input) const {
        return is_tree(input) ? base_name(input) : with_extension(base_name(input), *format_);
    }

    // The jobs of every input, or of those `only` marks.
    void for_each_job(const std::function<void(Job)> &emit, const std::function<bool()> &stop,
                      const std::vector<bool> *only = nullptr) {
        for (size_t i = 0; i < o_.inputs.size(); ++i) {
            const std::string &input = o_.inputs[i];
            if (only != nullptr && !(*only)[i]) continue;
            if (stop()) return;
            if (is_tree(input)) {
                const std::string outRoot = o_.inputs.size() > 1 ? join(o_.output, base_name(input)) : o_.output;
                walk_tree(input, WalkOptions{o_.followLinks}, [&](std::vector<TreeEntry> &entries) {
                    std::map<std::string, size_t> outputs;
                    std::vector<Job> jobs;
                    for (TreeEntry &e : entries) {
                        Job job{e.path, {}, {}, true, e.kind, e.note};
                        if (e.kind == TreeEntry::Kind::File && format_ != nullptr) {
                            job.output = join(outRoot, with_extension(e.rel, *format_));
                            auto [it, fresh] = outputs.emplace(job.output, jobs.size());
                            if (!fresh) {
                                job.clash = jobs[it->second].input;
                                if (jobs[it->second].clash.empty()) jobs[it->second].clash = job.input;
                            }
                        }
                        jobs.push_back(std::move(job));
                    }
                    for (Job &job : jobs) emit(std::move(job));
                }, stop);
                continue;
            }
            Job job{input, {}, {}, false, TreeEntry::Kind::File, {}};
            if (toDirectory_ && format_ != nullptr)
                job.output = join(o_.output, with_extension(base_name(input), *format_));
            else if (!toStdout_) job.output = o_.output;
            emit(std::move(job));
        }
    }

    const Options &o_;
    const vw3::FormatInfo *format_;
    bool toStdout_, toDirectory_;
    // Outputs of several inputs: the first two inputs that write each.
    std::map<std::string, std::pair<std::string, std::string>> shared_;
};

bool is_problem(const Outcome &o, const Job &job) {
    return o.status == Status::Failed || o.status == Status::Refused ||
           (o.status == Status::Skipped && job.kind == TreeEntry::Kind::Special);
}

// As many workers as -j asks for (default: one per core), but no more than
// there can be jobs: each thread's malloc arena reserves address space, so
// idle threads can make a single conversion fail under a memory limit.
unsigned worker_count(const Options &o) {
    unsigned n = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    const bool tree = o.recursive && std::any_of(o.inputs.begin(), o.inputs.end(), [](const std::string &i) {
                          return i != "-" && is_directory(i);
                      });
    if (!tree) n = static_cast<unsigned>(std::min<size_t>(n, o.inputs.size()));
    return std::max(1u, n);
}

// Runs `each` on every job the planner emits: on this thread for one
// worker, else on up to `workers` threads, each started when a job comes
// that the ones running may not take at once, so none starts without one.
// `each` is not called once `stop` says so.
void run_jobs(Planner &planner, unsigned workers, const std::function<void(const Job &)> &each,
              const std::function<bool()> &stop) {
    const auto inline_job = [&](Job job) {
        if (!stop()) each(job);
    };
    if (workers <= 1) {
        planner.run(inline_job, stop);
        return;
    }
    JobQueue queue;
    std::vector<std::thread> pool;
    struct Joiner {
        JobQueue &queue;
        std::vector<std::thread> &pool;
        ~Joiner() {
            queue.close();
            for (std::thread &t : pool) t.join();
        }
    } joiner{queue, pool};
    bool canStart = true;
    const auto work = [&] {
        while (std::optional<Job> job = queue.pop())
            if (!stop()) each(*job); // else drained, not started
    };
    planner.run([&](Job job) {
        if (canStart && pool.size() < workers) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error &) {
                canStart = false; // the ones running do the rest
            }
        }
        if (pool.empty()) inline_job(std::move(job));
        else queue.push(std::move(job));
    }, stop);
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

} // namespace

void finish_interrupted_batch() { say_closing_words(); }

[[noreturn]] void die_by_signal(int sig) {
    remove_temporary_files_for_exit();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

[[noreturn]] void die_of_broken_pipe() { die_by_signal(SIGPIPE); }

int run_conversions(Options &o, const vw3::Module &module, const vw3::FormatInfo &format,
                    const vw3::RenderOptions &render, bool titled) {
    const bool toStdout = o.output.empty() || o.output == "-";
    const bool toDirectory = !toStdout && (o.output.ends_with('/') || is_directory(o.output));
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
            std::fprintf(stderr, "vw3conv: %s: %s\n", printable(o.output).c_str(), std::strerror(e));
            return kExitFailure;
        }
    }
    std::unique_ptr<ReportFile> report;
    if (!o.report.empty()) {
        try {
            report = std::make_unique<ReportFile>(o.report);
        } catch (const WriteError &e) {
            std::fprintf(stderr, "vw3conv: %s: %s\n", printable(o.report).c_str(), e.what());
            return kExitFailure;
        }
    }

    Settings s;
    s.module = &module;
    s.format = &format;
    s.render = render;
    s.titled = titled;
    s.force = o.force;
    s.update = o.update;
    s.report = report != nullptr;

    const bool batch = o.inputs.size() > 1 || o.recursive || report != nullptr;
    Reporter messages(batch);
    std::mutex totalsMutex;
    Totals totals;
    bool problems = false;
    bool reportFailed = false;
    auto finish_job = [&](const Job &job, const Outcome &out, bool outputFailed) {
        if (!out.error.empty() && (out.status == Status::Failed || out.status == Status::Refused ||
                                   job.kind == TreeEntry::Kind::Special))
            messages.error(outputFailed ? (job.output.empty() ? "standard output" : job.output) : display_name(job.input),
                           out.error);
        {
            std::lock_guard lock(totalsMutex);
            totals.add(out.status);
            if (is_problem(out, job)) problems = true;
        }
        if (report) {
            try {
                report->line(outcome_json(out));
            } catch (const WriteError &e) {
                std::lock_guard lock(totalsMutex);
                if (!reportFailed) messages.error(o.report, e.what());
                reportFailed = true;
            }
        }
        messages.done();
    };

    {
        std::lock_guard lock(closingMutex);
        closing = [&] {
            const int sig = stopSignal.load();
            Totals t;
            {
                std::lock_guard totalsLock(totalsMutex);
                t = totals;
            }
            if (report) {
                try {
                    report->line(totals_json(t, sig));
                    report->close();
                } catch (const WriteError &e) {
                    if (!reportFailed) std::fprintf(stderr, "vw3conv: %s: %s\n", printable(o.report).c_str(), e.what());
                    reportFailed = true;
                }
            }
            if (batch || sig != 0) {
                std::fprintf(stderr, "vw3conv: %s%llu converted, %llu skipped, %llu refused, %llu failed\n",
                             sig != 0 ? (std::string("stopped by ") + signal_name(sig) + ": ").c_str() : "",
                             static_cast<unsigned long long>(t.converted), static_cast<unsigned long long>(t.skipped),
                             static_cast<unsigned long long>(t.refused), static_cast<unsigned long long>(t.failed));
            }
            std::fflush(stderr);
        };
    }
    Planner planner(o, &format, toStdout, toDirectory);
    const auto stop = [] { return stopSignal.load() != 0; };
    batchRunning = batch;
    if (toStdout) {
        // In order, one after the other, into the one stream.
        FdOutput out(STDOUT_FILENO);
        planner.run([&](Job job) {
            if (stop() || out.failed()) return;
            bool outputFailed = false;
            const Outcome outcome = convert_one(s, job, &out, outputFailed);
            finish_job(job, outcome, outputFailed);
        }, stop);
    } else {
        run_jobs(planner, worker_count(o), [&](const Job &job) {
            bool outputFailed = false;
            const Outcome outcome = convert_one(s, job, nullptr, outputFailed);
            finish_job(job, outcome, outputFailed);
        }, stop);
    }
    messages.finish();
    say_closing_words();
    batchRunning = false;
    const int sig = stopSignal.load();
    if (sig != 0) {
        std::fflush(stderr);
        die_by_signal(sig);
    }
    return problems || reportFailed ? kExitFailure : 0;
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
        std::fprintf(stderr, "vw3conv: %s: %s\n", printable(path).c_str(), printable(cause).c_str());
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
            else if (id.document) print(printable(name) + ": volkswriter3 " + id.confidence_name() +
                                        (id.reason.empty() ? "" : " (" + id.reason + ")"));
            else print(printable(name) + ": other (" + printable(id.type) + ")");
        } catch (const std::exception &e) {
            fail(display_name(job.input), e.what());
        }
    };
    Options walk = o;
    Planner planner(walk, nullptr, true, false);
    const auto stop = [] { return stopSignal.load() != 0; };
    run_jobs(planner, worker_count(o), identify, stop);
    return problems ? kExitFailure : 0;
}

} // namespace vw3conv
