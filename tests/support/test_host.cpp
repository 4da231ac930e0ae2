/*
 * Backs the module's file and output callbacks with memory, so a test can script both sides and
 * look at the traffic afterwards. A Session allocates the instance, hands it its MemoryBlockFile
 * and installs its Recorder; file calls then reach the mem_ functions, and output reaches the on_
 * functions, which go through record. The callbacks find their object by a cast, from the block
 * pointer or from user word 1, so both objects must stay at one address while the instance lives.
 * Files opened by name come from one registry shared by the whole process.
 */
#include "test_host.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vw3test {

namespace {

MemoryBlockFile *self(VwBlockFile *block) { return reinterpret_cast<MemoryBlockFile *>(block); }

// Close is logged even with log off, and it takes no number in the count that failAt and failFrom
// go by.
std::int32_t mem_close(VwBlockFile *block) {
    self(block)->closed = true;
    self(block)->callLog.push_back({BlockCall::Close, 0, 0, {}, false});
    return 0;
}

// Places the smallest of the bytes left, the bytes wanted and maxRead: with 10 bytes of data, pos
// 8 and 4 wanted, it places 2. At or past the end it still returns 0, with a count of 0. A failed
// read leaves the count, the buffer and pos untouched.
std::int32_t mem_read(VwBlockFile *block, void *dest, std::uint32_t wanted, std::uint32_t *got) {
    MemoryBlockFile *f = self(block);
    if (f->should_fail()) {
        if (f->log) f->callLog.push_back({BlockCall::Read, wanted, 0, {}, true});
        return -1;
    }
    std::uint32_t n = 0;
    if (f->pos < f->data.size()) {
        n = static_cast<std::uint32_t>(f->data.size() - f->pos);
        if (n > wanted) n = wanted;
        if (n > f->maxRead) n = f->maxRead;
        std::memcpy(dest, f->data.data() + f->pos, n);
        f->pos += n;
    }
    *got = n;
    if (f->log) f->callLog.push_back({BlockCall::Read, wanted, n, {}, false});
    return 0;
}

std::int32_t mem_seek(VwBlockFile *block, std::int32_t mode, std::uint32_t pos) {
    MemoryBlockFile *f = self(block);
    const bool fail = f->should_fail();
    if (f->log) f->callLog.push_back({BlockCall::Seek, static_cast<std::uint32_t>(mode), pos, {}, fail});
    if (fail) return -1;
    return VwSeekTarget(mode, pos, f->data.size(), &f->pos);
}

std::int32_t mem_tell(VwBlockFile *block, std::uint32_t *pos) {
    MemoryBlockFile *f = self(block);
    const bool fail = f->should_fail();
    if (f->log) f->callLog.push_back({BlockCall::Tell, 0, f->pos, {}, fail});
    if (fail) return -1;
    *pos = f->pos;
    return 0;
}

std::int32_t mem_open(VwBlockFile **out, std::int32_t code, const void *spec, std::int32_t) {
    OpenRegistry &reg = open_registry();
    std::string name;
    if (code == VW_OPEN_SIBLING) {
        const auto *sibling = static_cast<const VwSiblingSpec *>(spec);
        reg.lastSiblingHandle = sibling->handle;
        name = sibling->name;
    } else {
        name = static_cast<const char *>(spec);
    }
    // Logged ahead of every check, so refused opens show up in the log too.
    reg.log.push_back({BlockCall::Open, static_cast<std::uint32_t>(code), 0, name, false});
    // Tested before failAll, so it wins when both are set; out is left as the caller had it.
    if (reg.succeedWithoutHandle) return 0;
    if (reg.failAll || (code != VW_OPEN_PATH && code != VW_OPEN_SIBLING)) return -1;
    auto found = reg.files.find(name);
    if (found == reg.files.end()) return -1;
    // The new file works on its own copy of the bytes, and holding it by pointer keeps its address
    // fixed as the vector grows.
    reg.opened.push_back(std::make_unique<MemoryBlockFile>(found->second));
    *out = &reg.opened.back()->block;
    return 0;
}

} // namespace

// Built on first use and kept until the process ends, so what one test sets carries into the next
// unless clear is called.
OpenRegistry &open_registry() {
    static OpenRegistry registry;
    return registry;
}

MemoryBlockFile::MemoryBlockFile(std::string bytes) : data(std::move(bytes)) {
    block = VwBlockFile{mem_close, mem_read, nullptr, mem_seek, mem_tell, nullptr, mem_open};
}

std::size_t MemoryBlockFile::count(BlockCall::Kind kind) const {
    std::size_t n = 0;
    for (const BlockCall &c : callLog) n += c.kind == kind;
    return n;
}

// Numbers the calls from 0 and moves the count on even when nothing fails, so ask once per call.
// With failAt 2 only the third call fails; with failFrom 2 the third and all later ones do.
bool MemoryBlockFile::should_fail() {
    const long n = calls++;
    return n == failAt || (failFrom >= 0 && n >= failFrom);
}

std::string to_string(const std::vector<BlockCall> &log) {
    std::ostringstream out;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const BlockCall &c = log[i];
        if (i) out << ' ';
        const char *bang = c.failed ? "!" : "";
        switch (c.kind) {
        case BlockCall::Read: out << "read" << bang << ':' << c.a << "->" << c.b; break;
        case BlockCall::Seek: out << "seek" << bang << ':' << c.a << ',' << c.b; break;
        case BlockCall::Tell: out << "tell" << bang << ':' << c.b; break;
        case BlockCall::Open: out << "open" << bang << ':' << c.a << ',' << c.name; break;
        case BlockCall::Close: out << "close"; break;
        }
    }
    return out.str();
}

const char *so_name(int id) {
    switch (id) {
    case SOEmitChar: return "SOEmitChar";
    case SOEmitCharKind: return "SOEmitCharKind";
    case SOEmitSpecial: return "SOEmitSpecial";
    case SOSetAttr: return "SOSetAttr";
    case SOSetAlign: return "SOSetAlign";
    case SOSetIndents: return "SOSetIndents";
    case SOSetTextBounds: return "SOSetTextBounds";
    case SOEmitBreak: return "SOEmitBreak";
    case SOSetSection: return "SOSetSection";
    case SOSelectVariant: return "SOSelectVariant";
    default: return "SOUnknown";
    }
}

std::string to_string(const Call &call) {
    std::ostringstream out;
    out << so_name(call.id) << '(';
    for (std::size_t i = 0; i < call.args.size(); ++i) out << (i ? ", " : "") << call.args[i];
    out << ')';
    return out.str();
}

std::string to_string(const std::vector<Call> &calls) {
    std::string text;
    for (const Call &c : calls) text += to_string(c) + "\n";
    return text;
}

namespace {

Recorder *rec(intptr_t user1) { return reinterpret_cast<Recorder *>(user1); }

void record(intptr_t u1, intptr_t u2, int id, std::vector<std::int32_t> args) {
    Recorder *r = rec(u1);
    r->calls.push_back(Call{id, std::move(args), u1, u2});
    if (r->onCall) r->onCall(r->calls.back());
}

void on_char(std::int32_t ch, intptr_t u1, intptr_t u2) { record(u1, u2, SOEmitChar, {ch}); }
void on_char_kind(std::int32_t ch, std::int32_t kind, intptr_t u1, intptr_t u2) {
    record(u1, u2, SOEmitCharKind, {ch, kind});
}
void on_special(std::int32_t code, std::int32_t one, intptr_t u1, intptr_t u2) {
    record(u1, u2, SOEmitSpecial, {code, one});
}
void on_attr(std::int32_t attr, std::int32_t state, intptr_t u1, intptr_t u2) {
    record(u1, u2, SOSetAttr, {attr, state});
}
void on_align(std::int32_t align, intptr_t u1, intptr_t u2) { record(u1, u2, SOSetAlign, {align}); }
void on_indents(std::int32_t l, std::int32_t r, std::int32_t f, intptr_t u1, intptr_t u2) {
    record(u1, u2, SOSetIndents, {l, r, f});
}
void on_bounds(std::int32_t l, std::int32_t r, intptr_t u1, intptr_t u2) {
    record(u1, u2, SOSetTextBounds, {l, r});
}
std::int32_t on_break(std::int32_t kind, std::int32_t zero, intptr_t u1, intptr_t u2) {
    // Recording comes first, so an onCall hook can still change the script that answers this very
    // break.
    record(u1, u2, SOEmitBreak, {kind, zero});
    return rec(u1)->answer_break(kind);
}
void on_section(std::int32_t section, intptr_t u1, intptr_t u2) {
    record(u1, u2, SOSetSection, {section});
}
void on_variant(std::int32_t variant, intptr_t u1, intptr_t u2) {
    record(u1, u2, SOSelectVariant, {variant});
}

// Naming the expected type at each use makes the compiler check the handler's signature before the
// cast hides it.
template <typename Fn> SORtn generic(Fn fn) { return reinterpret_cast<SORtn>(fn); }

} // namespace

void Recorder::install(Vw3Proc *proc, intptr_t user2) {
    VwSetSoRtn(SOEmitChar, generic<SOEmitCharRtn>(on_char), proc);
    VwSetSoRtn(SOEmitCharKind, generic<SOEmitCharKindRtn>(on_char_kind), proc);
    VwSetSoRtn(SOEmitSpecial, generic<SOEmitSpecialRtn>(on_special), proc);
    VwSetSoRtn(SOSetAttr, generic<SOSetAttrRtn>(on_attr), proc);
    VwSetSoRtn(SOSetAlign, generic<SOSetAlignRtn>(on_align), proc);
    VwSetSoRtn(SOSetIndents, generic<SOSetIndentsRtn>(on_indents), proc);
    VwSetSoRtn(SOSetTextBounds, generic<SOSetTextBoundsRtn>(on_bounds), proc);
    VwSetSoRtn(SOEmitBreak, generic<SOEmitBreakRtn>(on_break), proc);
    VwSetSoRtn(SOSetSection, generic<SOSetSectionRtn>(on_section), proc);
    VwSetSoRtn(SOSelectVariant, generic<SOSelectVariantRtn>(on_variant), proc);
    VwSetUser(reinterpret_cast<intptr_t>(this), user2, proc);
}

// Scripted answers are used up by breaks of both kinds alike. With answers {5}, the first break
// gets 5 and later ones fall back by kind.
std::int32_t Recorder::answer_break(std::int32_t kind) {
    if (nextAnswer < script.answers.size()) return script.answers[nextAnswer++];
    return kind == VW_BREAK_END ? script.end : script.paragraph;
}

Session::Session(std::string document, std::uint32_t maxRead) : file(std::move(document)) {
    file.maxRead = maxRead;
    proc = VwAllocProc();
    if (proc == nullptr) throw std::bad_alloc();
    VwLocalUp(&file.block, &cs, proc);
    if (cs == nullptr) {
        // A constructor that throws never gets its destructor run, so proc has to be freed here.
        VwFreeProc(proc);
        throw std::bad_alloc();
    }
    recorder.install(proc);
}

// cs goes down while proc still exists, as that call takes both. Nothing is freed through block:
// the file member owns its storage and, like recorder, outlives this body.
Session::~Session() {
    VwBlockFile *block = nullptr;
    if (cs != nullptr) VwLocalDown(cs, &block, proc);
    VwFreeProc(proc);
}

void Session::open() {
    VwStreamOpen(cs, 0, 0, &info, proc);
    VwStreamSection(cs, proc);
}

std::vector<Call> Session::read_chunk() {
    // An index, since an iterator would go stale if new calls made the vector grow. Calls recorded
    // during open lie before it and stay out of the result.
    const std::size_t before = recorder.calls.size();
    VwStreamRead(cs, proc);
    return {recorder.calls.begin() + static_cast<long>(before), recorder.calls.end()};
}

std::string unescape(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text stands for itself.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char e = text[++i];
        switch (e) {
        case 'n': out += '\x0A'; break;
        case 'r': out += '\x0D'; break;
        case 't': out += '\x09'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case 'x':
            // i is at the x here and two more characters must follow: \x41 alone has i 1 and size
            // 4 and passes, while \x4 has size 3 and throws.
            if (i + 2 >= text.size()) throw std::invalid_argument("bad \\x escape");
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default: throw std::invalid_argument(std::string("unknown escape \\") + e);
        }
    }
    return out;
}

} // namespace vw3test
