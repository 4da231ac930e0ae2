// Golden trace tests: each file under cases/ and samples/ holds a document,
// the host's answers to SOEmitBreak and the output calls expected, one per
// line. Every file is replayed three ways:
//   1. in one go, with host reads of 2048, 7 and 1 bytes: identical output;
//   2. with every paragraph break answered 1 (one chunk per break): once the
//      calls that each chunk start re-sends are removed, the same output;
//   3. resumed: each chunk read again after restoring the save block and
//      the stream position taken before it: the same calls.
// After every read the expected part holds a line with the save block and
// the stream position that the host would record there; every replay
// checks them too.
// VW3_UPDATE_GOLDEN=1 rewrites the expected part from the output of (1).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "input/char_stream.h"
#include "interface/vw3proc.h"
#include "test_host.h"
#include "trace_file.h"

using namespace vw3test;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- files

using Trace = TraceFile;

Trace parse_trace(const fs::path &path) { return parse_trace_file(path, VW3_SAMPLES_DIR); }

// ---------------------------------------------------------------- output

bool plain(std::int32_t c) { return c >= 0x20 && c <= 0x7E; }

void put_quoted(std::string &out, std::int32_t c) {
    static const char hex[] = "0123456789ABCDEF";
    if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
    } else if (plain(c)) {
        out += static_cast<char>(c);
    } else {
        out += "\\x";
        out += hex[(c >> 4) & 0xF];
        out += hex[c & 0xF];
    }
}

struct SavePoint {
    std::array<unsigned char, VW3_SAVE_SIZE> block{};
    std::uint32_t pos = 0;
    std::size_t nextAnswer = 0;
};

SavePoint take_save_point(Session &s) {
    SavePoint p;
    VwGetData(p.block.data(), s.proc);
    EXPECT_EQ(VwStreamTell(s.cs, &p.pos), 0);
    p.nextAnswer = s.recorder.nextAnswer;
    return p;
}

// `save <bytes> pos N`: the 20 bytes in hex, a group per field (resumePos,
// curMargins, variantNum, the six attribute flags, lineMode, dotLineDone,
// centerLine, spare, marginCount), each field least significant byte first
// whatever the platform's order, so that one file serves every platform.
std::string save_line(const SavePoint &p) {
    static const char hex[] = "0123456789ABCDEF";
    static constexpr std::array<std::size_t, 9> kFieldSizes{4, 2, 2, 6, 1, 1, 1, 1, 2};
    static_assert(kFieldSizes[0] + kFieldSizes[1] + kFieldSizes[2] + kFieldSizes[3] +
                      kFieldSizes[4] + kFieldSizes[5] + kFieldSizes[6] + kFieldSizes[7] +
                      kFieldSizes[8] ==
                  VW3_SAVE_SIZE);
    std::string out = "save";
    std::size_t at = 0;
    for (std::size_t size : kFieldSizes) {
        out += ' ';
        // The flags are single bytes; only multi-byte fields have an order.
        const bool swap = std::endian::native == std::endian::big && size != 6;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char b = p.block[at + (swap ? size - 1 - i : i)];
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
        at += size;
    }
    return out + " pos " + std::to_string(p.pos);
}

// One line per call, except that a run of SOEmitChar with values 0x20 to
// 0xFF prints as `text "..."` and a run of SOEmitCharKind(c, 6) with c
// 0x20 to 0x7E as `markup "..."`, one character per call (\" \\ \xHH).
// Long runs go on in a further line of the same kind. With `after`, the
// save line of each read follows its calls.
std::vector<std::string> render(const std::vector<std::vector<Call>> &reads,
                                const std::vector<SavePoint> *after = nullptr) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < reads.size(); ++r) {
        const std::vector<Call> &calls = reads[r];
        out.emplace_back("VwStreamRead");
        std::string run;
        std::size_t runChars = 0;
        const char *runKind = nullptr;
        auto flush = [&] {
            if (runKind != nullptr) out.push_back(std::string(runKind) + " \"" + run + "\"");
            run.clear();
            runChars = 0;
            runKind = nullptr;
        };
        for (const Call &c : calls) {
            const char *kind = nullptr;
            if (c.id == SOEmitChar && c.args[0] >= 0x20 && c.args[0] <= 0xFF)
                kind = "text";
            else if (c.id == SOEmitCharKind && c.args[1] == VW_KIND_MARKUP && plain(c.args[0]))
                kind = "markup";
            if (kind == nullptr) {
                flush();
                out.push_back(to_string(c));
                continue;
            }
            if (runKind != kind) flush();
            runKind = kind;
            put_quoted(run, c.args[0]);
            ++runChars;
            if (runChars >= 64 || (runChars >= 48 && c.args[0] == ' ')) flush();
        }
        flush();
        if (after != nullptr && r < after->size()) out.push_back(save_line((*after)[r]));
    }
    return out;
}

std::vector<std::string> render_one(const std::vector<Call> &calls) {
    return render(std::vector<std::vector<Call>>{calls});
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    return text;
}

// ---------------------------------------------------------------- runs

struct Conversion {
    std::vector<Call> section;
    std::vector<std::vector<Call>> reads;
    std::vector<std::int32_t> answers; // given to each break, in order
    std::vector<SavePoint> saves;      // taken before each read (when resuming)
    std::vector<SavePoint> after;      // taken after each read
};

bool is_break(const Call &c, std::int32_t kind) {
    return c.id == SOEmitBreak && c.args.size() == 2 && c.args[0] == kind;
}

// Inside SOEmitChar the stream stands right after the byte the character
// came from (after the 0x0A for the space that joins two lines), and the
// stream record holds together, so that a host may ask for the position
// from its routine; the C++ API does, to tell line joins apart. Empty when
// it does, else what is wrong.
std::string position_fault(VwCharFile *cs, const std::string &doc, std::int32_t ch) {
    if (cs->count >= 0 && cs->next != cs->buf + (cs->valid - static_cast<std::uint32_t>(cs->count)))
        return "next does not stand at buf + valid - count";
    const std::uint32_t pos = VwCharTell(cs);
    if (pos == 0 || pos > doc.size()) return "position " + std::to_string(pos) + " is outside the document";
    const auto before = static_cast<unsigned char>(doc[pos - 1]);
    if (before == ch || (ch == ' ' && before == 0x0A)) return {};
    return "character " + std::to_string(ch) + " at position " + std::to_string(pos) +
           ", after byte " + std::to_string(before);
}

constexpr std::size_t kMaxReads = 20000;
constexpr std::size_t kMaxCalls = 2000000;

// Convert the whole document: VwStreamRead again and again until `ends`
// reads have ended at an end break answered 1.
Conversion convert(const Trace &t, std::uint32_t maxRead, const BreakScript &script, bool save) {
    Session s(t.document, maxRead);
    s.recorder.script = script;
    Conversion run;
    std::string positionFault;
    s.recorder.onCall = [&](const Call &c) {
        if (c.id == SOEmitChar && positionFault.empty())
            positionFault = position_fault(s.cs, t.document, c.args[0]);
        // A reader that never stops gets every break answered 1.
        if (s.recorder.calls.size() > kMaxCalls) {
            s.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
            s.recorder.nextAnswer = 0;
        }
        if (c.id == SOEmitBreak) {
            // Recorder answers right after this; mirror its choice.
            const Recorder &r = s.recorder;
            run.answers.push_back(r.nextAnswer < r.script.answers.size()
                                      ? r.script.answers[r.nextAnswer]
                                      : (c.args[0] == VW_BREAK_END ? r.script.end
                                                                   : r.script.paragraph));
        }
    };
    s.open();
    run.section = s.recorder.calls;
    int ends = 0;
    while (ends < t.ends) {
        if (run.reads.size() >= kMaxReads || s.recorder.calls.size() > kMaxCalls) {
            ADD_FAILURE() << "conversion does not end";
            break;
        }
        if (save) run.saves.push_back(take_save_point(s));
        run.reads.push_back(s.read_chunk());
        run.after.push_back(take_save_point(s));
        // A read ends right after a break answered 1; only the 0x14 handler
        // sends one more call, the SOSetAlign(1) that ends centring.
        const auto &calls = run.reads.back();
        std::size_t last = calls.size();
        while (last > 0 && calls[last - 1].id != SOEmitBreak) --last;
        const bool tailOk = last + 1 >= calls.size() &&
                            (last == calls.size() ||
                             (calls.back().id == SOSetAlign && calls.back().args[0] == VW_ALIGN_LEFT));
        if (last == 0 || run.answers.empty() || run.answers.back() != VW_BREAK_END_CHUNK || !tailOk) {
            ADD_FAILURE() << "read " << run.reads.size() << " did not end at a break answered 1";
            break;
        }
        ends += is_break(calls[last - 1], VW_BREAK_END);
    }
    EXPECT_EQ(positionFault, "") << "stream inside SOEmitChar (maxRead " << maxRead << ")";
    if (!save) return run;

    // Resume at every saved point, last first, so that each restore moves
    // the stream back; the chunk must come out call for call the same and
    // end with the same save block and position.
    s.recorder.onCall = nullptr;
    for (std::size_t k = run.saves.size(); k-- > 0;) {
        const SavePoint &p = run.saves[k];
        VwSetData(p.block.data(), s.proc);
        EXPECT_EQ(VwStreamSeek(s.cs, &p.pos), 0);
        s.recorder.nextAnswer = p.nextAnswer;
        const std::vector<Call> again = s.read_chunk();
        EXPECT_EQ(joined(render_one(again)), joined(render_one(run.reads[k])))
            << "chunk " << k + 1 << " resumed at position " << p.pos << " (maxRead " << maxRead
            << ")";
        EXPECT_EQ(save_line(take_save_point(s)), save_line(run.after[k]))
            << "save block after chunk " << k + 1 << " resumed (maxRead " << maxRead << ")";
    }
    return run;
}

// ---------------------------------------------------------------- chunks

// Whether a read ended at the break of a layout keyword line: its last
// calls are the keyword ("..LAYOUT" or "..TWFMT "), up to three number
// bytes, all as markup, then the paragraph break. That line's indents
// come with the next chunk start instead of after the break.
bool ends_at_layout_keyword_break(const std::vector<Call> &calls) {
    if (calls.empty() || !is_break(calls.back(), VW_BREAK_PARAGRAPH)) return false;
    std::string markup; // the markup run before the break, in order
    for (std::size_t i = calls.size() - 1; i-- > 0 && markup.size() < 11;) {
        const Call &c = calls[i];
        if (c.id != SOEmitCharKind || c.args[1] != VW_KIND_MARKUP) break;
        markup.insert(markup.begin(), static_cast<char>(c.args[0] & 0xFF));
    }
    for (std::size_t n = 0; n <= 3 && n + 8 <= markup.size(); ++n) {
        const std::string word = markup.substr(markup.size() - n - 8, 8);
        if (word == "..LAYOUT" || word == "..TWFMT ") return true;
    }
    return false;
}

// The reads with their chunk starts taken out, as one call sequence. Each
// chunk start is checked against what the host has been told so far: the
// attributes that are on (in save-block order), the text
// bounds, the indents last sent and the variant last selected.
std::vector<Call> without_chunk_starts(const std::vector<std::vector<Call>> &reads) {
    static const std::array<std::int32_t, VW_ATTR_COUNT> kOrder{VW_ATTR_SAVE_ORDER};
    std::vector<Call> content;
    std::vector<std::int32_t> attrsOn;
    std::vector<std::int32_t> indents, variant;
    for (std::size_t r = 0; r < reads.size(); ++r) {
        SCOPED_TRACE("chunk start of read " + std::to_string(r + 1));
        const std::vector<Call> &calls = reads[r];
        std::size_t i = 0;
        std::vector<std::int32_t> resent;
        for (; i < calls.size() && calls[i].id == SOSetAttr; ++i) {
            EXPECT_EQ(calls[i].args[1], VW_ATTR_ON);
            resent.push_back(calls[i].args[0]);
        }
        std::vector<std::int32_t> on;
        for (std::int32_t a : kOrder)
            if (std::find(attrsOn.begin(), attrsOn.end(), a) != attrsOn.end()) on.push_back(a);
        EXPECT_EQ(resent, on) << "attributes re-sent";
        if (i + 3 > calls.size() || calls[i].id != SOSetTextBounds ||
            calls[i + 1].id != SOSetIndents || calls[i + 2].id != SOSelectVariant) {
            ADD_FAILURE() << "no chunk start:\n" << to_string(calls);
            continue;
        }
        EXPECT_EQ(calls[i].args, (std::vector<std::int32_t>{VW3_TEXT_BOUND_LEFT, VW3_TEXT_BOUND_RIGHT}));
        const bool deferred = r > 0 && ends_at_layout_keyword_break(reads[r - 1]);
        if (r > 0 && !deferred) {
            EXPECT_EQ(calls[i + 1].args, indents) << "indents re-sent";
            EXPECT_EQ(calls[i + 2].args, variant) << "variant re-sent";
        }
        if (deferred) content.push_back(calls[i + 1]);
        indents = calls[i + 1].args;
        variant = calls[i + 2].args;
        for (i += 3; i < calls.size(); ++i) {
            const Call &c = calls[i];
            content.push_back(c);
            if (c.id == SOSetIndents) indents = c.args;
            if (c.id == SOSelectVariant) variant = c.args;
            if (c.id == SOSetAttr) {
                std::erase(attrsOn, c.args[0]);
                if (c.args[1] == VW_ATTR_ON) attrsOn.push_back(c.args[0]);
            }
        }
    }
    return content;
}

// ---------------------------------------------------------------- tests

std::vector<fs::path> golden_files() { return trace_files(VW3_GOLDEN_DIR, {"cases", "samples"}); }

std::vector<std::string> lines_of(const Conversion &run) {
    std::vector<std::string> out;
    for (const Call &c : run.section) out.push_back(to_string(c));
    for (auto &l : render(run.reads, &run.after)) out.push_back(std::move(l));
    return out;
}

class Golden : public ::testing::TestWithParam<fs::path> {};

TEST_P(Golden, Replay) {
    const Trace t = parse_trace(GetParam());

    // 1. One go, three read sizes.
    const Conversion oneGo = convert(t, 2048, t.script, false);
    const std::vector<std::string> got = lines_of(oneGo);
    for (std::uint32_t size : {7u, 1u})
        EXPECT_EQ(joined(lines_of(convert(t, size, t.script, false))), joined(got))
            << "host reads of " << size << " bytes";

    const char *update = std::getenv("VW3_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream out(t.path, std::ios::binary | std::ios::trunc);
        out << joined(t.header) << joined(got);
    } else {
        EXPECT_EQ(joined(got), joined(t.expected)) << "output of " << t.path.filename();
    }

    // 2. One chunk per break. End breaks keep the answers of the one-go run,
    // since they decide what is converted at all.
    BreakScript perBreak{{}, VW_BREAK_END_CHUNK, VW_BREAK_END_CHUNK};
    {
        std::size_t n = 0;
        for (const auto &calls : oneGo.reads)
            for (const Call &c : calls)
                if (c.id == SOEmitBreak) {
                    perBreak.answers.push_back(c.args[0] == VW_BREAK_END ? oneGo.answers[n] : VW_BREAK_END_CHUNK);
                    ++n;
                }
    }
    const std::vector<Call> reference = without_chunk_starts(oneGo.reads);
    // The save lines of this run are not those of the one-go run: a layout
    // keyword break answered 1 leaves resumePos as it was. They must not
    // depend on the size of the host's reads.
    std::vector<std::string> chunkedSaves;
    for (std::uint32_t size : {2048u, 7u}) {
        SCOPED_TRACE("chunk per break, host reads of " + std::to_string(size));
        // 3. Resumed, inside convert().
        const Conversion chunked = convert(t, size, perBreak, true);
        EXPECT_EQ(joined(render_one(without_chunk_starts(chunked.reads))),
                  joined(render_one(reference)));
        std::vector<std::string> lines;
        for (const SavePoint &p : chunked.after) lines.push_back(save_line(p));
        if (chunkedSaves.empty())
            chunkedSaves = lines;
        else
            EXPECT_EQ(joined(lines), joined(chunkedSaves)) << "save lines differ by read size";
    }
}

std::string test_name(const ::testing::TestParamInfo<fs::path> &info) {
    std::string name = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Traces, Golden, ::testing::ValuesIn(golden_files()), test_name);

// ---------------------------------------------------------------- units

// Margin entry 1..199 all set by layout lines (slash at column 1: right
// 144, second indent 12096), so that any read of a table entry other than
// entry 0 shows.
std::string full_table_document() {
    std::string doc = "x";
    for (int i = 0; i < 199; ++i) doc += "\xFA\\/\r\n";
    return doc;
}

std::vector<std::int32_t> chunk_start_indents(const std::vector<Call> &calls) {
    for (const Call &c : calls)
        if (c.id == SOSetIndents) return c.args;
    return {};
}

// A restored save block may hold any curMargins; outside 0..199 the chunk
// start reads the default entry and the block keeps the value.
TEST(MarginIndex, RestoredOutOfRangeReadsDefaultEntry) {
    struct Case {
        std::int16_t index;
        std::vector<std::int32_t> indents;
    };
    const std::vector<std::int32_t> def{0, 2880, 0}, filled{0, 12096, 0};
    const Case cases[] = {{999, def},   {-99, def},   {250, def},    {200, def}, {-1, def},
                          {32767, def}, {-32768, def}, {0, def},     {1, filled}, {199, filled}};
    Session s(full_table_document());
    s.open();
    s.read_chunk();
    for (const Case &c : cases) {
        SCOPED_TRACE("curMargins " + std::to_string(c.index));
        Vw3Save block{};
        VwGetData(&block, s.proc);
        block.curMargins = c.index;
        VwSetData(&block, s.proc);
        const std::uint32_t start = 0;
        ASSERT_EQ(VwStreamSeek(s.cs, &start), 0);
        EXPECT_EQ(chunk_start_indents(s.read_chunk()), c.indents);
        Vw3Save after{};
        VwGetData(&after, s.proc);
        EXPECT_EQ(after.curMargins, c.index);
    }
}

// A layout keyword line out of range keeps its number in curMargins.
TEST(MarginIndex, LayoutKeywordLineKeepsItsNumber) {
    for (const char *number : {"999", "-99", "250"}) {
        SCOPED_TRACE(number);
        Session s(std::string("..LAYOUT") + number + "\r\n\r\nA" + full_table_document());
        s.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
        s.open();
        s.read_chunk(); // ends at the break after the keyword line
        Vw3Save block{};
        VwGetData(&block, s.proc);
        EXPECT_EQ(block.curMargins, std::stoi(number));
        EXPECT_EQ(chunk_start_indents(s.read_chunk()), (std::vector<std::int32_t>{0, 2880, 0}));
    }
}

// The prescan stops storing at 200 entries but reads on to the end, then
// rewinds; the report in VwFileInfo is byte-exact; the section is
// announced with one call.
TEST(Open, FullTableReportAndRewind) {
    std::string doc = full_table_document() + "\xFA\\--/\r\n";
    Session s(doc);
    std::memset(&s.info, 0xEE, sizeof s.info);
    s.open();
    EXPECT_EQ(s.proc->save.marginCount, 200);
    EXPECT_EQ(s.proc->margins[199].right, 144);
    EXPECT_EQ(s.proc->save.curMargins, 1);
    EXPECT_EQ(VwCharTell(s.cs), 0u);
    std::uint32_t placed = 0;
    for (const BlockCall &c : s.file.callLog)
        if (c.kind == BlockCall::Read) placed += c.b;
    EXPECT_GE(placed, doc.size());
    // 120 and 1 as 16-bit integers in host order, then the name and NUL.
    unsigned char expected[16] = {0, 0, 0, 0, 'V', 'o', 'l', 'k', 's', 'w', 'r', 'i', 't', 'e', 'r', 0};
    const std::uint16_t type = 120, count = 1;
    std::memcpy(expected, &type, 2);
    std::memcpy(expected + 2, &count, 2);
    EXPECT_EQ(0, std::memcmp(&s.info, expected, sizeof expected));
    ASSERT_EQ(s.recorder.calls.size(), 1u);
    EXPECT_EQ(to_string(s.recorder.calls[0]), "SOSetSection(0)");
}

// Only whether a line passed any character matters at its end. A line of
// exactly 65536 characters still joins the next with a space: a 16-bit
// count would have wrapped to 0 and sent a paragraph break instead.
TEST(LineEnd, VeryLongLineStillJoinsWithASpace) {
    for (const std::size_t length : {std::size_t{65535}, std::size_t{65536}, std::size_t{131072}}) {
        SCOPED_TRACE(length);
        Session s(std::string(length, 'a') + "\r\nb");
        s.open();
        const auto calls = s.read_chunk();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(to_string(calls[calls.size() - 3]), "SOEmitChar(32)");
        EXPECT_EQ(to_string(calls[calls.size() - 2]), "SOEmitChar(98)");
        EXPECT_EQ(to_string(calls.back()), "SOEmitBreak(2, 0)");
        std::size_t paragraphBreaks = 0;
        for (const Call &c : calls) paragraphBreaks += c.id == SOEmitBreak && c.args[0] == VW_BREAK_PARAGRAPH;
        EXPECT_EQ(paragraphBreaks, 0u);
    }
}

// A line start near the end of the 2048-byte buffer makes the host calls
// of its look-ahead as written out here on a stream of its own: take the
// leading spaces and c0, note the position, take 7 bytes, seek back, note
// it again, take c1, seek back; then the line's bytes up to its 0x0A. Offsets cover a look-ahead inside the buffer, one that
// ends on its last byte and ones that cross its end, with and without
// spaces.
TEST(LineStart, LookAheadAtTheBufferEndMakesTheSameHostCalls) {
    for (const std::string line : {"Hello", "   Hello", ". x", ".Hello", "x"}) {
        for (std::uint32_t at = 2030; at <= 2052; ++at) {
            SCOPED_TRACE("line \"" + line + "\" at " + std::to_string(at));
            // The first chunk ends at the empty line, right before `line`.
            const std::string doc =
                std::string(at - 4, 'a') + "\r\n\r\n" + line + "\r\n\r\n" + std::string(4096, 't');
            Session s(doc);
            s.recorder.script = BreakScript::always(VW_BREAK_END_CHUNK);
            s.open();
            s.read_chunk();
            ASSERT_EQ(VwCharTell(s.cs), at);
            s.file.callLog.clear();
            const std::vector<Call> calls = s.read_chunk();
            const std::uint32_t end = VwCharTell(s.cs);

            MemoryBlockFile file(doc);
            VwCharFile *cs = VwBlockToChar(&file.block);
            ASSERT_NE(cs, nullptr);
            // As the open step leaves it: read to the end, rewound. Then the
            // lines of the first chunk, the filler and the empty line; then,
            // logged, those of the second: the line and the empty line
            // whose 0x0A ends it.
            while (stream_get(cs) != kEndOfData) {
            }
            VwCharSeek(cs, 0, 0);
            for (int l = 0; l < 4; ++l) {
                if (l == 2) file.callLog.clear();
                int c = stream_get(cs);
                while (c == ' ') c = stream_get(cs);
                const std::uint32_t afterFirst = VwCharTell(cs);
                for (int i = 0; i < 7; ++i) stream_get(cs);
                VwCharSeek(cs, afterFirst, 0);
                stream_get(cs);
                VwCharSeek(cs, afterFirst, 0);
                while (c != '\n') c = stream_get(cs);
            }
            EXPECT_EQ(to_string(s.file.callLog), to_string(file.callLog));
            EXPECT_EQ(VwCharTell(cs), end);
            VwCharToBlock(cs);

            std::string text;
            for (const Call &c : calls)
                if (c.id == SOEmitChar) text += static_cast<char>(c.args[0]);
            EXPECT_EQ(text, line.substr(line.find_first_not_of(' ')) + " ");
        }
    }
}

} // namespace
