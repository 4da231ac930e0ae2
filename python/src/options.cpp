// options.cpp - format options from Python values, code pages, and the
// registry's formats as Python sees them.
#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "binding.hpp"

namespace vw3py {

std::optional<std::string> escaped_bytes(const py::handle &text) {
    const py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
    if (!bytes) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

namespace {

bool falsy_value(std::string_view v) { return v == "none" || v == "no" || v == "off" || v == "false" || v == "0"; }

// The text the registry takes for a Python value: str as it is, int in
// decimal, a bool as the one of two allowed values that means no (False)
// or the other (True); "true"/"false" when the option lists no values.
std::string option_text(const vw3::FormatInfo &format, const std::string &name, const py::handle &value) {
    if (py::isinstance<py::bool_>(value)) {
        const bool on = value.cast<bool>();
        for (const vw3::OptionInfo &o : format.options) {
            if (o.name != name) continue;
            if (o.values.size() == 2) {
                const bool firstFalsy = falsy_value(o.values[0]);
                if (firstFalsy != falsy_value(o.values[1])) return std::string(o.values[on == firstFalsy ? 1 : 0]);
            }
        }
        return on ? "true" : "false";
    }
    if (py::isinstance<py::int_>(value)) return py::str(value);
    if (py::isinstance<py::str>(value)) {
        // A file name's bytes come back as os.listdir decoded them.
        std::optional<std::string> text = escaped_bytes(value);
        if (!text)
            throw vw3::UnknownOption("invalid value for " + name +
                                     ": a lone surrogate, which no UTF-8 text can hold");
        return *text;
    }
    throw py::type_error("option " + name + " takes a str, an int or a bool, not " +
                         std::string(py::str(value.get_type().attr("__name__"))));
}

py::list formats() {
    py::list out;
    for (const vw3::FormatInfo &f : vw3::Registry::builtin().formats()) {
        py::list aliases, options;
        for (std::string_view a : f.aliases) aliases.append(py::str(std::string(a)));
        for (const vw3::OptionInfo &o : f.options) {
            py::list values;
            for (std::string_view v : o.values) values.append(py::str(std::string(v)));
            std::string name(o.name);
            std::replace(name.begin(), name.end(), '-', '_');
            options.append(py::make_tuple(name, std::string(o.help), py::tuple(values)));
        }
        out.append(py::make_tuple(std::string(f.name), std::string(f.extension), std::string(f.description),
                                  f.binary, py::tuple(aliases), py::tuple(options)));
    }
    return out;
}

} // namespace

// Code pages by name: iconv builds each table once per process.
vw3::CodePage code_page(const std::string &encoding) {
    static std::mutex lock;
    static std::map<std::string, vw3::CodePage> cache;
    std::lock_guard guard(lock);
    auto it = cache.find(encoding);
    if (it == cache.end()) it = cache.emplace(encoding, vw3::CodePage::from_name(encoding)).first;
    return it->second;
}

vw3::RenderOptions render_options(const vw3::FormatInfo &format, const std::string &encoding, const py::dict &options) {
    vw3::RenderOptions result;
    result.codePage = code_page(encoding);
    for (const auto &[key, value] : options) {
        const std::string keyword = escaped_bytes(key).value_or("?");
        std::string name = keyword;
        std::replace(name.begin(), name.end(), '_', '-');
        // Unknown names listed as the keywords Python takes.
        if (std::none_of(format.options.begin(), format.options.end(),
                         [&](const vw3::OptionInfo &o) { return o.name == name; })) {
            std::string known;
            for (const vw3::OptionInfo &o : format.options) {
                std::string k(o.name);
                std::replace(k.begin(), k.end(), '-', '_');
                known += (known.empty() ? "" : ", ") + k;
            }
            throw vw3::UnknownOption("format " + std::string(format.name) + " has no option '" +
                                     vw3::printable_name(keyword) + "' (known: " + known + ")");
        }
        vw3::Registry::set_option(format, result, name, option_text(format, name, value));
    }
    return result;
}

const vw3::FormatInfo &format_named(const std::string &to, const py::object &filename) {
    return translated(filename, [&]() -> const vw3::FormatInfo & { return vw3::Registry::builtin().get(to); });
}

void bind_options(py::module_ &m) { m.def("formats", &formats); }

} // namespace vw3py
