// vw3conv: converts Volkswriter 3 documents through the filter module,
// which it loads the way a viewer does.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
#include "cli.h"
#include "common.h"
#include "convert.h"
#include "input.h"
#include "module_path.h"
#include "output.h"
#include "signals.h"
#include "vw3filter.hpp"
#include "vw3render.hpp"

namespace vw3conv {
namespace {

// The path reported is that of the library file mapped into the process. What module.path()
// returns serves only when dladdr finds nothing.
void print_info(const vw3::Module &module) {
    const vw3::Identification id = module.identification();
    std::string path = module.path();
    Dl_info dl{};
    // The address of one of the module's functions is enough for dladdr to name the library that
    // holds it. realpath then resolves links and relative parts; if it fails, the loader's own
    // name is printed.
    if (dladdr(reinterpret_cast<const void *>(module.entry().streamOpen), &dl) != 0 && dl.dli_fname != nullptr) {
        char real[PATH_MAX];
        path = realpath(dl.dli_fname, real) != nullptr ? real : dl.dli_fname;
    }
    std::printf("module file: %s\n", vw3::printable_name(path).c_str());
    std::printf("document format: %s\n", vw3::printable_name(id.formatName).c_str());
    std::printf("format id: %u\n", static_cast<unsigned>(id.formatId));
    std::printf("format type: %u\n", static_cast<unsigned>(id.formatType));
    std::printf("save block size: %u bytes\n", static_cast<unsigned>(id.saveSize));
    std::printf("output table offset: %u bytes into the instance record\n", static_cast<unsigned>(id.ownPartSize));
    std::printf("format build stamp: %s %s (fixed by the format, not the date of this build)\n",
                vw3::printable_name(id.buildDate).c_str(), vw3::printable_name(id.buildTime).c_str());
}

std::string list_or_none(const std::vector<std::string> &items) {
    if (items.empty()) return "none";
    std::string out;
    for (const std::string &i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

// What --info FILE reports of one document.
void print_facts(const std::string &name, const vw3::DocumentFacts &f) {
    // uint64_t is unsigned long on some platforms, so the cast gives %llu the type it needs.
    const auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("file: %s\n", vw3::printable_name(name).c_str());
    std::printf("size: %llu bytes\n", n(f.size));
    std::printf("layout lines: %llu\n", n(f.layoutLines));
    std::printf("margin entries: %u\n", f.marginEntries);
    std::printf("paragraphs: %llu\n", n(f.paragraphs));
    std::printf("page breaks: %llu\n", n(f.pageBreaks));
    std::printf("header lines: %llu\n", n(f.headerLines));
    std::printf("footer lines: %llu\n", n(f.footerLines));
    std::vector<std::string> styles;
    for (const vw3::StyleInfo &s : vw3::kStyles)
        if (f.styles.has(s.style)) styles.emplace_back(s.name);
    std::printf("attributes: %s\n", list_or_none(styles).c_str());
    // The variant number indexes this table directly, so f.variants must have no more entries than
    // there are here. Entry 0 only fills its place, as the loop below starts at 1.
    static const char *const kVariants[] = {"", "1 (normal)", "2 (condensed)", "3 (wide)", "4 (alternate font)"};
    std::vector<std::string> variants;
    for (size_t v = 1; v < f.variants.size(); ++v)
        if (f.variants[v]) variants.emplace_back(kVariants[v]);
    std::printf("variants: %s\n", list_or_none(variants).c_str());
    std::vector<std::string> ignored;
    for (const auto &[byte, count] : f.ignoredBytes) {
        char item[64];
        const std::string_view what = vw3::ignored_byte_name(byte);
        // For byte 0x08 with a count of 3, a known name gives "3 NAME (0x08)" and an empty one
        // gives "3 0x08". snprintf cuts a longer item to 63 characters.
        std::snprintf(item, sizeof item, "%llu %s%s0x%02X%s", n(count), std::string(what).c_str(),
                      what.empty() ? "" : " (", byte, what.empty() ? "" : ")");
        ignored.emplace_back(item);
    }
    if (f.afterEndMark != 0) ignored.emplace_back(std::to_string(f.afterEndMark) + " after the end mark");
    std::printf("bytes without effect: %s\n", list_or_none(ignored).c_str());
}

// --info FILE...: each document's facts, a blank line between two.
int report_documents(const vw3::Module &module, const std::vector<std::string> &inputs) {
    int status = 0;
    bool first = true;
    for (const std::string &path : inputs) {
        const std::string name = display_name(path);
        // Each document has its own handlers, so one that fails sets the exit status and the next
        // ones are still reported.
        try {
            const Input input = open_input(path);
            // The facts are complete before anything is printed. A document that fails here
            // therefore leaves neither half a report nor a stray blank line on standard output.
            const vw3::DocumentFacts facts = vw3::document_facts(module, *input.source);
            if (!first) std::putchar('\n');
            first = false;
            print_facts(name, facts);
        } catch (const std::bad_alloc &) {
            std::fprintf(stderr, "vw3conv: %s: out of memory\n", vw3::printable_name(name).c_str());
            status = kExitFailure;
        } catch (const std::exception &e) {
            // Flushing first keeps the error message behind the reports already printed when both
            // streams go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "vw3conv: %s: %s\n", vw3::printable_name(name).c_str(), vw3::printable_name(e.what()).c_str());
            status = kExitFailure;
        }
    }
    return status;
}

// -t a,b (or -t given again): each format once, in order, with the
// format options it takes; an option none of them takes is refused as
// the first would refuse it.
Formats chosen_formats(const vw3::Registry &registry, const Options &o, const std::string &outputFile) {
    std::vector<std::string> names;
    // The comparison is <= so that an empty string still yields one empty name, and so does a
    // trailing comma. "a,b" has size 3: start goes 0, 2, 4, and the loop ends after two names.
    for (size_t start = 0; start <= o.format.size();) {
        size_t end = o.format.find(',', start);
        if (end == std::string::npos) end = o.format.size();
        names.push_back(o.format.substr(start, end - start));
        start = end + 1;
    }
    // A single empty name is allowed, since choose_format then goes by the output file. Among
    // several names it can only come from a stray comma, as in "a,,b".
    if (names.size() > 1 && std::any_of(names.begin(), names.end(), [](const std::string &n) { return n.empty(); }))
        throw UsageError{"-t needs format names, separated by commas"};
    Formats formats;
    for (const std::string &name : names) {
        // Repeats are found by the address of the registry entry, not by the spelling of the name.
        // The pointers kept in the result need the registry to outlive it.
        const vw3::FormatInfo *f = &choose_format(registry, name, outputFile);
        if (std::none_of(formats.begin(), formats.end(), [&](const auto &g) { return g.first == f; }))
            formats.emplace_back(f, vw3::RenderOptions{});
    }
    // A single format gets all the options unfiltered, so format_options itself refuses those it
    // does not take.
    if (formats.size() == 1) {
        formats.front().second = format_options(*formats.front().first, o.formatOptions);
        return formats;
    }
    for (auto &[format, options] : formats) {
        std::vector<std::pair<std::string, std::string>> taken;
        for (const auto &given : o.formatOptions)
            if (std::any_of(format->options.begin(), format->options.end(),
                            [&](const vw3::OptionInfo &oi) { return oi.name == given.first; }))
                taken.push_back(given);
        options = format_options(*format, taken);
    }
    // The filter above silently drops an option that a format does not list. This pass catches one
    // that was dropped for all of them.
    for (const auto &given : o.formatOptions)
        if (std::none_of(formats.begin(), formats.end(), [&](const auto &f) {
                return std::any_of(f.first->options.begin(), f.first->options.end(),
                                   [&](const vw3::OptionInfo &oi) { return oi.name == given.first; });
            }))
            format_options(*formats.front().first, {given}); // throws its refusal
    return formats;
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "vw3conv: %s\nTry 'vw3conv --help' for more information.\n", vw3::printable_name(message).c_str());
    return kExitUsage;
}

// Everything that went to stdout must have arrived.
int finish_stdout(int status) {
    // Output may still sit in the buffer, so a full disk can first show at this flush; ferror
    // remembers a write that failed earlier. Either one turns a success into a failure status.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        if (errno == EPIPE) die_of_broken_pipe();
        std::fprintf(stderr, "vw3conv: standard output: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    return status;
}

// Goes from the cheapest answers to the dearest: help, version and format list first, then refused
// combinations and the choice of formats, and only then the module and the documents. The paths
// that print their answer here return through finish_stdout, so lost output changes the exit
// status.
int run(int argc, char **argv) {
    const vw3::Registry &registry = vw3::Registry::builtin();
    Options o;
    try {
        o = parse_command_line(argc, argv, registry);
    } catch (const UsageError &e) {
        return usage_error(e.message);
    }
    if (o.help) {
        print_help(stdout, registry);
        return finish_stdout(0);
    }
    if (o.version) {
        std::printf("vw3conv %s\n", VW3FILTER_VERSION_STRING);
        return finish_stdout(0);
    }
    if (o.listFormats) {
        for (const vw3::FormatInfo &f : registry.formats()) std::printf("%s\n", std::string(f.name).c_str());
        return finish_stdout(0);
    }

    if (o.info) {
        // --info reads documents one by one to standard output: the batch
        // options would be ignored, so they are refused.
        const std::pair<bool, const char *> batchOnly[] = {
            {o.identify, "--identify"}, {o.recursive, "-r"}, {!o.report.empty(), "--report"},
            {o.followLinks, "-L"},      {o.update, "--update"}, {o.force, "--force"}, {o.json, "--json"},
            {o.dryRun, "--dry-run"},    {!o.filesFrom.empty(), "--files-from"}, {!o.filters.empty(), "--include/--exclude"},
            {o.appendReport, "--append-report"}, {o.keepExtension, "--keep-extension"}, {o.certainOnly, "--confidence"}};
        for (const auto &[given, name] : batchOnly)
            if (given) return usage_error(std::string("--info cannot be combined with ") + name);
    }
    if (o.identify) {
        if (o.inputs.empty()) return usage_error("--identify needs a FILE");
        return finish_stdout(run_identify(o));
    }

    const bool toStdout = o.output.empty() || o.output == "-";
    // A trailing slash asks for a directory even where none exists yet; without one, the path must
    // already be a directory.
    const bool toDirectory = !toStdout && (o.output.ends_with('/') || is_directory(o.output));
    Formats formats;
    if (!o.info) {
        try {
            // Standard output and a directory have no extension to choose by, so an empty name is
            // passed, and without -t the choice falls to text.
            formats = chosen_formats(registry, o, toStdout || toDirectory ? std::string() : o.output);
            if (formats.size() > 1 && !toDirectory)
                return usage_error("several formats need an output directory (-o DIR/)");
            const vw3::FormatInfo &first = *formats.front().first;
            // Checking the first format is enough: several formats need a directory, so only a
            // single one can reach standard output.
            check_terminal(first, toStdout && first.binary && isatty(STDOUT_FILENO) == 1);
        } catch (const UsageError &e) {
            return usage_error(e.message);
        }
    } else if (!o.format.empty() || !o.formatOptions.empty() || !o.output.empty()) {
        return usage_error("--info takes no output, format or format option");
    }

    const std::string modulePath = o.filter.empty() ? default_module_path() : o.filter;
    // Declared outside the try block because the module is used long after it, and optional
    // because loading may throw.
    std::optional<vw3::Module> module;
    try {
        module = vw3::Module::load(modulePath);
        // A library that loads may still be a filter for another format. Its format name and save
        // block size are compared before it is given any document.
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
        std::fprintf(stderr, "vw3conv: %s%s\n", vw3::printable_name(e.what()).c_str(), vw3::printable_name(where).c_str());
        return kExitFailure;
    }
    if (o.info) {
        if (o.inputs.empty()) {
            print_info(*module);
            return finish_stdout(0);
        }
        // Standard input is used up by its first reading, so a second "-" would have nothing left
        // to convert or report.
        if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
            return usage_error("standard input (-) can be read only once");
        return finish_stdout(report_documents(*module, o.inputs));
    }

    if (o.inputs.empty()) {
        // With a terminal on standard input, going on would leave the program waiting for typed
        // text.
        if (isatty(STDIN_FILENO) == 1) return usage_error("no input: name a FILE, or - for standard input");
        o.inputs.emplace_back("-");
    }
    if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
        return usage_error("standard input (-) can be read only once");

    const bool titled = std::any_of(o.formatOptions.begin(), o.formatOptions.end(),
                                    [](const auto &option) { return option.first == "title"; });
    // The signal thread has work only where there may be a temporary to
    // remove or closing words to say; one conversion to standard output
    // ends by a signal as any program does.
    if (!toStdout || is_batch(o)) handle_termination_signals();
    return run_conversions(o, *module, formats, titled);
}

} // namespace
} // namespace vw3conv

int main(int argc, char **argv) {
    // A closed pipe shows as EPIPE: on standard output vw3conv then ends as
    // SIGPIPE would end it; elsewhere it is a write error to report.
    signal(SIGPIPE, SIG_IGN);
    // umask can be read only by setting it, so it is set to 0 and put back at once. The mask
    // belongs to the whole process, which is why this comes before run can start a thread.
    const mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022 this gives 0644, the mode an ordinary newly created file would get.
    vw3conv::OutputFile::set_mode(0666u & ~static_cast<unsigned>(mask));
    try {
        // Exceptions that nothing inside run has handled end here with status 1, the value of
        // kExitFailure. The handler for bad_alloc must stand first, as std::exception would catch
        // it too.
        return vw3conv::run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("vw3conv: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vw3conv: %s\n", e.what());
    }
    return 1;
}
