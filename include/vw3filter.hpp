// vw3filter.hpp - C++ embedding API over the module's C interface.
//
//   vw3::Module module = vw3::Module::load();           // or Module::linked()
//   MySink sink;                                        // derives vw3::Sink
//   vw3::Document doc(module, vw3::FileSource("a.vw3"), sink);
//   while (doc.next_chunk()) { auto point = doc.mark(); ... }
//
// Header-only; it needs the C header and, for Module::load, dlopen (glibc's
// libc has it). Exceptions stay on this side of the C interface: one thrown
// by a sink is caught at the boundary, the rest of that chunk is dropped,
// and the exception is raised again from next_chunk().
#ifndef VW3FILTER_HPP
#define VW3FILTER_HPP

#if __cplusplus < 202002L
#error "vw3filter.hpp needs C++20 (compile with -std=c++20 or later); C code can use vw3filter.h"
#else

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vw3filter.h"

namespace vw3 {

// Any failure of this API: the message names the cause.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A resume point that another document or module build made, or that was
// damaged since mark() gave it.
class ForeignResumePoint : public Error {
public:
    using Error::Error;
};

namespace detail {

// A 64-bit hash for fingerprints and check values: FNV-1a, finished with a
// full avalanche so that every input bit reaches every output bit. Meant to
// catch the wrong document and damage, not forgery.
// Fingerprints are kept in stored resume points, so its values never
// change: the blocks of eight only spare the loop's own work per byte.
inline uint64_t hash_bytes(const void *data, size_t size, uint64_t h = 0xcbf29ce484222325ull) {
    constexpr uint64_t prime = 0x100000001b3ull;
    const auto *p = static_cast<const unsigned char *>(data);
    const unsigned char *const end = p + size;
    for (; end - p >= 8; p += 8) {
        h = (h ^ p[0]) * prime;
        h = (h ^ p[1]) * prime;
        h = (h ^ p[2]) * prime;
        h = (h ^ p[3]) * prime;
        h = (h ^ p[4]) * prime;
        h = (h ^ p[5]) * prime;
        h = (h ^ p[6]) * prime;
        h = (h ^ p[7]) * prime;
    }
    for (; p != end; ++p) h = (h ^ *p) * prime;
    return h;
}
inline uint64_t hash_finish(uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 31);
}
template <typename T> uint64_t hash_value(const T &value, uint64_t h) { return hash_bytes(&value, sizeof value, h); }

// The GNU build id of the loaded object that holds `address`, hashed; 0
// when it carries none.
inline uint64_t build_id_of(const void *address) {
    struct Search {
        uintptr_t address;
        uint64_t id = 0;
    } search{reinterpret_cast<uintptr_t>(address)};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) -> int {
            auto *s = static_cast<Search *>(data);
            bool holds = false;
            for (int i = 0; i < info->dlpi_phnum && !holds; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                holds = ph.p_type == PT_LOAD && s->address >= start && s->address - start < ph.p_memsz;
            }
            if (!holds) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_NOTE) continue;
                const auto *at = reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr);
                const unsigned char *end = at + ph.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    ElfW(Nhdr) note;
                    std::memcpy(&note, at, sizeof note);
                    const unsigned char *name = at + sizeof note;
                    const unsigned char *desc = name + ((note.n_namesz + 3u) & ~3u);
                    const unsigned char *next = desc + ((note.n_descsz + 3u) & ~3u);
                    if (next > end) break;
                    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                        s->id = hash_finish(hash_bytes(desc, note.n_descsz));
                        return 1;
                    }
                    at = next;
                }
            }
            return 1;
        },
        &search);
    return search.id;
}

} // namespace detail

// For hosts that write their own VwBlockFile: the position a seek asks
// for (VwSeekTarget). False for another mode than 0 or 2, or for a place
// before the start or past 4 GiB.
inline bool seek_target(int32_t mode, uint32_t pos, uint64_t size, uint32_t &target) {
    return VwSeekTarget(mode, pos, size, &target) == 0;
}

// The largest document: positions are 32-bit.
inline constexpr uint64_t kMaxDocumentSize = 0xFFFFFFFFull;
inline constexpr const char *kDocumentTooLarge = "document is 4 GiB or larger; positions are 32-bit";
// Throws Error(kDocumentTooLarge) when `size` bytes are more than a
// document may have.
inline void check_document_size(uint64_t size) {
    if (size > kMaxDocumentSize) throw Error(kDocumentTooLarge);
}

// The codes the module passes, typed. Values are those of vw3filter.h.
// Each has int32_t beneath it, so any value converts: one the module does
// not pass would reach a Sink as an unnamed value of its enum, unchanged.
enum class Attribute : int32_t {
    Bold = VW_ATTR_BOLD,
    Underline = VW_ATTR_UNDERLINE,
    DoubleUnderline = VW_ATTR_DOUBLE_UNDERLINE,
    Subscript = VW_ATTR_SUBSCRIPT,
    Superscript = VW_ATTR_SUPERSCRIPT,
    Strike = VW_ATTR_STRIKE,
};
// The six attributes in the order of their save-block flags, in which the
// module switches them off at a paragraph-end byte (0x14).
inline constexpr std::array<Attribute, VW_ATTR_COUNT> kAttributesOffOrder = [] {
    constexpr int32_t codes[VW_ATTR_COUNT] = {VW_ATTR_SAVE_ORDER};
    std::array<Attribute, VW_ATTR_COUNT> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<Attribute>(codes[i]);
    return order;
}();

enum class Align : int32_t { Left = VW_ALIGN_LEFT, Right = VW_ALIGN_RIGHT, Center = VW_ALIGN_CENTER };

enum class Special : int32_t {
    HardHyphen = VW_SPECIAL_HARD_HYPHEN,
    PageBreak = VW_SPECIAL_PAGE_BREAK,
    HardSpace = VW_SPECIAL_HARD_SPACE,
};

enum class BreakKind : int32_t { Paragraph = VW_BREAK_PARAGRAPH, End = VW_BREAK_END };

// The kind SOEmitCharKind passes.
enum class CharKind : int32_t { Markup = VW_KIND_MARKUP };

// The number of a typed code, as the module passed it.
template <typename E>
    requires std::is_enum_v<E>
constexpr std::underlying_type_t<E> to_code(E e) {
    return static_cast<std::underlying_type_t<E>>(e);
}

// IDs of the output routines the module calls.
enum class OutputId : int16_t {
    EmitChar = SOEmitChar,
    EmitCharKind = SOEmitCharKind,
    EmitSpecial = SOEmitSpecial,
    SetAttr = SOSetAttr,
    SetAlign = SOSetAlign,
    SetIndents = SOSetIndents,
    SetTextBounds = SOSetTextBounds,
    EmitBreak = SOEmitBreak,
    SetSection = SOSetSection,
    SelectVariant = SOSelectVariant,
};

// The module's entry points, fetched through VwGetRtns.
struct EntryPoints {
    VwStreamOpenRtn streamOpen = nullptr;
    VwStreamSectionRtn streamSection = nullptr;
    VwStreamReadRtn streamRead = nullptr;
    VwStreamTellRtn streamTell = nullptr;
    VwStreamSeekRtn streamSeek = nullptr;
    VwGetInfoRtn getInfo = nullptr;
    VwGetDataRtn getData = nullptr;
    VwSetDataRtn setData = nullptr;
    VwLocalUpRtn localUp = nullptr;
    VwLocalDownRtn localDown = nullptr;
    VwAllocProcRtn allocProc = nullptr;
    VwFreeProcRtn freeProc = nullptr;
    VwSetUserRtn setUser = nullptr;
    VwSetSoRtnRtn setSoRtn = nullptr;
    VwStreamCloseRtn streamClose = nullptr;
};

namespace detail {

template <typename To> To slot(VwRtn from) { return reinterpret_cast<To>(from); }

// The slots EntryPoints takes, with their names for messages.
struct SlotName {
    int slot;
    const char *name;
};
inline constexpr SlotName kUsedSlots[] = {
    {VW_RTN_STREAM_OPEN, "VwStreamOpen"}, {VW_RTN_STREAM_SECTION, "VwStreamSection"},
    {VW_RTN_STREAM_READ, "VwStreamRead"}, {VW_RTN_STREAM_TELL, "VwStreamTell"},
    {VW_RTN_STREAM_SEEK, "VwStreamSeek"}, {VW_RTN_GET_INFO, "VwGetInfo"},
    {VW_RTN_GET_DATA, "VwGetData"},       {VW_RTN_SET_DATA, "VwSetData"},
    {VW_RTN_LOCAL_UP, "VwLocalUp"},       {VW_RTN_LOCAL_DOWN, "VwLocalDown"},
    {VW_RTN_ALLOC_PROC, "VwAllocProc"},   {VW_RTN_FREE_PROC, "VwFreeProc"},
    {VW_RTN_SET_USER, "VwSetUser"},       {VW_RTN_SET_SO_RTN, "VwSetSoRtn"},
    {VW_RTN_STREAM_CLOSE, "VwStreamClose"},
};

// Throws Error (naming `path`) unless the table has every slot used here.
inline EntryPoints entry_points(void (*getRtns)(VwRtn *, uint16_t), const std::string &path) {
    std::array<VwRtn, VW_RTN_ALL_SLOTS> table{};
    getRtns(table.data(), static_cast<uint16_t>(table.size()));
    std::string missing;
    size_t filled = 0;
    for (const SlotName &s : kUsedSlots) {
        if (table[static_cast<size_t>(s.slot)] != nullptr) ++filled;
        else missing += std::string(missing.empty() ? "" : ", ") + s.name;
    }
    if (filled == 0)
        throw Error(path + " is not a Volkswriter 3 filter module (VwGetRtns filled no entry point)");
    if (!missing.empty()) throw Error(path + ": the filter module lacks entry points: " + missing);
    EntryPoints e;
    e.streamOpen = slot<VwStreamOpenRtn>(table[VW_RTN_STREAM_OPEN]);
    e.streamSection = slot<VwStreamSectionRtn>(table[VW_RTN_STREAM_SECTION]);
    e.streamRead = slot<VwStreamReadRtn>(table[VW_RTN_STREAM_READ]);
    e.streamTell = slot<VwStreamTellRtn>(table[VW_RTN_STREAM_TELL]);
    e.streamSeek = slot<VwStreamSeekRtn>(table[VW_RTN_STREAM_SEEK]);
    e.getInfo = slot<VwGetInfoRtn>(table[VW_RTN_GET_INFO]);
    e.getData = slot<VwGetDataRtn>(table[VW_RTN_GET_DATA]);
    e.setData = slot<VwSetDataRtn>(table[VW_RTN_SET_DATA]);
    e.localUp = slot<VwLocalUpRtn>(table[VW_RTN_LOCAL_UP]);
    e.localDown = slot<VwLocalDownRtn>(table[VW_RTN_LOCAL_DOWN]);
    e.allocProc = slot<VwAllocProcRtn>(table[VW_RTN_ALLOC_PROC]);
    e.freeProc = slot<VwFreeProcRtn>(table[VW_RTN_FREE_PROC]);
    e.setUser = slot<VwSetUserRtn>(table[VW_RTN_SET_USER]);
    e.setSoRtn = slot<VwSetSoRtnRtn>(table[VW_RTN_SET_SO_RTN]);
    e.streamClose = slot<VwStreamCloseRtn>(table[VW_RTN_STREAM_CLOSE]);
    return e;
}

struct LibraryCloser {
    void operator()(void *handle) const {
        if (handle != nullptr) dlclose(handle);
    }
};

} // namespace detail

// The module's identification, as VwGetInfo and the identification table
// report it.
struct Identification {
    std::string formatName;
    uint16_t formatId = 0;
    uint8_t formatType = 0;
    uint16_t saveSize = 0;
    uint16_t ownPartSize = 0;
    std::string buildDate;
    std::string buildTime;
};

// A loaded filter module: linked into the program, or opened with dlopen.
// Copies share the loaded library.
class Module {
public:
    // The module this program is linked with.
    static Module linked() {
        return Module(detail::entry_points(&VwGetRtns, "(linked)"), VwVw3OverlayId, {}, "(linked)");
    }

    // dlopen `path` (default: the installed libvw3filter.so.1) and fetch its
    // entry points. Throws Error when it cannot be loaded, is no filter or
    // lacks an entry point.
    static Module load(const std::string &path = "libvw3filter.so.1") {
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            // A name without a slash is looked up by the dynamic loader.
            const char *where = path.find('/') == std::string::npos
                                    ? " (looked up on the loader's search path: LD_LIBRARY_PATH, the ld.so cache, "
                                      "the system library directories; pass Module::load() a path to the library)"
                                    : "";
            throw Error("cannot load filter module " + path + ": " + (why != nullptr ? why : "unknown error") +
                        where);
        }
        std::shared_ptr<void> library(handle, detail::LibraryCloser{});
        void *getRtns = dlsym(handle, "VwGetRtns");
        void *overlay = dlsym(handle, "VwVw3OverlayId");
        if (getRtns == nullptr || overlay == nullptr)
            throw Error(path + " is not a Volkswriter 3 filter module (VwGetRtns missing)");
        auto fn = reinterpret_cast<void (*)(VwRtn *, uint16_t)>(getRtns);
        return Module(detail::entry_points(fn, path), static_cast<const VwOverlayId *>(overlay),
                      std::move(library), path);
    }

    const EntryPoints &entry() const { return entry_; }
    const std::string &path() const { return path_; }
    // What tells this build of the module from others: its build id (the
    // linker's note of the library, or of the program it is linked into)
    // and the size of its save block. Resume points carry it.
    uint64_t build() const { return build_; }

    Identification identification() const {
        Identification id;
        const VwOverlayId *table = overlay_;
        id.formatName.assign(table[0].name, strnlen(table[0].name, sizeof table[0].name));
        id.formatId = table[0].id;
        id.formatType = table[0].type;
        char text[16] = {};
        if (entry_.getInfo(&id.saveSize, 1, 0) != 1) id.saveSize = 0;
        if (entry_.getInfo(&id.ownPartSize, 2, 0) != 1) id.ownPartSize = 0;
        if (entry_.getInfo(text, 8, 0) == 1) id.buildDate.assign(text, strnlen(text, sizeof text));
        std::memset(text, 0, sizeof text);
        if (entry_.getInfo(text, 9, 0) == 1) id.buildTime.assign(text, strnlen(text, sizeof text));
        return id;
    }

private:
    Module(EntryPoints e, const VwOverlayId *overlay, std::shared_ptr<void> library, std::string path)
        : entry_(e), overlay_(overlay), library_(std::move(library)), path_(std::move(path)) {
        uint16_t saveSize = 0;
        if (entry_.getInfo(&saveSize, 1, 0) != 1) saveSize = 0;
        // A routine the module filled in lies in its own object; the overlay
        // table may have been copied into a program linked with it.
        const void *code = reinterpret_cast<const void *>(entry_.streamRead);
        build_ = detail::hash_finish(
            detail::hash_value(saveSize, detail::hash_value(detail::build_id_of(code), 0x76773366ull)));
    }

    EntryPoints entry_;
    uint64_t build_ = 0;
    const VwOverlayId *overlay_;
    std::shared_ptr<void> library_;
    std::string path_;
};

// The ten output calls of the module. Override what you need; the rest do
// nothing. Breaks end chunks through Document's chunking, not here.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void character(int32_t ch) { (void)ch; }           // 32..255
    // Consecutive characters, handed on together: the Document collects
    // them and calls this before the next call of any other kind (and at
    // the end of each chunk), so the order of calls stays exact. Each byte
    // is one character 32..255. By default, character() for each.
    virtual void characters(std::string_view bytes) {
        for (char c : bytes) character(static_cast<unsigned char>(c));
    }
    // The space the module sends where a line of text ends (it joins the
    // line to the next). Delivered only while want_line_joins(true);
    // otherwise, and by default, it is an ordinary character(32).
    virtual void line_join() { character(32); }
    // The codes come typed; a value without a name passes through as its
    // number (see Attribute).
    virtual void markup(int32_t ch, CharKind kind) { (void)ch; (void)kind; }
    virtual void special(Special code) { (void)code; }
    virtual void attribute(Attribute attr, bool on) { (void)attr; (void)on; }
    virtual void alignment(Align align) { (void)align; }
    virtual void indents(int32_t left, int32_t right, int32_t firstLine) {
        (void)left; (void)right; (void)firstLine;
    }
    virtual void text_bounds(int32_t left, int32_t right) { (void)left; (void)right; }
    virtual void paragraph_break() {}
    virtual void end_of_text() {}
    virtual void section(int32_t section) { (void)section; }
    virtual void variant(int32_t variant) { (void)variant; }

    Sink() = default;
    Sink(const Sink &other) : wantLineJoins_(other.wantLineJoins_), wants_(other.forwarded(*this)) {}
    Sink &operator=(const Sink &other) {
        wantLineJoins_ = other.wantLineJoins_;
        wants_ = other.forwarded(*this);
        return *this;
    }

    // Whether line_join() is wanted now (of the sink this one forwards to).
    // The Document asks at every space: one look, however long the chain.
    bool wants_line_joins() const { return *wants_; }

protected:
    // Ask the Document to tell line_join() from a typed space. It costs
    // a look at the byte before the stream position for every space, so
    // a sink asks only while it needs it (a header line).
    void want_line_joins(bool on) { wantLineJoins_ = on; }
    // A sink that hands every call on to `to` asks what `to` asks (what
    // `to` forwards to when this is called; nullptr: its own again).
    void forward_line_joins(const Sink *to) { wants_ = to != nullptr ? to->wants_ : &wantLineJoins_; }

private:
    // A copy asks what the original's target asks, or itself.
    const bool *forwarded(const Sink &copy) const {
        return wants_ == &wantLineJoins_ ? &copy.wantLineJoins_ : wants_;
    }
    bool wantLineJoins_ = false;
    const bool *wants_ = &wantLineJoins_; // the flag that answers
};

// Where a document's bytes come from: a host block file that lives as long
// as the Document using it.
class Source {
public:
    virtual ~Source() = default;
    virtual VwBlockFile *block() = 0;
    // The cause of the first failed read, empty while none failed. The
    // module takes a failed read for the end of the data; Document checks
    // this after each chunk so that a cut-short document is an error.
    virtual std::string read_error() const { return {}; }
};

// The window through which a host block file reads a file: the module's
// 2 KiB reads become copies from memory, one refill serves many of them,
// and memory use does not grow with the document.
class ReadWindow {
public:
    explicit ReadWindow(size_t capacity) : capacity_(capacity), bytes_(new std::byte[capacity]) {}

    // Copies up to `wanted` bytes from `at` on, none at or past `end`, to
    // `dest`: the count, or -1 when a refill failed. A refill calls
    // fill(offset, buffer, room), which reads at most `room` bytes at
    // `offset` and returns their count (0 at the end of the data) or -1 on
    // failure, until the window is full or the data ends. A seek back into
    // the window (the module rewinds after its first pass) reads nothing.
    template <typename Fill>
    int64_t copy(uint64_t at, uint32_t wanted, void *dest, Fill &&fill, uint64_t end = UINT64_MAX) {
        auto *out = static_cast<std::byte *>(dest);
        uint32_t got = 0;
        while (got < wanted) {
            const uint64_t from = at + got;
            if (from >= end) break;
            if (from < start_ || from >= start_ + length_) {
                if (!refill(from, end, fill)) return -1;
                if (length_ == 0) break; // the end of the data
            }
            const size_t offset = static_cast<size_t>(from - start_);
            const size_t n = std::min<size_t>(length_ - offset, wanted - got);
            std::memcpy(out + got, bytes_.get() + offset, n);
            got += static_cast<uint32_t>(n);
        }
        return got;
    }

private:
    template <typename Fill> bool refill(uint64_t at, uint64_t end, Fill &fill) {
        start_ = at;
        length_ = 0;
        const size_t limit = static_cast<size_t>(std::min<uint64_t>(capacity_, end - at));
        while (length_ < limit) {
            const int64_t n = fill(at + length_, bytes_.get() + length_, limit - length_);
            if (n < 0) return false;
            if (n == 0) break;
            length_ += static_cast<size_t>(n);
        }
        return true;
    }

    size_t capacity_;
    std::unique_ptr<std::byte[]> bytes_;
    uint64_t start_ = 0;
    size_t length_ = 0;
};

// A ReadWindow fill that reads `fd` with pread; the errno of the first
// failure is kept in `error`.
inline auto pread_fill(int fd, int &error) {
    return [fd, &error](uint64_t at, std::byte *to, size_t room) -> int64_t {
        for (;;) {
            const ssize_t n = pread(fd, to, room, static_cast<off_t>(at));
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (error == 0) error = errno;
            return -1;
        }
    };
}

// Bytes in memory (copied).
class MemorySource : public Source {
public:
    explicit MemorySource(std::span<const std::byte> bytes) : file_(bytes) {}
    explicit MemorySource(const std::string &bytes)
        : MemorySource(std::as_bytes(std::span(bytes.data(), bytes.size()))) {}
    VwBlockFile *block() override { return &file_.block; }

private:
    struct File {
        VwBlockFile block; // first: the module's handle is this record
        std::vector<std::byte> data;
        uint32_t pos = 0;
        explicit File(std::span<const std::byte> bytes) : data(bytes.begin(), bytes.end()) {
            check_document_size(data.size());
            block = VwBlockFile{close, read, nullptr, seek, tell, nullptr, open};
        }
        static File *self(VwBlockFile *b) { return reinterpret_cast<File *>(b); }
        static int32_t close(VwBlockFile *) { return 0; }
        static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
            File *f = self(b);
            const size_t size = f->data.size();
            size_t n = f->pos < size ? size - f->pos : 0;
            if (n > wanted) n = wanted;
            if (n != 0) std::memcpy(dest, f->data.data() + f->pos, n);
            f->pos += static_cast<uint32_t>(n);
            *got = static_cast<uint32_t>(n);
            return 0;
        }
        static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
            File *f = self(b);
            return seek_target(mode, pos, f->data.size(), f->pos) ? 0 : -1;
        }
        static int32_t tell(VwBlockFile *b, uint32_t *pos) {
            *pos = self(b)->pos;
            return 0;
        }
        static int32_t open(VwBlockFile **, int32_t, const void *, int32_t) { return -1; }
    };
    File file_;
};

// A file on disk, read through a window of 64 KiB: the module's 2 KiB
// reads are copies from memory, one system call serves 32 of them, and
// memory use does not grow with the document. The window stays in the
// core's cache beside the conversion's own buffers, where the kernel's
// copy into it costs a third of its cost into a window of 256 KiB. Reading stops at the size
// the file had when it was opened, so a file that grows meanwhile is read
// as it was. Further files open by path (code 1) or by a bare name in the
// same directory (code 9).
class FileSource : public Source {
public:
    explicit FileSource(const std::string &path) : file_(std::make_unique<File>(path)) {}
    // Takes over `fd`, open for reading a regular file (read from its
    // start); `path` names it for code 9 opens, "" refuses them.
    FileSource(int fd, const std::string &path) : file_(std::make_unique<File>(fd, path)) {}
    // As above, with `st` the caller's fstat of `fd`, not made again.
    FileSource(int fd, const std::string &path, const struct stat &st) : file_(std::make_unique<File>(fd, path, &st)) {}
    VwBlockFile *block() override { return &file_->block; }
    uint64_t size() const { return file_->size; }
    std::string read_error() const override {
        int e = file_->error;
        for (const auto &s : file_->siblings)
            if (e == 0) e = s->error;
        return e != 0 ? std::strerror(e) : std::string();
    }

private:
    struct File {
        static constexpr size_t kWindow = 64 * 1024;

        VwBlockFile block;
        std::string path;
        int fd = -1;
        uint64_t size = 0;
        uint32_t pos = 0;
        int error = 0; // errno of the first failed read
        std::unique_ptr<ReadWindow> window;
        std::vector<std::unique_ptr<File>> siblings;
        bool owned = false;

        explicit File(std::string p) : File(::open(p.c_str(), O_RDONLY | O_CLOEXEC), p) {}
        File(int f, std::string p, const struct stat *known = nullptr) : path(std::move(p)), fd(f) {
            block = VwBlockFile{close, read, nullptr, seek, tell, nullptr, open};
            if (fd < 0) throw Error(std::strerror(errno));
            struct stat st {};
            const char *refused = nullptr;
            if (known != nullptr) st = *known;
            else if (fstat(fd, &st) != 0) refused = std::strerror(errno);
            else if (S_ISDIR(st.st_mode)) refused = "is a directory";
            else if (!S_ISREG(st.st_mode)) refused = "not a regular file";
            else if (static_cast<uint64_t>(st.st_size) > kMaxDocumentSize) refused = kDocumentTooLarge;
            if (refused != nullptr) {
                ::close(fd);
                throw Error(refused);
            }
            size = static_cast<uint64_t>(st.st_size);
            // A small file gets a window of its size, read in one go.
            window = std::make_unique<ReadWindow>(static_cast<size_t>(std::min<uint64_t>(kWindow, size)));
            if (size > kWindow) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        ~File() { ::close(fd); }
        File(const File &) = delete;
        File &operator=(const File &) = delete;

        static File *self(VwBlockFile *b) { return reinterpret_cast<File *>(b); }
        // A file opened by path belongs to nobody but its handle.
        static int32_t close(VwBlockFile *b) {
            if (self(b)->owned) delete self(b);
            return 0;
        }
        // Read up to the size seen at open: a file that grows meanwhile is
        // read as it was, one cut short just ends early; a read error is
        // the host's failure, remembered for read_error().
        static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
            File *f = self(b);
            const int64_t n = f->window->copy(f->pos, wanted, dest, pread_fill(f->fd, f->error), f->size);
            *got = n < 0 ? 0 : static_cast<uint32_t>(n);
            if (n < 0) return -1;
            f->pos += *got;
            return 0;
        }
        static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
            File *f = self(b);
            return seek_target(mode, pos, f->size, f->pos) ? 0 : -1;
        }
        static int32_t tell(VwBlockFile *b, uint32_t *pos) {
            *pos = self(b)->pos;
            return 0;
        }
        // Code 9 only ever opens a plain name next to the open file: a name
        // with a separator (or "." / "..") could reach anywhere.
        static int32_t open(VwBlockFile **out, int32_t code, const void *spec, int32_t) {
            try {
                if (code == VW_OPEN_PATH) {
                    // No handle comes with code 1; the new file owns itself
                    // until the caller closes it.
                    auto *f = new File(static_cast<const char *>(spec));
                    f->owned = true;
                    *out = &f->block;
                    return 0;
                }
                if (code != VW_OPEN_SIBLING) return -1;
                const auto *sibling = static_cast<const VwSiblingSpec *>(spec);
                const std::string name(sibling->name, strnlen(sibling->name, sizeof sibling->name));
                if (name.empty() || name == "." || name == ".." ||
                    name.find_first_of("/\\") != std::string::npos)
                    return -1;
                File *parent = self(sibling->handle);
                if (parent->path.empty()) return -1;
                const size_t slash = parent->path.rfind('/');
                const std::string dir = slash == std::string::npos ? "" : parent->path.substr(0, slash + 1);
                parent->siblings.push_back(std::make_unique<File>(dir + name));
                *out = &parent->siblings.back()->block;
                return 0;
            } catch (...) {
                return -1;
            }
        }
    };
    std::unique_ptr<File> file_;
};

// A block file the caller made and keeps: its routines are used as they
// are, and the Document neither closes nor frees it. Its read failures are
// the caller's to see (the module passes this very handle to the caller's
// routines, so it cannot be wrapped); a Source of one's own can report
// them through read_error().
class BlockFileSource : public Source {
public:
    explicit BlockFileSource(VwBlockFile *block) : block_(block) {
        if (block_ == nullptr || block_ == VW_NO_BLOCK) throw Error("no block file");
    }
    VwBlockFile *block() override { return block_; }

private:
    VwBlockFile *block_;
};

// A resume point: the save block and the stream position at a chunk
// boundary, with whose point it is. Document::resume() refuses one that
// another document or module build made (a different fingerprint) or that
// changed since mark() gave it (a check value that does not match) with
// ForeignResumePoint.
//
// The fingerprint covers the module's build() and the document's first
// 64 KiB. A point holds a byte position and the reader's state there, so
// what must not differ is the module that reads the state and the document
// it was taken in. Documents that share their first 64 KiB are versions of
// one document as a rule: a host that reloads a changed file drops its
// points, and one that keeps points for long binds them to its file (name,
// size, time) itself. Size and end are left out because the same document
// may be seen through a prefix or while it grows.
struct ResumePoint {
    std::array<uint8_t, VW3_SAVE_SIZE> save{};
    uint32_t position = 0;
    uint64_t fingerprint = 0; // of the document and module build
    uint64_t check = 0;       // over the fields above
    bool operator==(const ResumePoint &) const = default;

    // The check value the fields above give.
    uint64_t expected_check() const {
        uint64_t h = detail::hash_bytes(save.data(), save.size(), 0x52503031ull);
        h = detail::hash_value(position, h);
        return detail::hash_finish(detail::hash_value(fingerprint, h));
    }

    // The point as bytes to keep or send: a version byte, then the fields
    // in little-endian order. from_bytes() throws ForeignResumePoint for
    // anything else, damage included.
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kBytes = 1 + VW3_SAVE_SIZE + 4 + 8 + 8;
    std::string to_bytes() const {
        std::string b(kBytes, '\0');
        b[0] = static_cast<char>(kVersion);
        std::memcpy(b.data() + 1, save.data(), VW3_SAVE_SIZE);
        put(b, 1 + VW3_SAVE_SIZE, position, 4);
        put(b, 5 + VW3_SAVE_SIZE, fingerprint, 8);
        put(b, 13 + VW3_SAVE_SIZE, check, 8);
        return b;
    }
    static ResumePoint from_bytes(std::string_view b) {
        if (b.size() != kBytes || static_cast<uint8_t>(b[0]) != kVersion)
            throw ForeignResumePoint("not a resume point of this version");
        ResumePoint p;
        std::memcpy(p.save.data(), b.data() + 1, VW3_SAVE_SIZE);
        p.position = static_cast<uint32_t>(get(b, 1 + VW3_SAVE_SIZE, 4));
        p.fingerprint = get(b, 5 + VW3_SAVE_SIZE, 8);
        p.check = get(b, 13 + VW3_SAVE_SIZE, 8);
        if (p.check != p.expected_check()) throw ForeignResumePoint("the resume point is damaged");
        return p;
    }

private:
    static void put(std::string &b, size_t at, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    static uint64_t get(std::string_view b, size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
        return v;
    }
};

enum class Chunking {
    Paragraph, // every paragraph break ends a chunk
    Whole      // one chunk: the whole document
};

// One open document bound to a sink. Not copyable; one thread at a time.
// It keeps the module loaded; the sink must outlive it.
class Document {
public:
    // `source` must outlive the Document.
    Document(const Module &module, Source &source, Sink &sink, Chunking chunking = Chunking::Paragraph)
        : module_(module), e_(module.entry()), sink_(&sink), chunking_(chunking) {
        open(source);
    }
    // Takes the source over: Document doc(module, FileSource(path), sink).
    template <typename S>
        requires std::derived_from<std::remove_cvref_t<S>, Source> && (!std::is_lvalue_reference_v<S>)
    Document(const Module &module, S &&source, Sink &sink, Chunking chunking = Chunking::Paragraph)
        : module_(module), e_(module.entry()), sink_(&sink), chunking_(chunking),
          owned_(std::make_unique<std::remove_cvref_t<S>>(std::move(source))) {
        open(*owned_);
    }
    ~Document() { release(); }
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    // Convert one chunk. Returns false once the end of the text has been
    // converted (nothing more to come), true otherwise.
    // Throws Error("read error: CAUSE") once a chunk ends after a read of
    // the source failed, since the module took that for the end of the data.
    bool next_chunk() {
        if (ended_) return false;
        watch_line_joins(); // the sink may have changed its mind between chunks
        e_.streamRead(cs_, proc_);
        flush_characters();
        rethrow();
        check_source();
        return !ended_;
    }
    void convert_all() {
        while (next_chunk()) {
        }
    }
    bool at_end() const { return ended_; }

    // Where the document stands between two chunks (or before the first).
    ResumePoint mark() const {
        ResumePoint point;
        e_.getData(point.save.data(), proc_);
        e_.streamTell(cs_, &point.position);
        point.fingerprint = fingerprint_;
        point.check = point.expected_check();
        return point;
    }
    // Go back (or ahead) to a point that mark() gave for this document (or
    // for a copy of it, with this build of the module); the next chunk
    // converts as it did after that point. Throws ForeignResumePoint for a
    // point of another document or build, or a damaged one.
    void resume(const ResumePoint &point) {
        if (point.fingerprint != fingerprint_)
            throw ForeignResumePoint("the resume point is of another document or module build");
        if (point.check != point.expected_check())
            throw ForeignResumePoint("the resume point is damaged");
        e_.setData(point.save.data(), proc_);
        if (e_.streamSeek(cs_, &point.position) != 0) throw Error("cannot seek to the resume point");
        ended_ = false;
    }
    void set_sink(Sink &sink) {
        sink_ = &sink;
        watch_line_joins();
    }
    void set_chunking(Chunking chunking) { chunking_ = chunking; }
    const VwFileInfo &file_info() const { return info_; }
    // What the points of this document carry (see ResumePoint).
    uint64_t fingerprint() const { return fingerprint_; }

private:
    void check_source() const {
        const std::string why = source_->read_error();
        if (!why.empty()) throw Error("read error: " + why);
    }
    // The document's first 64 KiB (or all of it) with the module's build,
    // read through the block file, which is left at the start. Not its size
    // or its end: a viewer shows a file that grows, and opens it quickly
    // through a prefix, with the points of one opening used in another.
    void take_fingerprint(VwBlockFile *b) {
        uint64_t h = detail::hash_value(module_.build(), 0x46503031ull);
        std::array<unsigned char, 8192> bytes;
        uint32_t total = 0, got = 0;
        if (b->seek(b, 0, 0) == 0) {
            while (total < kFingerprintBytes &&
                   b->read(b, bytes.data(), static_cast<uint32_t>(std::min<size_t>(bytes.size(),
                                                                                  kFingerprintBytes - total)),
                           &got) == 0 &&
                   got != 0) {
                h = detail::hash_bytes(bytes.data(), got, h);
                total += got;
            }
            b->seek(b, 0, 0);
        }
        fingerprint_ = detail::hash_finish(detail::hash_value(total, h));
    }
    static constexpr uint32_t kFingerprintBytes = 64 * 1024;

    void open(Source &source) {
        source_ = &source;
        block_ = source.block();
        take_fingerprint(block_);
        proc_ = e_.allocProc();
        if (proc_ == nullptr) throw std::bad_alloc();
        e_.localUp(source.block(), &cs_, proc_);
        if (cs_ == nullptr) {
            e_.freeProc(proc_);
            throw std::bad_alloc();
        }
        install();
        watch_line_joins();
        e_.streamOpen(cs_, 0, 0, &info_, proc_);
        e_.streamSection(cs_, proc_);
        if (error_ || !source.read_error().empty()) {
            release();
            rethrow();
            check_source();
        }
    }

    static Document *self(intptr_t user) { return reinterpret_cast<Document *>(user); }

    // Each trampoline runs the sink unless an earlier call of this chunk
    // threw; no exception ever leaves it. Characters wait in a buffer and
    // reach the sink as one characters() call before any other call.
    template <typename F> static void guarded(intptr_t user, F &&f) {
        Document *d = self(user);
        if (d->error_) return;
        try {
            if (d->next_ != d->chars_.data()) d->flush_pending();
            f(*d->sink_);
        } catch (...) {
            d->error_ = std::current_exception();
        }
        d->watch_line_joins(); // only a sink call can change the answer
    }
    void flush_pending() {
        const auto n = static_cast<std::size_t>(std::exchange(next_, chars_.data()) - chars_.data());
        sink_->characters(std::string_view(chars_.data(), n));
        watch_line_joins();
    }
    void flush_characters() {
        if (next_ == chars_.data()) return;
        if (error_) { // the rest of a failed chunk is dropped
            next_ = chars_.data();
            watch_line_joins();
            return;
        }
        try {
            flush_pending();
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    // Whether the space just sent is the one of a line end: the stream
    // stands after the byte the module took last, and a line end's space
    // follows a 0x0A. The byte is read back through the host's handle,
    // which the stream seeks again before it next reads.
    bool at_line_end() {
        uint32_t pos = 0;
        if (e_.streamTell(cs_, &pos) != 0 || pos == 0) return false;
        VwBlockFile *b = block_;
        uint32_t hostPos = 0;
        if (b->tell(b, &hostPos) != 0) return false;
        unsigned char byte = 0;
        uint32_t got = 0;
        const bool read = b->seek(b, 0, pos - 1) == 0 && b->read(b, &byte, 1, &got) == 0 && got == 1;
        b->seek(b, 0, hostPos);
        return read && byte == 0x0A;
    }
    // While the sink wants line joins, end_ stands at next_, so that every
    // character takes other_char() and each space is looked at there.
    void watch_line_joins() {
        joins_ = sink_->wants_line_joins();
        end_ = joins_ ? next_ : chars_.data() + chars_.size() - 1;
    }
    // Most characters only wait in the buffer (dropped at the flush after
    // a failure): one compare for the byte, one for the room, which is
    // also none while line joins are watched. A control byte goes to the
    // buffer too, as in other_char(). The rest take slow_char(), whose
    // arguments stand where they arrived, so the call is a jump.
    static void on_char(int32_t c, intptr_t u, intptr_t) {
        Document *d = self(u);
        char *at = d->next_;
        if (static_cast<uint32_t>(c) <= 255u && at != d->end_) [[likely]] {
            *at = static_cast<char>(c);
            d->next_ = at + 1;
            return;
        }
        slow_char(c, u);
    }
    [[gnu::noinline]] static void slow_char(int32_t c, intptr_t u) { self(u)->other_char(c); }
    void other_char(int32_t c) {
        if (error_) {
            next_ = chars_.data();
            watch_line_joins();
            return;
        }
        const auto u = reinterpret_cast<intptr_t>(this);
        if (c == 32 && joins_ && at_line_end()) {
            guarded(u, [&](Sink &s) { s.line_join(); });
            return;
        }
        if (c < 0 || c > 255) { // never sent; kept apart from the runs
            guarded(u, [&](Sink &s) { s.character(c); });
            return;
        }
        *next_++ = static_cast<char>(c);
        if (next_ == chars_.data() + chars_.size()) flush_characters();
        if (joins_) end_ = next_;
    }
    // Codes convert to their enums as they are: every int32_t is a value
    // of each (fixed underlying type), named or not.
    static void on_kind(int32_t c, int32_t k, intptr_t u, intptr_t) {
        guarded(u, [&](Sink &s) { s.markup(c, static_cast<CharKind>(k)); });
    }
    static void on_special(int32_t code, int32_t, intptr_t u, intptr_t) {
        guarded(u, [&](Sink &s) { s.special(static_cast<Special>(code)); });
    }
    static void on_attr(int32_t a, int32_t on, intptr_t u, intptr_t) {
        guarded(u, [&](Sink &s) { s.attribute(static_cast<Attribute>(a), on != VW_ATTR_OFF); });
    }
    static void on_align(int32_t a, intptr_t u, intptr_t) {
        guarded(u, [&](Sink &s) { s.alignment(static_cast<Align>(a)); });
    }
    static void on_indents(int32_t l, int32_t r, int32_t f, intptr_t u, intptr_t) {
        guarded(u, [&](Sink &s) { s.indents(l, r, f); });
    }
    static void on_bounds(int32_t l, int32_t r, intptr_t u, intptr_t) { guarded(u, [&](Sink &s) { s.text_bounds(l, r); }); }
    static void on_section(int32_t n, intptr_t u, intptr_t) { guarded(u, [&](Sink &s) { s.section(n); }); }
    static void on_variant(int32_t n, intptr_t u, intptr_t) { guarded(u, [&](Sink &s) { s.variant(n); }); }
    static int32_t on_break(int32_t kind, int32_t, intptr_t u, intptr_t) {
        Document *d = self(u);
        if (kind == VW_BREAK_END) {
            guarded(u, [&](Sink &s) { s.end_of_text(); });
            d->ended_ = true;
            return VW_BREAK_END_CHUNK;
        }
        guarded(u, [&](Sink &s) { s.paragraph_break(); });
        // After a sink failure the chunk ends at the first break.
        return (d->error_ || d->chunking_ == Chunking::Paragraph) ? VW_BREAK_END_CHUNK : 0;
    }

    template <typename Fn> void put(int16_t id, Fn fn) { e_.setSoRtn(id, reinterpret_cast<SORtn>(fn), proc_); }
    void install() {
        put<SOEmitCharRtn>(SOEmitChar, &on_char);
        put<SOEmitCharKindRtn>(SOEmitCharKind, &on_kind);
        put<SOEmitSpecialRtn>(SOEmitSpecial, &on_special);
        put<SOSetAttrRtn>(SOSetAttr, &on_attr);
        put<SOSetAlignRtn>(SOSetAlign, &on_align);
        put<SOSetIndentsRtn>(SOSetIndents, &on_indents);
        put<SOSetTextBoundsRtn>(SOSetTextBounds, &on_bounds);
        put<SOEmitBreakRtn>(SOEmitBreak, &on_break);
        put<SOSetSectionRtn>(SOSetSection, &on_section);
        put<SOSelectVariantRtn>(SOSelectVariant, &on_variant);
        e_.setUser(reinterpret_cast<intptr_t>(this), 0, proc_);
    }
    void release() {
        e_.streamClose(cs_, proc_);
        VwBlockFile *block = nullptr;
        e_.localDown(cs_, &block, proc_);
        e_.freeProc(proc_);
    }
    void rethrow() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

    Module module_; // keeps a loaded library mapped while the Document lives
    EntryPoints e_;
    Sink *sink_;
    Chunking chunking_;
    Vw3Proc *proc_ = nullptr;
    VwCharFile *cs_ = nullptr;
    VwFileInfo info_{};
    uint64_t fingerprint_ = 0;
    Source *source_ = nullptr;
    bool ended_ = false;
    std::exception_ptr error_;
    VwBlockFile *block_ = nullptr;
    std::array<char, 4096> chars_{};
    char *next_ = chars_.data();                      // after the characters waiting in chars_
    char *end_ = chars_.data() + chars_.size() - 1;   // room for one more left to other_char()
    bool joins_ = false;                              // the sink's wants_line_joins(), as last seen
    std::unique_ptr<Source> owned_; // last: released after the instance
};

} // namespace vw3

#endif // C++20
#endif
