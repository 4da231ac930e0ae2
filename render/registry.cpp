// The registry of formats, and render(): a source, a format, an output.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "generators/generators.h"
#include "module_path.hpp"
#include "option_check.hpp"
#include "prescan.hpp"
#include "vw3render.hpp"

namespace vw3 {
namespace {

std::string known_names(std::span<const FormatInfo> formats) {
    std::string names;
    for (const FormatInfo &f : formats) {
        if (!names.empty()) names += ", ";
        names += f.name;
    }
    return names;
}

// This library's directory, where its plugins are.
std::string own_directory() {
    Dl_info info{};
    // dladdr finds the loaded object that holds this very function, so the result is the library's
    // own place, whatever program loaded it.
    if (dladdr(reinterpret_cast<const void *>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string_view path = info.dli_fname;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
    // Resolved, for messages: found through $ORIGIN, the name reads bin/../lib.
    char *real = realpath(dir.c_str(), nullptr);
    // realpath allocates the result, hence the free below. When it fails, the directory is used as
    // the loader gave it.
    if (real == nullptr) return dir;
    std::string resolved(real);
    std::free(real);
    return resolved;
}

std::string plugin_path(std::string_view plugin) {
    // A plugin named "x" in a library directory /opt/lib gives /opt/lib/libvw3render-x.so.
    return own_directory() + "/libvw3render-" + std::string(plugin) + ".so";
}

// The plugins opened so far, by name, each kept to the process's end: the
// generators they made may outlive any one caller.
const generators::PluginTable &open_plugin(const generators::PluginFormat &f) {
    static std::mutex lock;
    static std::map<std::string, const generators::PluginTable *, std::less<>> opened;
    // Held through the load as well as the lookup, so two threads asking for the same plugin
    // cannot both open it and race on the map.
    const std::lock_guard<std::mutex> guard(lock);
    if (const auto it = opened.find(f.plugin); it != opened.end()) return *it->second;
    const std::string path = plugin_path(f.plugin);
    const std::string what = "format " + std::string(f.format) + " needs the plugin " + path;
    // RTLD_NOW binds every function at load, so a missing symbol fails here with a message and not
    // in the middle of a document. RTLD_LOCAL keeps one plugin's symbols from resolving another's.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        // Only a view of the loader's own buffer; it is copied into the exception before any other
        // dl call can replace it.
        std::string_view why = error != nullptr ? error : "unknown error";
        if (why.starts_with(path + ": ")) why.remove_prefix(path.size() + 2); // the loader names it too
        throw Error(what + ", which cannot be loaded: " + std::string(why));
    }
    const auto *table = static_cast<const generators::PluginTable *>(dlsym(handle, generators::kPluginSymbol));
    if (table == nullptr) {
        dlclose(handle);
        throw Error(what + ", which is no plugin of this library");
    }
    if (table->version != VW3_GENERATOR_VERSION) {
        // Copied before dlclose: the text lies in the plugin's memory, which may be unmapped by
        // the close.
        const std::string version(table->version);
        dlclose(handle);
        throw Error(what + " of version " VW3_GENERATOR_VERSION ", not " + version);
    }
    // Reached only when every check has passed. A plugin that failed is not recorded, so the next
    // request tries the file again.
    opened.emplace(std::string(f.plugin), table);
    return *table;
}

} // namespace

namespace generators {

// Loads the plugin on first need and then searches its table for the format. One plugin may serve
// several formats, so a plugin that loads well can still lack this one; an entry with a null
// factory counts as lacking.
GeneratorFactory plugin_factory(const PluginFormat &f) {
    for (const PluginFactory &p : open_plugin(f).formats)
        if (p.format == f.format && p.make != nullptr) return p.make;
    throw Error("format " + std::string(f.format) + " is missing from its plugin " + plugin_path(f.plugin));
}

} // namespace generators

Registry &Registry::builtin() {
    // Built on first use, under the language's guarantee that one thread initializes a local
    // static. The built-in formats pass through add(), so they meet the same checks as later ones.
    static Registry r = [] {
        Registry reg;
        reg.formats_.reserve(generators::builtin_formats().size());
        for (const FormatInfo &f : generators::builtin_formats()) reg.add(f);
        return reg;
    }();
    return r;
}

std::span<const FormatInfo> Registry::formats() const { return formats_; }

// Compares names and aliases without regard to case; the first match wins. The result points into
// formats_, so a later add() may leave it dangling.
const FormatInfo *Registry::find(std::string_view name) const {
    for (const FormatInfo &f : formats_) {
        if (equal_ignoring_case(f.name, name)) return &f;
        for (std::string_view a : f.aliases)
            if (equal_ignoring_case(a, name)) return &f;
    }
    return nullptr;
}

const FormatInfo *Registry::find_by_extension(std::string_view extension) const {
    // Takes "ext" and ".ext" alike: one leading dot goes here, and substr(1) below drops the one
    // the stored extension begins with.
    if (extension.starts_with('.')) extension.remove_prefix(1);
    if (extension.empty()) return nullptr;
    for (const FormatInfo &f : formats_)
        if (equal_ignoring_case(f.extension.substr(1), extension)) return &f;
    return nullptr;
}

const FormatInfo &Registry::get(std::string_view name) const {
    if (const FormatInfo *f = find(name)) return *f;
    throw UnknownFormat("unknown format '" + std::string(name) + "' (known: " + known_names(formats_) + ")");
}

void Registry::add(const FormatInfo &format) {
    if (format.make == nullptr || format.name.empty()) throw Error("a format needs a name and a factory");
    // Names and aliases share one set, since find() looks through both. All checks come before the
    // push_back, so a refused format leaves the registry as it was.
    if (find(format.name) != nullptr) throw Error("format '" + std::string(format.name) + "' exists already");
    for (std::string_view a : format.aliases)
        if (find(a) != nullptr) throw Error("format name '" + std::string(a) + "' exists already");
    // A null setter is refused at registration, which lets set_option() call apply without testing
    // it.
    for (const OptionInfo &o : format.options)
        if (o.apply == nullptr)
            throw Error("option '" + std::string(o.name) + "' of format " + std::string(format.name) +
                        " has no setter");
    formats_.push_back(format);
}

void Registry::set_option(const FormatInfo &format, RenderOptions &options, std::string_view name,
                          std::string_view value) {
    const OptionInfo *option = nullptr;
    std::string names;
    for (const OptionInfo &o : format.options) {
        // No early exit on a match: the loop also gathers every option name for the error message
        // below.
        if (equal_ignoring_case(o.name, name)) option = &o;
        if (!names.empty()) names += ", ";
        names += o.name;
    }
    if (option == nullptr)
        throw UnknownOption("format " + std::string(format.name) + " has no option '" + std::string(name) +
                            "' (known: " + names + ")");
    // An empty list of values means free text, which is checked for what files can carry and then
    // handed to the setter as given.
    if (option->values.empty()) {
        check_option_value(option->name, value);
        option->apply(options, value);
        return;
    }
    const auto it = std::find_if(option->values.begin(), option->values.end(),
                                 [&](std::string_view v) { return equal_ignoring_case(v, value); });
    if (it == option->values.end()) {
        std::string values;
        for (std::string_view v : option->values)
            if (!v.empty()) values += (values.empty() ? "" : ", ") + std::string(v);
        throw UnknownOption("invalid value '" + std::string(value) + "' for " + std::string(option->name) + " (" +
                            values + ")");
    }
    // Passes the listed spelling, not the caller's: with "left" in the list, "LEFT" reaches the
    // setter as "left", so setters need not fold case.
    option->apply(options, *it);
}

void detail::prescan(const Module &module, Source &source, Generator &generator, const ReaderOptions &options,
                     std::string_view trailing) {
    DocumentHandler *scan = generator.prescan();
    if (!scan) return;
    {
        // Declared before the reader because the handler the reader holds may live in this slot;
        // it must be destroyed after it.
        std::optional<TrailingSection> slot;
        Reader reader(module, source, with_trailing(*scan, trailing, slot), options);
        reader.set_whole_document(true);
        reader.read_all();
    }
    VwBlockFile *block = source.block();
    // The scan has read the source to its end, so without the rewind the writing pass would not
    // begin at the document's start.
    if (block->seek(block, 0, 0) != 0) throw Error("cannot seek to the start of the document");
}

void render(const Module &module, Source &source, const FormatInfo &format, const RenderOptions &options,
            Output &out) {
    const std::unique_ptr<Generator> g = format.make(out, options);
    // A generator with a call sink takes the module's calls directly. It bypasses the Reader, and
    // with it the prescan, the trailing bytes and the reader options set below.
    if (Sink *calls = g->call_sink()) {
        // One chunk for the whole document: nothing resumes.
        Document doc(module, source, *calls, Chunking::Whole);
        doc.convert_all();
    } else {
        ReaderOptions ro;
        ro.codePage = options.codePage;
        ro.showMarkup = options.showMarkup;
        // Fetched once and kept in a local that outlives both passes: TrailingSection holds only a
        // view of it, and the prescan must see the same bytes as the writing pass.
        const std::string trailing = detail::trailing_text(source, options);
        detail::prescan(module, source, *g, ro, trailing);
        std::optional<detail::TrailingSection> slot;
        Reader reader(module, source, detail::with_trailing(*g, trailing, slot), ro);
        reader.set_whole_document(true);
        reader.read_all();
    }
    // Runs after either branch, but not when reading throws; the output then holds whatever was
    // written up to that point.
    g->finish();
}

std::string render_to_string(const Module &module, Source &source, const FormatInfo &format,
                             const RenderOptions &options) {
    StringOutput out;
    render(module, source, format, options, out);
    // The move is needed: a member of a local is not moved implicitly on return, so the whole text
    // would be copied.
    return std::move(out.text);
}

void render(const Module &module, Source &source, std::string_view format, const RenderOptions &options,
            Output &out) {
    render(module, source, Registry::builtin().get(format), options, out);
}
std::string render_to_string(const Module &module, Source &source, std::string_view format,
                             const RenderOptions &options) {
    return render_to_string(module, source, Registry::builtin().get(format), options);
}

namespace {
const Module &installed_module() {
    // Loaded on the first render without a module of the caller's own, then shared by all later
    // ones until the process ends.
    static const Module m = Module::load(detail::default_module_path());
    return m;
}
} // namespace

void render(Source &source, std::string_view format, const RenderOptions &options, Output &out) {
    render(installed_module(), source, format, options, out);
}
std::string render_to_string(Source &source, std::string_view format, const RenderOptions &options) {
    return render_to_string(installed_module(), source, format, options);
}

} // namespace vw3
