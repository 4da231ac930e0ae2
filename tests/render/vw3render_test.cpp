// The document layer: events from documents, resume points, the line
// layout, the generators fed a synthetic call sequence, and the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sanitizers.h"
#include "vw3render.hpp"

namespace {

// Every event as a short token, in order.
struct Recorder : vw3::DocumentHandler {
    std::string log;
    // Static, because the line sinks further down use it without a Recorder.
    static std::string utf8(std::u32string_view t) {
        std::string s;
        for (char32_t c : t) vw3::append_utf8(s, c);
        return s;
    }
    // Centre and right alignment get a letter, any other none: "Pc[" opens a centred paragraph and
    // "P[" a left-aligned one.
    void paragraph_start(const vw3::ParagraphStyle &s) override {
        log += "P";
        if (s.align == vw3::Align::Center) log += "c";
        if (s.align == vw3::Align::Right) log += "r";
        log += "[";
    }
    // The letter tells how the paragraph ended: e for an empty line, m for a paragraph mark, t for
    // the end of the text.
    void paragraph_end(vw3::ParagraphEnd how) override {
        log += how == vw3::ParagraphEnd::EmptyLine ? "]e " : how == vw3::ParagraphEnd::ParagraphMark ? "]m " : "]t ";
    }
    // Quotes show where a run begins and ends, so two runs in a row read 'ab''cd'. joined_runs
    // depends on this form.
    void text(const vw3::TextRun &run) override { log += "'" + utf8(run.text()) + "'"; }
    void style_changed(const vw3::CharStyle &s) override { log += "<" + std::to_string(s.styles.bits()) + ">"; }
    void hard_space() override { log += "~"; }
    void hard_hyphen() override { log += "="; }
    void page_break() override { log += "/page/"; }
    void paragraph_align(vw3::Align) override { log += "/align/"; }
    void ruler(const vw3::Ruler &r) override {
        log += "R(" + std::to_string(r.left) + "," + std::to_string(r.right) + "," + std::to_string(r.indent) + ")";
    }
    void dot_command(const vw3::DotCommand &d) override { log += "D(" + utf8(d.text) + ")"; }
    // The parts come in a fixed order: kind, number, side, option letter, alignment, runs.
    // "..HEAD1OC Title" gives H{n1 odd optC C|0:Title}, where optC is the letter as found and the
    // C after it the alignment that came of it. Parts that are absent leave no token, but the
    // alignment is written in any case, with L for neither centre nor right.
    void header_footer(const vw3::HeaderFooter &hf) override {
        log += hf.footer ? "F{" : "H{";
        if (hf.number) log += "n" + std::to_string(*hf.number) + " ";
        if (hf.selector == vw3::PageSelector::Odd) log += "odd ";
        if (hf.selector == vw3::PageSelector::Even) log += "even ";
        if (hf.option != 0) log += std::string("opt") + hf.option + " ";
        log += hf.align == vw3::Align::Center ? "C" : hf.align == vw3::Align::Right ? "R" : "L";
        for (const vw3::HeaderRun &r : hf.runs) log += "|" + std::to_string(r.style.styles.bits()) + ":" + utf8(r.text);
        log += "}";
    }
};

// Made at the first call and shared by the tests that read documents. The static must outlive
// their readers, which are given a reference to it.
const vw3::Module &module() {
    static const vw3::Module m = vw3::Module::linked();
    return m;
}

// Reads a whole document and returns its log. The recorder and the source are declared before the
// reader, so they are destroyed after it.
std::string events(const std::string &doc, bool showMarkup = false) {
    Recorder rec;
    vw3::MemorySource src(doc);
    vw3::ReaderOptions opt;
    opt.showMarkup = showMarkup;
    vw3::Reader reader(module(), src, rec, opt);
    reader.read_all();
    return rec.log;
}

// The document is a std::string because one case holds a zero byte, at which a plain C string
// would end.
struct Case {
    const char *name;
    std::string doc;
    std::string want;
};

// Header and footer lines in each spelling the format allows.
TEST(HeaderFooter, EverySpelling) {
    // Without a side letter the blank after the name belongs to the dot command, as in D(..HEAD12
    // ); with one it does not, as in D(..HEADE). Literals are split after \x12 and \xA0 because
    // the b that follows is a hex digit and would join the escape. The hard space case gives its
    // length, 17, so that the bytes after the zero are kept.
    const std::vector<Case> cases = {
        {"digits selector option", "..HEAD1OC Title\nBody\n", "D(..HEAD1OC)H{n1 odd optC C|0:Title}P['Body']t "},
        {"selector, option R", "..FOOT2ER Page #\nBody\n", "D(..FOOT2ER)F{n2 even optR R|0:Page #}P['Body']t "},
        {"option L", "..FOOTOL left\nBody\n", "D(..FOOTOL)F{odd optL L|0:left}P['Body']t "},
        {"selector, no option", "..HEADE x\nBody\n", "D(..HEADE)H{even L|0:x}P['Body']t "},
        {"digits only", "..HEAD12 Title\nBody\n", "D(..HEAD12 )H{n12 L|0:Title}P['Body']t "},
        {"none", "..HEAD Title\nBody\n", "D(..HEAD )H{L|0:Title}P['Body']t "},
        {"lower case", "..foot1oc p. #\nBody\n", "D(..foot1oc)F{n1 odd optC C|0:p. #}P['Body']t "},
        {"attributes inside", "..HEADOR A \x12" "bold\x12 z\nBody\n", "D(..HEADOR)H{odd optR R|0:A |1:bold|0: z}P['Body']t "},
        {"hard space inside", std::string("..HEADOC a\0b\nBody\n", 17), std::string("D(..HEADOC)H{odd optC C|0:a\xC2\xA0" "b}P['Body']t ")},
        {"body after an empty line", "..HEAD T\n\nBody\n", "D(..HEAD )H{L|0:T}P['Body']t "},
    };
    for (const Case &c : cases) EXPECT_EQ(events(c.doc), c.want) << c.name;
}

// A header or footer command with nothing after it: an empty header,
// and the body around it intact.
TEST(HeaderFooter, NothingAfterTheCommand) {
    // A header at the end of the data comes while the paragraph before it is still open, since one
    // line end does not close it: D and H stand between 'Body' and the closing bracket. An empty
    // header has no runs, hence no '|' in its token, but keeps its number, side and alignment.
    const std::vector<Case> cases = {
        {"at the end of the data", "Body\n..HEAD", "P['Body'D(..HEAD)H{L}]t "},
        {"selector at the end", "Body\n..FOOTO", "P['Body'D(..FOOTO)F{odd L}]t "},
        {"digits at the end", "Body\n..FOOT12", "P['Body'D(..FOOT12)F{n12 L}]t "},
        {"line end right after", "..HEAD\nBody\n", "D(..HEAD)H{L}P['Body']t "},
        {"selector, line end", "..HEADO\nBody\n", "D(..HEADO)H{odd L}P['Body']t "},
        {"only spaces after", "..HEADOC   \nBody\n", "D(..HEADOC)H{odd optC C}P['Body']t "},
    };
    for (const Case &c : cases) EXPECT_EQ(events(c.doc), c.want) << c.name;
}

// Resuming at the mark of every chunk gives what the full pass gave from
// there, header lines and rulers included.
TEST(Reader, ResumeAtEveryChunkGivesTheSameEvents) {
    const std::vector<std::string> docs = {
        "..HEAD1OC Title\nBody one\n\nSecond \x12" "bold\x12 text\n\n..FOOTOR Page #\nEnd\x14more\n",
        "\xFA\\----#----/\n\nText\x14..HEADE head \x1f" "u\x1f\n\nLast\n",
        "\x07" "Centred\n\n..PAGE\nAfter\x14\x12" "b\x14x\n",
    };
    for (const std::string &doc : docs) {
        Recorder full;
        vw3::MemorySource src(doc);
        vw3::Reader reader(module(), src, full);
        std::vector<vw3::ReaderPoint> marks;
        std::vector<std::size_t> at;
        // Mark and log length are taken together before each chunk, so at[i] is where the events
        // after marks[i] begin. The first pair belongs to the start of the document.
        do {
            marks.push_back(reader.mark());
            at.push_back(full.log.size());
        } while (reader.next_chunk());
        // With fewer marks the loop below would compare hardly more than the start of the document
        // and prove little.
        ASSERT_GT(marks.size(), 2u) << doc;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            Recorder part;
            vw3::MemorySource src2(doc);
            // A new reader on a new source shares nothing with the first pass but the mark, so the
            // mark has to carry whatever state the reader needs.
            vw3::Reader again(module(), src2, part);
            // Leaves in the log just what comes from the resume point on, which is what the tail
            // of the full log holds.
            part.log.clear();
            again.resume(marks[i]);
            again.read_all();
            EXPECT_EQ(part.log, full.log.substr(at[i])) << "chunk " << i << " of " << doc;
        }
    }
}

// A paragraph is laid out as it arrives: over-long words come in pieces
// that `continues` joins, and the lines are those of a greedy fill.
struct Lines : vw3::LineSink {
    std::string out;
    std::size_t widest = 0;
    // '|' closes a finished line and '+' one whose word goes on in the next call. The widest line
    // is kept so that the long-word check can test the limit without storing the lines.
    void line(const vw3::Line &l) override {
        out.append(static_cast<std::size_t>(l.column), ' ');
        for (const vw3::LineRun &r : l.runs) out += Recorder::utf8(r.text);
        widest = std::max(widest, l.width());
        out += l.continues ? "+" : "|";
    }
};

TEST(LineLayout, StreamsLinesAndPieces) {
    struct LayoutCase {
        const char *name;
        std::u32string text;
        int32_t width;
        bool wrap;
        std::string want;
    };
    // In the case of the long word, "x" stands alone because the ten letters do not fit beside it;
    // they then come as 4 + 4 + 2. The last piece "ij" closes its line although "ij y" would fill
    // just 4 columns: a word wider than the line shares it with no other. In "a  b c" the text is
    // exactly 6 wide and still fits.
    const std::vector<LayoutCase> cases = {
        {"fill", U"aa bb cc dd", 6, true, "aa bb|cc dd|"},
        {"spaces kept inside", U"a  b c", 6, true, "a  b c|"},
        {"spaces at a break dropped", U"aaa     bbb", 5, true, "aaa|bbb|"},
        {"trailing spaces dropped", U"ab   ", 4, true, "ab|"},
        {"long word in pieces", U"x abcdefghij y", 4, true, "x|abcd+efgh+ij|y|"},
        {"unwrapped", U"  a  b  ", 4, false, "  a  b|"},
    };
    for (const LayoutCase &c : cases) {
        Lines sink;
        vw3::LineLayout layout(sink, vw3::LayoutOptions{c.width, c.wrap});
        vw3::ParagraphStyle ps;
        // No indents, so the width of the case is the whole line and each line starts at column 0.
        ps.indents = {0, 0, 0};
        layout.start(ps);
        layout.add(c.text, vw3::CharStyle{});
        // The last line is still held until here, because more text could have joined it.
        layout.end();
        EXPECT_EQ(sink.out, c.want) << c.name;
    }
    // A word of a million characters never stands whole in one line call.
    Lines sink;
    vw3::LineLayout layout(sink, vw3::LayoutOptions{80, true});
    layout.start(vw3::ParagraphStyle{});
    // The word arrives in 1000 calls of 1000 characters with no space between, so the layout has
    // to join the calls and cut by width. Neither '+' nor '|' is a 'w', so the count below shows
    // that no character was lost or doubled.
    for (int i = 0; i < 1000; ++i) layout.add(std::u32string(1000, U'w'), vw3::CharStyle{});
    layout.end();
    EXPECT_LE(sink.widest, 80u);
    EXPECT_EQ(std::count(sink.out.begin(), sink.out.end(), 'w'), 1000000);
}

// The registry names what it knows when asked for what it does not.
// The header each page shows after a sequence of definitions, by both
// rules: "odd page / even page" text, "-" for none.
TEST(PageFurniture, OddEvenAndWhichDefinitionCounts) {
    using Takes = vw3::PageFurniture::Takes;
    // Builds a header from a letter: O for odd pages, E for even ones, anything else for both. The
    // footer flag keeps its default, and the checks below find these definitions as headers.
    const auto def = [](char selector, std::u32string text) {
        vw3::HeaderFooter hf;
        hf.selector = selector == 'O' ? vw3::PageSelector::Odd : selector == 'E' ? vw3::PageSelector::Even
                                                                                 : vw3::PageSelector::All;
        hf.runs.push_back(vw3::HeaderRun{{}, std::move(text)});
        return hf;
    };
    struct Step {
        char selector;
        std::u32string text;
    };
    struct FurnitureCase {
        const char *name;
        std::vector<Step> steps;
        // The expected text under each rule. With Latest a new definition takes over at once: all
        // pages "a", then odd "o", gives o/o. With First the earlier one stands, a/a, and a later
        // single side does not displace it; once both sides are defined they do, o/e.
        std::string latest, first; // page 1 / page 2
    };
    const FurnitureCase cases[] = {
        {"none", {}, "-/-", "-/-"},
        {"all pages", {{'A', U"a"}}, "a/a", "a/a"},
        {"odd alone stands on every page", {{'O', U"o"}}, "o/o", "o/o"},
        {"even alone stands on every page", {{'E', U"e"}}, "e/e", "e/e"},
        {"both sides", {{'O', U"o"}, {'E', U"e"}}, "o/e", "o/e"},
        {"a later one replaces", {{'A', U"a"}, {'A', U"b"}}, "b/b", "a/a"},
        {"all pages after both sides ends them", {{'O', U"o"}, {'E', U"e"}, {'A', U"a"}}, "a/a", "o/e"},
        {"one side after all pages", {{'A', U"a"}, {'O', U"o"}}, "o/o", "a/a"},
        {"a side replaced", {{'O', U"o"}, {'E', U"e"}, {'O', U"p"}}, "p/e", "o/e"},
        {"both sides after all pages", {{'A', U"a"}, {'E', U"e"}, {'O', U"o"}}, "o/e", "o/e"},
    };
    // Gives "-" where the page has no header. The cast to char suffices because the texts of the
    // cases are single ASCII letters.
    const auto shown = [](const vw3::PageFurniture &f, uint64_t page) {
        const vw3::HeaderFooter *hf = f.on_page(vw3::FurnitureKind::Header, page);
        std::string s;
        if (!hf) return std::string("-");
        for (char32_t c : hf->plain_text()) s += static_cast<char>(c);
        return s;
    };
    for (const FurnitureCase &c : cases) {
        for (const Takes takes : {Takes::Latest, Takes::First}) {
            vw3::PageFurniture f(takes);
            for (const Step &st : c.steps) f.define(def(st.selector, st.text));
            const std::string got = shown(f, 1) + "/" + shown(f, 2);
            EXPECT_EQ(got, takes == Takes::Latest ? c.latest : c.first) << c.name << (takes == Takes::Latest ? " (latest)" : " (first)");
            // Page 3 must show what page 1 shows, since the choice goes by odd and even and not by
            // the page's number.
            EXPECT_EQ(shown(f, 3), shown(f, 1)) << c.name;
            // Both texts are one character long, so got is like "o/e" and positions 0 and 2 are
            // the two sides. Facing pages are expected just where these differ; "-/-" counts as
            // equal.
            EXPECT_EQ(f.facing(), got.size() == 3 && got[0] != got[2]) << c.name;
            EXPECT_EQ(f.on_page(vw3::FurnitureKind::Footer, 1), nullptr) << c.name;
        }
    }
    // Both signs are replaced, not just the first, and the number may be longer than the sign.
    EXPECT_EQ(vw3::with_page_number(U"Page # of #", 12), U"Page 12 of 12");
}

TEST(Registry, UnknownNamesListTheKnownOnes) {
    const vw3::Registry &reg = vw3::Registry::builtin();
    try {
        reg.get("docx2");
        // FAIL is reached when no exception came. It records the failure and returns without
        // throwing, so the handler below does not see it.
        FAIL() << "no error";
    } catch (const vw3::UnknownFormat &e) {
        const std::string what = e.what();
        for (const char *n : {"docx2", "text", "html", "rtf", "trace"}) EXPECT_NE(what.find(n), std::string::npos) << what;
    }
    // Compares addresses: a name in another case must lead to the very entry that get returns, not
    // to a copy.
    EXPECT_EQ(reg.find("HTML"), &reg.get("html"));
    EXPECT_EQ(reg.find_by_extension(".RTF"), &reg.get("rtf"));
    vw3::RenderOptions opt;
    try {
        vw3::Registry::set_option(reg.get("text"), opt, "colour", "red");
        FAIL() << "no error";
    } catch (const vw3::UnknownOption &e) {
        const std::string what = e.what();
        for (const char *n : {"colour", "wrap", "columns"}) EXPECT_NE(what.find(n), std::string::npos) << what;
    }
    try {
        // A known option with a value it does not take raises the same exception type as an
        // unknown option, with the value in the message.
        vw3::Registry::set_option(reg.get("text"), opt, "wrap", "sideways");
        FAIL() << "no error";
    } catch (const vw3::UnknownOption &e) {
        EXPECT_NE(std::string(e.what()).find("sideways"), std::string::npos) << e.what();
    }
}

// Each option stores its value through its own format's entry: two
// formats that share a name ("page-break") take different values.
TEST(Registry, EachFormatsOptionsStoreTheirOwnValues) {
    const vw3::Registry &reg = vw3::Registry::builtin();
    using O = vw3::RenderOptions;
    using B = vw3::PageBreakStyle;
    // The check is a plain function pointer, to which a lambda without captures converts, so a row
    // can look at whichever field its option should have set.
    struct Stored {
        const char *format, *option, *value;
        bool (*holds)(const O &);
    };
    const Stored stored[] = {
        {"text", "wrap", "none", [](const O &o) { return !o.wrap; }},
        {"text", "wrap", "MARGINS", [](const O &o) { return o.wrap; }},
        {"text", "columns", "40", [](const O &o) { return o.columns == 40; }},
        {"text", "page-break", "blank", [](const O &o) { return o.pageBreak == B::Blank; }},
        {"text", "page-break", "none", [](const O &o) { return o.pageBreak == B::None; }},
        {"text", "page-break", "ff", [](const O &o) { return o.pageBreak == B::FormFeed; }},
        {"markdown", "page-break", "comment", [](const O &o) { return o.pageBreak == B::Comment; }},
        {"md", "page-break", "Rule", [](const O &o) { return o.pageBreak == B::Rule; }},
        {"markdown", "page-break", "none", [](const O &o) { return o.pageBreak == B::None; }},
        {"rtf", "show-markup", "", [](const O &o) { return o.showMarkup; }},
        {"rtf", "show-markup", "False", [](const O &o) { return !o.showMarkup; }},
        {"html", "title", "Letters", [](const O &o) { return o.title == "Letters"; }},
        {"odt", "title", "Letters", [](const O &o) { return o.title == "Letters"; }},
        {"pdf", "font", "DejaVu Serif", [](const O &o) { return o.font == "DejaVu Serif"; }},
        {"pdf", "trailing", "Append", [](const O &o) { return o.appendTrailing; }},
        {"trace", "encoding", "CP850", [](const O &o) { return o.codePage[0x87] == U'\u00E7'; }},
    };
    for (const Stored &c : stored) {
        O options;
        // Starts as true so that the row which stores "False" has something to change.
        options.showMarkup = true;
        vw3::Registry::set_option(reg.get(c.format), options, c.option, c.value);
        EXPECT_TRUE(c.holds(options)) << c.format << " " << c.option << "=" << c.value;
    }
    struct Refusal {
        const char *format, *option, *value, *message;
    };
    // The messages are compared whole, so the wording and the order in which known options and
    // values are listed are part of the contract. Columns of 0 are refused here although 0 in
    // RenderOptions means the document's margins: that is the state without the option, not a
    // value of it.
    const Refusal refused[] = {
        {"text", "page-break", "rule", "invalid value 'rule' for page-break (ff, blank, none)"},
        {"markdown", "page-break", "ff", "invalid value 'ff' for page-break (rule, comment, none)"},
        {"text", "columns", "0", "invalid value '0' for columns (1 to 100000)"},
        {"text", "show-markup", "yes", "invalid value 'yes' for show-markup (true, false)"},
        {"html", "font", "Serif", "format html has no option 'font' (known: encoding, show-markup, title, trailing)"},
        {"trace", "trailing", "append", "format trace has no option 'trailing' (known: encoding)"},
        {"docx", "trailing", "keep", "invalid value 'keep' for trailing (omit, append)"},
    };
    for (const Refusal &r : refused) {
        O options;
        try {
            vw3::Registry::set_option(reg.get(r.format), options, r.option, r.value);
            // Records the failure and goes on, so one accepted value does not hide the rows after
            // it.
            ADD_FAILURE() << r.format << " " << r.option << "=" << r.value << " accepted";
        } catch (const vw3::UnknownOption &e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
    // An option the registry could not store is refused when added.
    constexpr vw3::OptionInfo kNoSetter[] = {{"colour", "a colour", {}}};
    // A registry of its own, so the shared built-in one is left alone by the attempt.
    vw3::Registry mine;
    // The other fields are filled in, with the factory taken from the text format, so that the
    // empty setter is what the registry has to object to.
    const vw3::FormatInfo f{"colour", ".col", "colours", false, {}, kNoSetter, reg.get("text").make};
    EXPECT_THROW(mine.add(f), vw3::Error);
    // A refused format must leave nothing behind: add has to check before it stores, or take the
    // entry back.
    EXPECT_TRUE(mine.formats().empty());
}

// "x", 2^31 + 2 spaces, "y" as the module would send it: no counter of the
// structure layer or a generator overflows; HTML and RTF keep every space.
struct CountingOutput : vw3::Output {
    // 64-bit counters, since the totals pass 2^31. The output itself is not stored; head and tail
    // keep a small part of each end.
    uint64_t spaces = 0, bytes = 0;
    std::string head, tail;
    void write(std::string_view b) override {
        spaces += static_cast<uint64_t>(std::count(b.begin(), b.end(), ' '));
        bytes += b.size();
        // Takes at most 4096 characters of a write and stops once it holds that many, so head
        // stays below 8192.
        if (head.size() < 4096) head.append(b.substr(0, 4096));
        tail.append(b);
        // Cuts back to the last 4096 characters, and does so only above 8192, so that small writes
        // do not each move the buffer.
        if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
    }
};

class TwoGibibytesOfSpaces : public ::testing::TestWithParam<const char *> {};

TEST_P(TwoGibibytesOfSpaces, NoCounterOverflows) {
    // A std::string, so that the comparisons with "text" go by content and not by pointer.
    const std::string format = GetParam();
#ifdef VW3_UNDER_ASAN
    // HTML and RTF write every one of the 2 GiB of spaces, which takes
    // minutes through instrumented code; the release suite runs them.
    if (format != "text") GTEST_SKIP() << "2 GiB of " << format << " output under the sanitizers";
#endif
    // 2,147,483,650, just past the largest signed 32-bit value of 2,147,483,647. The cast makes
    // the shift a 64-bit one.
    constexpr uint64_t kSpaces = (uint64_t{1} << 31) + 2;
    // 1 MiB that is sent again and again: 2048 whole blocks and a last one of 2 spaces make up the
    // total without a 2 GiB buffer.
    const std::string block(1 << 20, ' ');
    CountingOutput out;
    vw3::RenderOptions ro;
    auto gen = vw3::Registry::builtin().get(format).make(out, ro);
    vw3::EventBuilder b(*gen, vw3::ReaderOptions{});
    b.start(VwFileInfo{});
    // Spaces that the opening of the document has already written are taken off below, so they
    // cannot stand in for missing ones.
    const uint64_t before = out.spaces;
    b.character('x');
    for (uint64_t left = kSpaces; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, block.size()));
        b.characters(std::string_view(block.data(), n));
        left -= n;
    }
    b.character('y');
    b.paragraph_break();
    b.end_of_text();
    b.finish();
    gen->finish();
    if (format == "text") {
        // A run of spaces that meets the right margin is dropped at the break, so x and y end up
        // on lines of their own.
        EXPECT_NE(out.tail.find("x\ny\n"), std::string::npos); // the spaces are the break
    } else {
        // At least, not exactly: the markup after this point may hold spaces too.
        EXPECT_GE(out.spaces - before, kSpaces);
        EXPECT_NE(out.tail.find("y"), std::string::npos);
    }
}

// The format's name becomes the test's name. It has to consist of letters, digits and underscores,
// as googletest demands of such names.
INSTANTIATE_TEST_SUITE_P(Generators, TwoGibibytesOfSpaces, ::testing::Values("html", "rtf", "text"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

// A Recorder that takes text in pieces where they stand in the calls.
struct SplitRecorder : Recorder {
    bool takes_split_runs() const override { return true; }
};
// The log with each stretch of consecutive text runs as one run.
std::string joined_runs(std::string log) {
    // The closing quote of one run and the opening quote of the next are taken out together:
    // 'ab''cd' becomes 'abcd'. An empty run disappears as well. This works because no piece in the
    // test below holds a quote of its own.
    for (std::size_t at; (at = log.find("''")) != std::string::npos;) log.erase(at, 2);
    return log;
}

// Characters handed on as a run give the events they give one by one:
// rulers after spaces, layout markers inside words, control bytes, spaces at
// a run's end, runs longer than the structure layer's text runs. A handler
// that takes split runs gets the same text between the same other events,
// with the spaces held across calls in their place.
TEST(EventBuilder, RunsOfCharactersAsOneByOne) {
    const std::string pieces[] = {"word", " ", "   ", "\xFA\\----#---/", "\xFA--x", "a\xFA" "b", "\x01", "\x82\xE9",
                                  std::string(20000, 'q')};
    // A fixed seed gives the same cases on each run, so a failing round can be repeated.
    uint64_t seed = 99;
    auto next = [&seed](uint32_t n) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        // Uses the upper bits, because the low bits of such a generator repeat after short
        // periods. The result is 0 to n - 1, and n must not be 0.
        return static_cast<uint32_t>((seed >> 33) % n);
    };
    for (int round = 0; round < 200; ++round) {
        const bool showMarkup = round % 4 == 0;
        Recorder byRun, byOne;
        SplitRecorder bySplit;
        vw3::ReaderOptions ro;
        ro.showMarkup = showMarkup;
        // The three builders get the same calls in the same order and differ in how the characters
        // are cut: whole runs, single characters, or two parts for a handler that takes split
        // runs.
        vw3::EventBuilder run(byRun, ro), one(byOne, ro), split(bySplit, ro);
        run.start(VwFileInfo{});
        one.start(VwFileInfo{});
        split.start(VwFileInfo{});
        for (int para = 0; para < 6; ++para) {
            std::string bytes;
            const uint32_t n = next(30);
            for (uint32_t k = 0; k < n; ++k) {
                // The last piece, 20000 letters long, can be drawn just when the inner draw gives
                // 0, one time in eight; otherwise the index stops at the piece before it. This
                // keeps the logs small while long runs still occur.
                bytes += pieces[next(static_cast<uint32_t>(std::size(pieces)) - (next(8) == 0 ? 0 : 1))];
                // The bytes go out at random points and in any case after the last piece, so none
                // are left over when the paragraph ends.
                if (next(6) == 0 || k + 1 == n) {
                    run.characters(bytes);
                    for (char c : bytes) one.character(static_cast<unsigned char>(c));
                    // In two calls, as the module's buffer may cut them.
                    const std::size_t cut = next(static_cast<uint32_t>(bytes.size() + 1));
                    split.characters(std::string_view(bytes).substr(0, cut));
                    split.characters(std::string_view(bytes).substr(cut));
                    bytes.clear();
                    // The attribute is drawn once and sent to all three, so the logs can differ
                    // only by the way the characters were handed over. It also puts a style change
                    // between runs, which text held back by the builder must not cross.
                    const vw3::Attribute attr = vw3::kStyles[next(static_cast<uint32_t>(vw3::kStyleCount))].attribute;
                    const bool on = next(2) == 0;
                    run.attribute(attr, on);
                    one.attribute(attr, on);
                    split.attribute(attr, on);
                }
            }
            run.paragraph_break();
            one.paragraph_break();
            split.paragraph_break();
        }
        run.end_of_text();
        one.end_of_text();
        split.end_of_text();
        run.finish();
        one.finish();
        split.finish();
        // Without split runs the logs must match token for token, the borders of the runs
        // included.
        ASSERT_EQ(byRun.log, byOne.log) << "round " << round;
        // Both sides are joined, because a long text comes in several runs even when sent one
        // character at a time.
        ASSERT_EQ(joined_runs(bySplit.log), joined_runs(byOne.log)) << "round " << round;
        // Round 1 hides markup. The check makes sure that the random pieces did form rulers,
        // without which the comparison would say nothing about them.
        if (round == 1) {
            EXPECT_NE(byRun.log.find("R("), std::string::npos) << byRun.log; // rulers were met
        }
    }
}

// The text generator fills lines (LineFill, as LineLayout) in a store of
// its own that keeps the document's bytes as UTF-8, with a path that places
// whole words at once; its lines must be LineLayout's. The reference below writes LineLayout's
// lines as plain text; both get the same random paragraphs: words that fit,
// words wider than the line, runs of spaces, words cut between runs, hard
// spaces and hyphens, shown markup, alignment changes, every width.
class LineLayoutText final : public vw3::DocumentHandler, private vw3::LineSink {
public:
    // Hands itself to the layout as the sink. The LineSink base is built before the members, so
    // the reference is good at this point.
    LineLayoutText(std::string &out, vw3::LayoutOptions o) : out_(out), layout_(*this, o) {}
    void paragraph_start(const vw3::ParagraphStyle &style) override {
        layout_.start(style);
        afterMarkup_ = false;
    }
    // Shown markup and the text after it are kept apart by one space unless the text brings its
    // own, as in "..LAYOUT002 body". An empty run adds no space but still clears the flag, so the
    // next run gets none either.
    void text(const vw3::TextRun &run) override {
        const std::u32string_view t = run.text();
        if (afterMarkup_ && !t.empty() && t.front() != U' ') layout_.add(U" ", style_);
        afterMarkup_ = false;
        layout_.add(t, style_);
    }
    // Hard spaces and hyphens do not count as a separator after markup, so they are joined with a
    // space as a word would be.
    void hard_space() override {
        join();
        layout_.add_hard_space(style_);
    }
    void hard_hyphen() override {
        join();
        layout_.add_hard_hyphen(style_);
    }
    // Goes straight to the layout, so it takes effect in the paragraph that is already open.
    void paragraph_align(vw3::Align align) override { layout_.set_align(align); }
    void dot_command(const vw3::DotCommand &command) override {
        layout_.add(command.text, style_, vw3::LineRun::Kind::Markup);
        afterMarkup_ = true;
    }
    void paragraph_end(vw3::ParagraphEnd how) override {
        // Asked before end, which writes the held line. With text, the last line has brought its
        // own newline and one more is due only for an empty line. Without text, a newline is
        // written unless the text ends here, so an empty paragraph becomes an empty line.
        const bool any = layout_.holds_text();
        layout_.end();
        if (any ? how == vw3::ParagraphEnd::EmptyLine : how != vw3::ParagraphEnd::EndOfText) out_ += '\n';
    }

private:
    void join() {
        if (afterMarkup_) layout_.add(U" ", style_);
        afterMarkup_ = false;
    }
    // A piece that continues gets no newline, so a word cut by the layout comes out whole on one
    // line, as the text format writes it.
    void line(const vw3::Line &line) override {
        out_.append(static_cast<std::size_t>(line.column), ' ');
        for (const vw3::LineRun &r : line.runs) out_ += Recorder::utf8(r.text);
        if (!line.continues) out_ += '\n';
    }
    std::string &out_;
    vw3::LineLayout layout_;
    vw3::CharStyle style_;
    bool afterMarkup_ = false;
};

TEST(Generators, TextLinesAreThoseOfLineLayout) {
    // A code page with a second space and a character beyond the BMP.
    std::array<char32_t, 256> table = vw3::CodePage().table();
    // Byte 0xB0 now means a space without being 0x20, so line breaks have to go by the character
    // and not by the byte. Byte 0xB1 becomes four bytes of UTF-8 that still fill a single column.
    table[0xB0] = U' ';
    table[0xB1] = 0x1F600;
    const vw3::CodePage pages[] = {vw3::CodePage(), vw3::CodePage::from_table(table, "test")};
    const std::string letters = "abcdefghijklmnopqrstuvwxyz\x82\xE9\xB1\xB0-";
    uint64_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>((seed >> 33) % n);
    };
    std::size_t lines = 0;
    for (int config = 0; config < 240; ++config) {
        vw3::RenderOptions ro;
        // The remainders by 2, 3 and 5 have no common factor, so code page, margins or columns,
        // and wrapping meet in each combination: 30 of them, eight times over in 240
        // configurations.
        ro.codePage = pages[config % 2];
        ro.wrap = config % 5 != 0;
        // 0 leaves the margins in force; otherwise the width is 4 to 43 columns, which can be less
        // than the left indent drawn below.
        ro.columns = config % 3 == 0 ? 0 : static_cast<int32_t>(4 + next(40));
        // Shown, since the reference writes the dot commands it is given without looking at an
        // option.
        ro.showMarkup = true;
        std::string got, want;
        struct Append : vw3::Output {
            std::string &to;
            explicit Append(std::string &t) : to(t) {}
            void write(std::string_view b) override { to.append(b); }
        } out(got);
        auto gen = vw3::Registry::builtin().get("text").make(out, ro);
        LineLayoutText ref(want, vw3::LayoutOptions{ro.columns, ro.wrap});
        // Generator and reference are called in pairs with the same arguments, and the random
        // draws are made outside those calls, so both get the same document.
        vw3::DocumentHandler *both[] = {gen.get(), &ref};
        const vw3::CharStyle style;
        for (int para = 0; para < 12; ++para) {
            vw3::ParagraphStyle ps;
            ps.indents.left = static_cast<int32_t>(next(20) * VW3_TWIPS_PER_COLUMN);
            ps.indents.firstLine = static_cast<int32_t>(next(24) * VW3_TWIPS_PER_COLUMN);
            ps.indents.right = static_cast<int32_t>((80 - next(60)) * VW3_TWIPS_PER_COLUMN);
            ps.align = static_cast<vw3::Align>(1 + next(3));
            for (auto *h : both) h->paragraph_start(ps);
            std::string run;
            // Sends the collected bytes as one run, empty or not. It has to come before a hard
            // space, a hyphen, markup or a change of alignment, or these would overtake the text
            // before them.
            auto flush = [&] {
                for (auto *h : both) h->text(vw3::TextRun(run, ro.codePage, style));
                run.clear();
            };
            const uint32_t words = next(60);
            for (uint32_t w = 0; w < words; ++w) {
                const uint32_t kind = next(40);
                if (kind == 0) {
                    flush();
                    for (auto *h : both) h->hard_space();
                } else if (kind == 1) {
                    flush();
                    for (auto *h : both) h->hard_hyphen();
                } else if (kind == 2) {
                    flush();
                    vw3::DotCommand d;
                    d.text = U"..PAGE  x";
                    for (auto *h : both) h->dot_command(d);
                } else if (kind == 3) {
                    flush();
                    const auto a = static_cast<vw3::Align>(1 + next(3));
                    for (auto *h : both) h->paragraph_align(a);
                }
                // One word in eight is 1 to 70 characters long and may be wider than the line; the
                // others have at most 9.
                const uint32_t length = next(8) == 0 ? 1 + next(70) : 1 + next(9);
                for (uint32_t k = 0; k < length; ++k) {
                    run += letters[next(static_cast<uint32_t>(letters.size()))];
                    if (next(16) == 0) flush(); // a word cut between runs
                }
                // Mostly one space, but one time in ten 0 to 13. With 0 the word runs on into the
                // next one.
                run.append(next(10) == 0 ? next(14) : 1, ' ');
            }
            flush();
            const auto how = static_cast<vw3::ParagraphEnd>(next(3));
            for (auto *h : both) h->paragraph_end(how);
        }
        for (auto *h : both) h->document_end(); // the text goes out in blocks, the last one here
        // Stops at the first configuration that differs, since its number is enough to repeat the
        // case.
        ASSERT_EQ(got, want) << "configuration " << config;
        lines += static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
    }
    EXPECT_GT(lines, 10000u); // the cases did lay out lines
}

} // namespace
