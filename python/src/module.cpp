// module.cpp - the _core extension, the vw3filter Python package's native
// part over vw3render.hpp: the filter module it loads at import, the
// package's error classes, and the parts' names in the module.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include "binding.hpp"

namespace vw3py {
namespace {

// The directory of this extension file.
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::optional<vw3::Module> &loaded_module() {
    static std::optional<vw3::Module> module;
    return module;
}
std::string g_module_file; // the file the loader took

// The file a loaded library came from, asked of the loader.
std::string loaded_file(const std::string &name) {
    void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return name;
    link_map *map = nullptr;
    std::string file = name;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) file = map->l_name;
    dlclose(handle);
    return file;
}

// Where the module is looked for, in order: beside the extension (a pip
// install bundles it there); for the extension in its build tree, the
// module built with it; installed, the prefix's library directory. Last the
// bare name, which the dynamic loader looks up on its search path.
std::string module_file() {
    const std::string dir = own_directory();
    std::vector<std::string> candidates{dir + "/" VW3PY_MODULE_NAME};
    if (dir == VW3PY_BUILD_DIR) candidates.emplace_back(VW3PY_BUILD_MODULE);
    else candidates.push_back(dir + "/" VW3PY_TO_LIBDIR "/" VW3PY_MODULE_NAME);
    for (const std::string &path : candidates)
        if (access(path.c_str(), F_OK) == 0) return path;
    return VW3PY_MODULE_NAME;
}

void load_module() {
    const std::string path = module_file();
    loaded_module() = vw3::Module::load(path);
    g_module_file = loaded_file(path);
}

} // namespace

const vw3::Module &filter_module() { return *loaded_module(); }

ErrorClasses *g_errors = nullptr;

[[noreturn]] void raise(const py::object &cls, const std::string &message, const py::object &filename,
                        const py::object &cause) {
    // A message may quote a file name's bytes.
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<py::ssize_t>(message.size()), "backslashreplace"));
    if (!text) throw py::error_already_set();
    py::object exc = cls(text, filename);
    if (!cause.is_none()) exc.attr("__cause__") = cause;
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

} // namespace vw3py

using namespace vw3py;

PYBIND11_MODULE(_core, m) {
    m.doc() = "Native part of the vw3filter package; use the vw3filter module instead.";
    try {
        load_module();
    } catch (const vw3::Error &e) {
        throw py::import_error(e.what());
    }
    m.attr("version") = VW3FILTER_VERSION_STRING;
    m.attr("module_path") = g_module_file;

    m.def("_register", [](py::object error, py::object read, py::object option, py::object notDocument,
                          py::object events) {
        g_errors = new ErrorClasses{std::move(error), std::move(read), std::move(option), std::move(notDocument)};
        set_event_classes(events);
    });
    bind_conversion(m);
    bind_sources(m);
    bind_options(m);
    bind_document(m);
}
