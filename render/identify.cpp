#include "vw3identify.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vw3filter.h"

namespace vw3 {
namespace {

constexpr unsigned char kLayoutMarker = VW3_LAYOUT_MARKER;

bool is_format_control(unsigned char b) {
    switch (b) {
    case 0x03: case 0x04: case 0x05: case 0x06:  // variants
    case 0x07:                                   // centre
    case 0x12: case 0x18: case 0x19:             // attributes 2, 11, 10
    case 0x1C: case 0x1D: case 0x1F:             // attributes 12, 8, 4
    case 0x14:                                   // paragraph end
    case 0x16:                                   // special character
        return true;
    default: return false;
    }
}

bool starts_with(std::span<const unsigned char> line, std::string_view word) {
    return line.size() >= word.size() && std::equal(word.begin(), word.end(), line.begin(),
                                                    [](char w, unsigned char b) { return w == static_cast<char>(b); });
}

bool starts_with_nocase(std::span<const unsigned char> line, std::string_view word) {
    if (line.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        unsigned char b = line[i];
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
        if (b != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
}

// A layout line: the marker byte at the start of the line and at least one
// of the margin marks (backslash, slash) on it, the rest ruler characters.
bool is_layout_line(std::span<const unsigned char> line) {
    if (line.empty() || line[0] != kLayoutMarker) return false;
    bool mark = false;
    for (size_t i = 1; i < line.size(); ++i) {
        const unsigned char b = line[i];
        if (b == '\\' || b == '/') mark = true;
        else if (b < 0x20 && b != 0x0D && b != 0x14) return false;
    }
    return mark;
}

// "..LAYOUT" or "..TWFMT " and a number, after the line's leading spaces.
bool is_keyword_line(std::span<const unsigned char> line) {
    if (!starts_with(line, "..LAYOUT") && !starts_with(line, "..TWFMT ")) return false;
    const auto number = line.subspan(8, std::min<size_t>(3, line.size() - 8));
    return std::any_of(number.begin(), number.end(), [](unsigned char b) { return b >= '0' && b <= '9'; });
}

// A dot line with a page break, header or footer command.
bool is_dot_command(std::span<const unsigned char> line) {
    if (!starts_with(line, "..")) return false;
    const auto word = line.subspan(2);
    return starts_with_nocase(word, "PAGE") || starts_with_nocase(word, "HEAD") ||
           starts_with_nocase(word, "FOOT");
}

// Multi-byte UTF-8 sequences that are well formed, and bytes above 0x7F
// that belong to none: text that is UTF-8 is no code page 437 document.
struct Utf8Count {
    size_t valid = 0;
    size_t invalid = 0;
};

Utf8Count count_utf8(std::span<const unsigned char> text) {
    Utf8Count c;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = text[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b >= 0xE0 && b <= 0xEF) len = 3;
        else if (b >= 0xF0 && b <= 0xF4) len = 4;
        if (len == 0) {
            ++c.invalid;
            ++i;
            continue;
        }
        if (i + len > text.size()) break; // cut off by the end of the head
        bool ok = true;
        for (size_t k = 1; k < len; ++k) ok = ok && (text[i + k] & 0xC0) == 0x80;
        if (ok) {
            ++c.valid;
            i += len;
        } else {
            ++c.invalid;
            ++i;
        }
    }
    return c;
}

} // namespace

const char *file_type_name(unsigned mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISFIFO(mode)) return "fifo (named pipe)";
    if (S_ISCHR(mode)) return "character special";
    if (S_ISBLK(mode)) return "block special";
    if (S_ISSOCK(mode)) return "socket";
    return "special file";
}

namespace {

bool is_plain_mime(std::string_view mime) {
    return mime == "text/plain" || mime == "application/octet-stream";
}

} // namespace

std::string Identity::short_type() const {
    const size_t comma = type.find(',');
    return comma == std::string::npos ? type : type.substr(0, comma);
}

std::optional<Confidence> examine(std::span<const unsigned char> head) {
    head = head.first(std::min(head.size(), kIdentifyHead));
    if (head.empty()) return std::nullopt;
    // The text ends at the end mark; the format ignores whatever follows.
    static constexpr unsigned char kEnd[] = {0x1A, 0x1A, 'L'};
    const auto endMark = std::search(head.begin(), head.end(), std::begin(kEnd), std::end(kEnd));
    const auto text = head.first(static_cast<size_t>(endMark - head.begin()));

    size_t controls = 0, stray = 0;
    for (const unsigned char b : text) {
        if (b >= 0x20) continue;
        if (is_format_control(b)) ++controls;
        else if (b != 0x0A && b != 0x0D && b != 0x09 && b != 0x0C && b != 0x1A) ++stray;
    }
    // Programs, pictures and compressed data are full of control bytes;
    // a document has a stray one at most every 256 bytes, and its own
    // control bytes stand between far more text.
    if (stray * 256 > text.size() || controls * 8 > text.size())
        return std::nullopt;

    size_t crlf = 0, lf = 0, layout = 0, keyword = 0, dot = 0, longest = 0;
    size_t start = 0;
    while (start < text.size()) {
        const auto rest = text.subspan(start);
        const auto nl = std::find(rest.begin(), rest.end(), 0x0A);
        const size_t raw = static_cast<size_t>(nl - rest.begin());
        std::span<const unsigned char> line = rest.first(raw);
        const bool ended = nl != rest.end();
        if (ended && !line.empty() && line.back() == 0x0D) {
            ++crlf;
            line = line.first(line.size() - 1);
        } else if (ended) {
            ++lf;
        }
        longest = std::max(longest, line.size());
        if (is_layout_line(line)) {
            ++layout;
        } else {
            size_t s = 0;
            while (s < line.size() && line[s] == ' ') ++s;
            const auto body = line.subspan(s);
            if (is_keyword_line(body)) ++keyword;
            else if (is_dot_command(body)) ++dot;
        }
        start += raw + (ended ? 1 : 0);
    }
    // Lines of a word processor are screen lines, not kilobytes long.
    if (longest > 1024) return std::nullopt;
    if (layout + keyword + dot > 0 || controls >= 2) return Confidence::Certain;
    // Without formatting: plain text in code page 437 with CR LF lines.
    const Utf8Count utf8 = count_utf8(text);
    if (utf8.valid > 0 && utf8.invalid == 0) return std::nullopt;
    if (crlf > 0 && lf * 10 <= crlf) return Confidence::Likely;
    return std::nullopt;
}

namespace {

// libmagic, opened the first time a file needs it, so that a program that
// only converts documents never maps it (nor what it pulls in).
struct Magic {
    decltype(&::magic_open) open = nullptr;
    decltype(&::magic_load) load = nullptr;
    decltype(&::magic_error) error = nullptr;
    decltype(&::magic_close) close = nullptr;
    decltype(&::magic_setflags) setflags = nullptr;
    decltype(&::magic_descriptor) descriptor = nullptr;
    decltype(&::magic_buffer) buffer = nullptr;
    decltype(&::magic_errno) errnum = nullptr;
};

template <typename Fn> void bind(void *handle, Fn &fn, const char *name, std::string &missing) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (fn == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

const Magic &magic_library() {
    static std::string failure;
    static const Magic library = [] {
        Magic m;
        void *handle = dlopen(VW3_MAGIC_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            failure = std::string("libmagic: cannot load " VW3_MAGIC_SONAME ": ") + (why != nullptr ? why : "");
            return m;
        }
        std::string missing;
        bind(handle, m.open, "magic_open", missing);
        bind(handle, m.load, "magic_load", missing);
        bind(handle, m.error, "magic_error", missing);
        bind(handle, m.close, "magic_close", missing);
        bind(handle, m.setflags, "magic_setflags", missing);
        bind(handle, m.descriptor, "magic_descriptor", missing);
        bind(handle, m.buffer, "magic_buffer", missing);
        bind(handle, m.errnum, "magic_errno", missing);
        if (!missing.empty()) failure = "libmagic: " VW3_MAGIC_SONAME " lacks " + missing;
        return m;
    }();
    if (!failure.empty()) throw std::runtime_error(failure);
    return library;
}

} // namespace

Identifier::Identifier() = default;

// Loaded when a file first needs it: documents the format's test is sure
// of never do.
::magic_set *Identifier::magic() {
    if (magic_ != nullptr) return magic_;
    const Magic &lib = magic_library();
    ::magic_set *m = lib.open(MAGIC_NONE);
    if (m == nullptr) throw std::runtime_error(std::string("libmagic: ") + std::strerror(errno));
    if (lib.load(m, nullptr) != 0) {
        const char *why = lib.error(m);
        const std::string message = std::string("libmagic: cannot load its database: ") +
                                    (why != nullptr ? why : "unknown error");
        lib.close(m);
        throw std::runtime_error(message);
    }
    return magic_ = m;
}

// magic_ is set only once the library is open.
Identifier::~Identifier() {
    if (magic_ != nullptr) magic_library().close(magic_);
}

std::string Identifier::describe(std::span<const unsigned char> head, int fd, bool mime) {
    ::magic_set *const m = magic();
    const Magic &lib = magic_library();
    lib.setflags(m, mime ? MAGIC_MIME_TYPE : MAGIC_NONE);
    const char *what = nullptr;
    if (fd >= 0 && lseek(fd, 0, SEEK_SET) == 0) what = lib.descriptor(m, fd);
    else what = lib.buffer(m, head.data(), head.size());
    if (what == nullptr && lib.errnum(m) != 0)
        throw std::runtime_error(std::string("read error: ") + std::strerror(lib.errnum(m)));
    if (what == nullptr) {
        const char *why = lib.error(m);
        return std::string("unidentified (") + (why != nullptr ? why : "libmagic failed") + ")";
    }
    return what;
}

Identity Identifier::decide(std::span<const unsigned char> head, int fd) {
    Identity id;
    const std::optional<Confidence> c = examine(head);
    if (c == Confidence::Certain) {
        id.document = true;
        id.confidence = Confidence::Certain;
        return id;
    }
    // Text that libmagic knows as something more (HTML, RTF, a script) is
    // not the plain text of an unformatted document.
    if (c == Confidence::Likely && is_plain_mime(describe(head, fd, true))) {
        id.document = true;
        id.confidence = Confidence::Likely;
        return id;
    }
    id.type = describe(head, fd, false);
    return id;
}

Identity Identifier::identify(std::span<const unsigned char> bytes) { return decide(bytes, -1); }

Identity Identifier::identify_fd(int fd) {
    std::vector<unsigned char> head(kIdentifyHead);
    size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("read error: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    head.resize(got);
    return decide(head, fd);
}

Identity Identifier::identify_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    try {
        struct stat st {};
        if (fstat(fd, &st) != 0) throw std::runtime_error(std::strerror(errno));
        Identity id;
        if (S_ISREG(st.st_mode)) id = identify_fd(fd);
        else id.type = file_type_name(st.st_mode);
        ::close(fd);
        return id;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

Identifier &Identifier::for_this_thread() {
    thread_local Identifier id;
    return id;
}

Identity identify(const std::filesystem::path &path) { return Identifier::for_this_thread().identify_file(path.string()); }

Identity identify(std::span<const unsigned char> bytes) { return Identifier::for_this_thread().identify(bytes); }

Identity identify(std::span<const std::byte> bytes) {
    return identify(std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
}

} // namespace vw3
