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
#include "batch.h"
#include "module_path.h"
#include "output.h"
#include "vw3filter.hpp"

namespace vw3conv {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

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

    if (o.identify) {
        if (o.inputs.empty()) return usage_error("--identify needs a FILE");
        return finish_stdout(run_identify(o));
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

    return run_conversions(o, *module, render);
}

// SIGINT, SIGTERM and SIGHUP (those not ignored when vw3conv started) go
// to one thread that waits for them. The first one during a batch asks it
// to stop after the running conversions (the batch then writes its
// summary and ends by that signal); otherwise, or at a second signal, the
// thread removes the temporary output files and ends the process by the
// same signal, so the caller sees its status.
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
            for (;;) {
                if (sigwait(&set, &sig) != 0) return;
                int none = 0;
                if (!batchRunning || !stopSignal.compare_exchange_strong(none, sig)) break;
                // Running conversions get two seconds to finish; then they
                // are removed.
                for (int i = 0; i < 200 && batchRunning; ++i) usleep(10000);
                if (!batchRunning) continue; // the batch ends by the signal itself
                finish_interrupted_batch();
                break;
            }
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
