// vw3conv: converts Volkswriter 3 documents through the filter module,
// which it loads the way a viewer does.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "codepage.h"
#include "convert.h"
#include "input.h"
#include "module_path.h"
#include "output.h"
#include "vw3filter.hpp"

namespace vw3conv {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// stderr is shared by the workers: one message at a time, and the progress
// line (on a terminal only) is cleared before a message goes out.
class Reporter {
public:
    explicit Reporter(size_t total) : total_(total), progress_(total > 1 && isatty(STDERR_FILENO) == 1) {}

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
        if (!progress_ || done_ == total_) return;
        std::fprintf(stderr, "vw3conv: %zu/%zu", done_, total_);
        std::fflush(stderr);
        shown_ = true;
    }
    std::mutex mutex_;
    size_t total_;
    size_t done_ = 0;
    bool progress_;
    bool shown_ = false;
};

struct Job {
    std::string input;
    std::string output;  // path; empty for standard output
    std::string clash;   // another input that writes the same output
};

std::string display_name(const std::string &input) { return input == "-" ? "standard input" : input; }

std::string base_name(const std::string &input) {
    if (input == "-") return "stdin";
    std::string name = input;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// letter.vw3 -> letter.txt; a name without extension gets one.
std::string output_name(const std::string &input, Format format) {
    std::string name = base_name(input);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return name + format_extension(format);
}

struct Settings {
    const vw3::Module *module;
    Format format;
    RenderOptions render;
};

// The reader of standard output has gone: stop at once, silently, as a
// program that SIGPIPE kills would.
[[noreturn]] void die_of_broken_pipe() {
    remove_temporary_files_for_exit();
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
}

bool same_file(const Input &input, const std::string &output) {
    struct stat st {};
    return input.named && stat(output.c_str(), &st) == 0 && st.st_dev == input.device && st.st_ino == input.inode;
}

// Convert one input and report its failure: against the output for a
// failed write, else against the input. Without an output path the job
// writes to `stdoutOutput`.
bool run_job(const Settings &s, const Job &job, Reporter &report, FdOutput *stdoutOutput) {
    const std::string in = display_name(job.input);
    const std::string out = job.output.empty() ? "standard output" : job.output;
    if (!job.clash.empty()) {
        report.error(in, "output " + job.output + " would also be written for " + display_name(job.clash));
        return false;
    }
    try {
        const Input input = open_input(job.input);
        if (!job.output.empty() && same_file(input, job.output)) {
            report.error(in, "is also the output " + job.output + "; refusing to overwrite the input");
            return false;
        }
        RenderOptions options = s.render;
        options.title = base_name(job.input);
        if (job.output.empty()) {
            const std::unique_ptr<Renderer> renderer = make_renderer(s.format, *stdoutOutput, options);
            convert(*s.module, *input.source, *renderer);
            stdoutOutput->flush();
        } else {
            OutputFile file(job.output);
            FdOutput fileOutput(file.fd());
            const std::unique_ptr<Renderer> renderer = make_renderer(s.format, fileOutput, options);
            convert(*s.module, *input.source, *renderer);
            fileOutput.flush();
            file.commit();
        }
        return true;
    } catch (const WriteError &e) {
        if (job.output.empty() && e.code() == EPIPE) die_of_broken_pipe();
        report.error(out, e.what());
    } catch (const std::bad_alloc &) {
        report.error(in, "out of memory");
    } catch (const std::exception &e) {
        report.error(in, e.what());
    } catch (...) {
        report.error(in, "unexpected failure");
    }
    return false;
}

void print_info(const vw3::Module &module) {
    const vw3::Identification id = module.identification();
    std::string path = module.path();
    Dl_info dl{};
    if (dladdr(reinterpret_cast<const void *>(module.entry().streamOpen), &dl) != 0 && dl.dli_fname != nullptr) {
        char real[PATH_MAX];
        path = realpath(dl.dli_fname, real) != nullptr ? real : dl.dli_fname;
    }
    std::printf("module: %s\n", path.c_str());
    std::printf("format: %s\n", id.formatName.c_str());
    std::printf("format id: %u\n", static_cast<unsigned>(id.formatId));
    std::printf("format type: %u\n", static_cast<unsigned>(id.formatType));
    std::printf("save block: %u bytes\n", static_cast<unsigned>(id.saveSize));
    std::printf("output table offset: %u\n", static_cast<unsigned>(id.ownPartSize));
    std::printf("built: %s %s\n", id.buildDate.c_str(), id.buildTime.c_str());
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "vw3conv: %s\nTry 'vw3conv --help' for more information.\n", printable(message).c_str());
    return kExitUsage;
}

// Everything that went to stdout must have arrived.
int finish_stdout(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        if (errno == EPIPE) die_of_broken_pipe();
        std::fprintf(stderr, "vw3conv: standard output: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    return status;
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int run(int argc, char **argv) {
    Options o;
    try {
        o = parse_command_line(argc, argv);
    } catch (const UsageError &e) {
        return usage_error(e.message);
    }
    if (o.help) {
        print_help(stdout);
        return finish_stdout(0);
    }
    if (o.version) {
        std::printf("vw3conv %s\n", VW3FILTER_VERSION_STRING);
        return finish_stdout(0);
    }

    CodePage codePage;
    try {
        codePage = make_code_page(o.encoding);
    } catch (const UnknownEncoding &e) {
        return usage_error(e.what());
    }

    const std::string modulePath = o.filter.empty() ? default_module_path() : o.filter;
    std::optional<vw3::Module> module;
    try {
        module = vw3::Module::load(modulePath);
        const vw3::Identification id = module->identification();
        if (id.formatName != "Volkswriter" || id.saveSize != VW3_SAVE_SIZE)
            throw vw3::Error(modulePath + ": not a Volkswriter 3 filter module (it reads \"" + id.formatName + "\")");
    } catch (const vw3::Error &e) {
        // The message names the module's path; without --filter, say where
        // vw3conv looked.
        std::string where;
        if (o.filter.empty()) {
            where = "; vw3conv looked for ";
            for (const std::string &c : module_candidates()) where += c + ", ";
            where += "then " VW3CONV_MODULE_NAME " on the loader's search path; name the library with --filter=PATH";
        }
        std::fprintf(stderr, "vw3conv: %s%s\n", printable(e.what()).c_str(), printable(where).c_str());
        return kExitFailure;
    }
    if (o.info) {
        print_info(*module);
        return finish_stdout(0);
    }

    if (o.inputs.empty()) {
        if (isatty(STDIN_FILENO) == 1) return usage_error("no input: name a FILE, or - for standard input");
        o.inputs.emplace_back("-");
    }
    if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
        return usage_error("standard input (-) can be read only once");

    RenderOptions render;
    render.codePage = &codePage;
    render.wrap = o.wrap;
    render.pageBreak = o.pageBreak;
    render.showMarkup = o.showMarkup;
    {
        // A format left out of this build is refused before any work.
        FdOutput probe(STDOUT_FILENO);
        try {
            (void)make_renderer(o.format, probe, render);
        } catch (const vw3::Error &e) {
            return usage_error(e.what());
        }
    }

    const bool toStdout = o.output.empty() || o.output == "-";
    const bool toDirectory = !toStdout && (o.output.ends_with('/') || is_directory(o.output));
    if (!toStdout && !toDirectory && o.inputs.size() > 1)
        return usage_error("several inputs need an output directory (-o DIR/)");
    if (toDirectory && !is_directory(o.output)) {
        // DIR/ is made, with its parents, as mkdir -p would.
        const int e = make_directories(o.output);
        if (e != 0) {
            std::fprintf(stderr, "vw3conv: %s: %s\n", printable(o.output).c_str(), std::strerror(e));
            return kExitFailure;
        }
    }

    std::vector<Job> jobs;
    std::map<std::string, std::string> writers; // output path -> first input
    for (const std::string &input : o.inputs) {
        Job job{input, {}, {}};
        if (toDirectory) {
            job.output = o.output + (o.output.ends_with('/') ? "" : "/") + output_name(input, o.format);
        } else if (!toStdout) {
            job.output = o.output;
        }
        if (!job.output.empty()) {
            auto [it, fresh] = writers.emplace(job.output, input);
            if (!fresh) job.clash = it->second;
        }
        jobs.push_back(std::move(job));
    }

    const Settings settings{&*module, o.format, render};
    Reporter report(jobs.size());
    std::vector<char> ok(jobs.size(), 0);
    if (toStdout) {
        // In order, one after the other, into the one stream.
        FdOutput out(STDOUT_FILENO);
        for (size_t i = 0; i < jobs.size(); ++i) {
            ok[i] = run_job(settings, jobs[i], report, &out) ? 1 : 0;
            report.done();
            if (out.failed()) break; // nothing more can reach the reader
        }
    } else {
        unsigned workers = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
        workers = static_cast<unsigned>(std::min<size_t>(workers, jobs.size()));
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                ok[i] = run_job(settings, jobs[i], report, nullptr) ? 1 : 0;
                report.done();
            }
        };
        if (workers <= 1) {
            work();
        } else {
            std::vector<std::thread> pool;
            try {
                for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
            } catch (const std::system_error &) {
                // Fewer threads than asked for: the ones running do the rest.
            }
            if (pool.empty()) work();
            for (std::thread &t : pool) t.join();
        }
    }
    report.finish();

    const size_t converted = static_cast<size_t>(std::count(ok.begin(), ok.end(), 1));
    const size_t failed = jobs.size() - converted;
    if (jobs.size() > 1) std::fprintf(stderr, "vw3conv: %zu converted, %zu failed\n", converted, failed);
    return failed == 0 ? 0 : kExitFailure;
}

// SIGINT, SIGTERM and SIGHUP (those not ignored when vw3conv started) go
// to one thread that waits for them: it removes the temporary output files
// and ends the process by the same signal, so the caller sees its status.
void handle_termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&set, sig);
    }
    // Blocked in this thread before any other starts, so in all of them.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    try {
        std::thread([set] {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) return;
            remove_temporary_files_for_exit();
            std::signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            _exit(128 + sig);
        }).detach();
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr); // no thread: the signals act as they would
    }
}

} // namespace
} // namespace vw3conv

int main(int argc, char **argv) {
    // A closed pipe shows as EPIPE: on standard output vw3conv then ends as
    // SIGPIPE would end it; elsewhere it is a write error to report.
    signal(SIGPIPE, SIG_IGN);
    vw3conv::handle_termination_signals();
    const mode_t mask = umask(0);
    umask(mask);
    vw3conv::OutputFile::set_mode(0666u & ~static_cast<unsigned>(mask));
    try {
        return vw3conv::run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("vw3conv: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vw3conv: %s\n", e.what());
    }
    return 1;
}
