#include "vw3identify.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vw3filter.h"
#include "vw3text.hpp"

namespace vw3 {
namespace {

constexpr unsigned char kLayoutMarker = VW3_LAYOUT_MARKER;

// ---- what the format's writer produces, and what it never does ----

// The attribute bytes the writer puts around a word or a run of words, one
// to switch the attribute on and the same byte to switch it off.
constexpr bool is_attribute_toggle(unsigned char b) {
    return b == 0x12 || b == 0x18 || b == 0x19 || b == 0x1C || b == 0x1D || b == 0x1F;
}

constexpr bool is_format_control(unsigned char b) {
    switch (b) {
    case 0x03: case 0x04: case 0x05: case 0x06:  // variants
    case 0x07:                                   // centre
    case 0x14:                                   // paragraph end
    case 0x16:                                   // special character
        return true;
    default: return is_attribute_toggle(b);
    }
}

bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }


std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

bool starts_with(std::span<const unsigned char> line, std::string_view word, bool nocase = false) {
    return nocase ? starts_with_ignoring_case(as_text(line), word) : as_text(line).starts_with(word);
}

bool blank_after(std::span<const unsigned char> line, size_t from) {
    return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(std::min(from, line.size())), line.end(),
                       [](unsigned char b) { return b == ' '; });
}

// A layout line as the writer draws it: the marker byte, then a ruler of
// dashes with the margin marks (backslash, slash, number sign) at their
// columns. The reader commits any line with a mark, but only a ruler is
// what the writer makes; 0xFA opening a line of ordinary 8-bit text (an
// accented letter) is followed by words, not by dashes.
bool is_layout_line(std::span<const unsigned char> line) {
    // The ruler's first column is a dash or a mark.
    if (line.size() < 3 || line[0] != kLayoutMarker) return false;
    if (line[1] != '-' && line[1] != '\\' && line[1] != '#') return false;
    size_t ruler = 0;
    bool slash = false;
    for (size_t i = 1; i < line.size(); ++i) {
        const unsigned char b = line[i];
        if (b == '/') slash = true;
        if (b == '-' || b == '\\' || b == '/' || b == '#' || b == ' ' || b == '.' || b == '!' || is_digit(b)) ++ruler;
        else if (b < 0x20 && b != 0x14) return false;
    }
    return slash && ruler * 10 >= (line.size() - 1) * 9;
}

// "..LAYOUT" or "..TWFMT " and the three digits of the margin entry.
bool is_keyword_line(std::span<const unsigned char> line) {
    if (!starts_with(line, "..LAYOUT") && !starts_with(line, "..TWFMT ")) return false;
    return line.size() >= 11 && is_digit(line[8]) && is_digit(line[9]) && is_digit(line[10]) && blank_after(line, 11);
}

// A page command alone on its line, or a header or footer command with its
// number ("..HEAD1OC Title", "..foot2er Page #"): the commands as the
// writer stores them, not merely two full stops (a troff macro ends with
// a line of two).
bool is_dot_command(std::span<const unsigned char> line) {
    if (!starts_with(line, "..")) return false;
    const auto word = line.subspan(2);
    if (starts_with(word, "PAGE", true)) return blank_after(word, 4);
    if (!starts_with(word, "HEAD", true) && !starts_with(word, "FOOT", true)) return false;
    return word.size() > 4 && is_digit(word[4]);
}

// The writer's marks in a text line: an attribute byte that opens at a
// word and is closed by the same byte on the line with text between and
// nothing but other attributes among it; the centre byte opening a line;
// the paragraph end closing one. A stray byte of these values (a ^V in an
// editor macro, a BEL in a troff string) rarely takes these places.
size_t count_marks(std::span<const unsigned char> line) {
    size_t marks = 0;
    if (!line.empty() && line[0] == 0x07) ++marks;
    if (!line.empty() && line.back() == 0x14) ++marks;
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char b = line[i];
        if (b >= 0x20 || !is_attribute_toggle(b)) continue;
        size_t j = i + 1, text = 0;
        bool clean = true;
        for (; j < line.size() && line[j] != b; ++j) {
            if (line[j] >= 0x20) ++text;
            else if (!is_attribute_toggle(line[j])) clean = false;
        }
        if (j == line.size()) continue; // not closed on this line
        // Bold and underline may open and close together.
        size_t first = i + 1, last = j;
        while (first < j && is_attribute_toggle(line[first])) ++first;
        while (last > first && is_attribute_toggle(line[last - 1])) --last;
        const bool word = first < last && line[first] > 0x20 && line[last - 1] > 0x20;
        if (clean && text > 0 && word) ++marks;
        i = j;
    }
    return marks;
}

// A line shaped like program source: ended by ; { } or opened by a
// comment or preprocessor word. The writer's prose seldom is.
bool is_code_line(std::span<const unsigned char> line) {
    size_t s = 0;
    while (s < line.size() && (line[s] == ' ' || line[s] == '\t')) ++s;
    size_t e = line.size();
    while (e > s && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == 0x0D)) --e;
    if (e == s) return false;
    const unsigned char last = line[e - 1];
    if (last == ';' || last == '{' || last == '}') return true;
    const auto body = line.subspan(s, e - s);
    if (body[0] != '/' && body[0] != '#') return false; // what every opening below starts with
    return starts_with(body, "//") || starts_with(body, "/*") || starts_with(body, "#include") ||
           starts_with(body, "#define") || starts_with(body, "#!");
}

// Eight bytes at once: the head is read a word at a time wherever a word
// holds nothing to look at.
constexpr uint64_t kLowBytes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

uint64_t load_word(const unsigned char *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Whether any byte of `w` is below 0x20 (exact, as a yes or no).
bool has_control(uint64_t w) { return ((w - kLowBytes * 0x20) & ~w & kHighBits) != 0; }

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
        // ASCII, the bulk of any text, a word at a time.
        while (i + 8 <= text.size() && (load_word(text.data() + i) & kHighBits) == 0) i += 8;
        if (i == text.size()) break;
        const unsigned char b = text[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::string_view rest(reinterpret_cast<const char *>(text.data() + i), text.size() - i);
        char32_t cp = 0;
        if (const size_t len = utf8_sequence(rest, cp)) {
            ++c.valid;
            i += len;
            continue;
        }
        // A lead whose sequence the end of the head cuts off is no evidence.
        const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (b >= 0xC2 && b <= 0xF4 && rest.size() < need &&
            std::all_of(rest.begin() + 1, rest.end(), [](char k) { return (static_cast<unsigned char>(k) & 0xC0) == 0x80; }))
            break;
        ++c.invalid;
        ++i;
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

namespace {

struct Evidence {
    // What the writer produces: its own lines, its marks in text lines,
    // CR LF at every line end.
    size_t layout = 0, keyword = 0, dot = 0, marks = 0, crlf = 0;
    bool endMark = false;
    // What it never produces: lines ended by LF alone, ESC (printer and
    // terminal sequences), control bytes the reader ignores, and those in
    // runs; lines shaped like source code.
    size_t lf = 0, esc = 0, stray = 0, runs = 0, code = 0;
    size_t lines = 0, longest = 0, controls = 0, size = 0;

    size_t structure() const { return layout + keyword + dot + (endMark ? 1 : 0); }
};

// What a byte below 0x20 is to the test (0: not a control byte at all).
enum : unsigned char { kControl = 1, kFormat = 2, kStray = 4, kEsc = 8 };

constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned b = 0; b < 0x20; ++b) {
        if (b == 0x0A || b == 0x0D) continue;
        unsigned char c = kControl;
        if (is_format_control(static_cast<unsigned char>(b))) c |= kFormat;
        else if (b != 0x09 && b != 0x0C && b != 0x00) c |= kStray;
        if (b == 0x1B) c |= kEsc;
        t[b] = c;
    }
    return t;
}();

// Control bytes in runs: bold and underline can open together; a run of
// four, or two with a byte the reader ignores among them, is data, not
// formatting.
struct Runs {
    size_t length = 0;
    bool stray = false;
    void end(Evidence &ev) {
        if (length >= 4 || (length >= 2 && stray)) ++ev.runs;
        length = 0;
        stray = false;
    }
};

// Counts the control bytes of `bytes` (a line and its CR, without the LF)
// into `ev`; returns how many of them are the writer's formatting.
size_t count_controls(std::span<const unsigned char> bytes, Evidence &ev, Runs &run) {
    const unsigned char *p = bytes.data();
    const size_t n = bytes.size();
    size_t formats = 0;
    for (size_t i = 0; i < n;) {
        if (run.length == 0) {
            while (i + 8 <= n && !has_control(load_word(p + i))) i += 8;
            if (i == n) break;
        }
        const unsigned char c = kByteClass[p[i++]];
        if (c == 0) {
            run.end(ev);
            continue;
        }
        ++run.length;
        if (c & kEsc) ++ev.esc;
        if (c & kFormat) ++formats;
        else if (c & kStray) {
            ++ev.stray;
            run.stray = true;
        }
    }
    ev.controls += formats;
    return formats;
}

// Where the first end mark (^Z ^Z L) starts; head.size() if nowhere.
// ^Z is rare in text: memchr finds the candidates.
size_t find_end_mark(std::span<const unsigned char> head) {
    const unsigned char *const begin = head.data(), *const end = begin + head.size();
    for (const unsigned char *p = begin; end - p >= 3;) {
        p = static_cast<const unsigned char *>(memchr(p, 0x1A, static_cast<size_t>(end - p - 2)));
        if (p == nullptr) break;
        if (p[1] == 0x1A && p[2] == 'L') return static_cast<size_t>(p - begin);
        ++p;
    }
    return head.size();
}

Evidence gather(std::span<const unsigned char> head) {
    Evidence ev;
    // The text ends at the end mark; the format ignores whatever follows.
    const size_t endMark = find_end_mark(head);
    ev.endMark = endMark != head.size();
    auto text = head.first(endMark);
    // A disk hands back the last sector's unused bytes as zeros (or a
    // copy program's ^Z filler): they are no part of the text.
    while (!text.empty() && (text.back() == 0x00 || text.back() == 0x1A)) text = text.first(text.size() - 1);
    // A file that begins with the LF of a CR LF pair is a document's tail.
    if (!text.empty() && text[0] == 0x0A) text = text.subspan(1);
    ev.size = text.size();

    Runs run;
    size_t start = 0;
    while (start < text.size()) {
        const auto rest = text.subspan(start);
        const void *nl = memchr(rest.data(), 0x0A, rest.size());
        const size_t raw = nl != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nl) - rest.data()) : rest.size();
        const bool ended = nl != nullptr;
        std::span<const unsigned char> line = rest.first(raw);
        // The LF is no control byte: it ends a run.
        const size_t formats = count_controls(line, ev, run);
        if (ended) run.end(ev);
        if (ended && !line.empty() && line.back() == 0x0D) {
            ++ev.crlf;
            line = line.first(line.size() - 1);
        } else if (ended) {
            ++ev.lf;
        }
        start += raw + (ended ? 1 : 0);
        ev.longest = std::max(ev.longest, line.size());
        if (line.empty()) continue;
        ++ev.lines;
        if (is_code_line(line)) ++ev.code;
        if (is_layout_line(line)) {
            ++ev.layout;
            continue;
        }
        size_t s = 0;
        while (s < line.size() && line[s] == ' ') ++s;
        const auto body = line.subspan(s);
        // Both kinds of the writer's lines open with two full stops.
        const bool dots = body.size() >= 2 && body[0] == '.' && body[1] == '.';
        if (dots && is_keyword_line(body)) ++ev.keyword;
        else if (dots && is_dot_command(body)) ++ev.dot;
        // Every mark is a formatting byte.
        else if (formats != 0) ev.marks += count_marks(line);
    }
    run.end(ev);
    return ev;
}

} // namespace

std::optional<Finding> examine(std::span<const unsigned char> head) {
    head = head.first(std::min(head.size(), kIdentifyHead));
    const Evidence ev = gather(head);
    if (ev.size == 0) return std::nullopt;
    // Programs, pictures and compressed data are full of control bytes; a
    // document has a stray one at most every 256 bytes, its own control
    // bytes stand between far more text, and it holds no ESC: the writer
    // sends printer codes by the variant bytes, never as sequences.
    if (ev.esc > 0 || ev.stray * 256 > ev.size || ev.controls * 8 > ev.size) return std::nullopt;
    // Lines of a word processor are screen lines, not kilobytes long.
    if (ev.longest > 1024) return std::nullopt;

    // The writer ends every line with CR LF. Text whose lines end in LF
    // alone is a Unix file, or a document whose CRs a transfer took out:
    // never certain. A document's first line may be cut off, and a file
    // of one line says nothing either way.
    const bool crlfText = ev.crlf > 0 && ev.lf * 10 <= ev.crlf;
    const bool noLineEnds = ev.crlf == 0 && ev.lf == 0;
    // The writer writes code page 437: well-formed UTF-8 and nothing else
    // above 0x7F is text of a later system.
    const Utf8Count utf8 = count_utf8(head.first(ev.size));
    const bool utf8Text = utf8.valid > 0 && utf8.invalid == 0;
    // Prose of a letter or report, not a program that happens to hold the
    // bytes (a Pascal source with ^X in a string).
    const bool codeShaped = ev.code * 4 > ev.lines;

    // The writer's own lines (a ruler, a layout keyword with its number, a
    // header, footer or page command, the end mark) are the strongest
    // signal: no other program writes them. Marks in text lines count
    // only in pairs of two or more, and not in source code or UTF-8.
    const bool structure = ev.structure() > 0;
    const bool formatted = ev.marks >= 2 && !codeShaped && !utf8Text;
    if ((crlfText || noLineEnds) && ev.runs == 0 && (structure || (formatted && crlfText)))
        return Finding{Confidence::Certain, {}, false};
    if (structure) return Finding{Confidence::Likely, crlfText ? "control bytes in runs" : "document lines with LF line ends", false};
    if (!crlfText || utf8Text) return std::nullopt;
    // CR LF text that holds nothing of the writer's own: a document without
    // formatting, or a DOS text file. libmagic has the last word on whether
    // the text is plain.
    if (ev.marks == 0) return Finding{Confidence::Likely, "CR LF text without formatting", true};
    if (codeShaped) return Finding{Confidence::Likely, "formatting bytes in lines shaped like source code", true};
    if (ev.runs > 0) return Finding{Confidence::Likely, "control bytes in runs", true};
    return Finding{Confidence::Likely, "CR LF text with one formatting mark", true};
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
    const std::optional<Finding> found = examine(head);
    // Text that libmagic knows as something more (HTML, RTF, a script) is
    // not the plain text of an unformatted document.
    if (found && (!found->needsPlainText || is_plain_mime(describe(head, fd, true)))) {
        id.document = true;
        id.confidence = found->confidence;
        id.reason = found->reason;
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
