// styled_package.hpp - the part of the ODT and DOCX generators that is the
// same for both: the body streamed into a part file paragraph by
// paragraph, styles numbered as they first appear, page breaks carried to
// the next paragraph, runs of spaces, the title and the headers and
// footers. A format supplies the markup through the virtual functions.
#ifndef VW3_GENERATORS_STYLED_PACKAGE_HPP
#define VW3_GENERATORS_STYLED_PACKAGE_HPP

#include <array>
#include <map>
#include <string>
#include <vector>

#include "generators.h"
#include "package.hpp"
#include "pitch.hpp"

namespace vw3::generators {

struct CharKey {
    uint8_t styles = 0;
    uint8_t variant = 1;
    auto operator<=>(const CharKey &) const = default;
    bool plain() const { return styles == 0 && variant == 1; }
    bool has(Style s) const { return (styles >> static_cast<unsigned>(s)) & 1u; }
};

class StyledPackage : public Generator {
public:
    StyledPackage(Output &out, const RenderOptions &options);

    void document_start(const DocumentInfo &info) override;
    void paragraph_start(const ParagraphStyle &style) override;
    void paragraph_end(ParagraphEnd how) override;
    void text(const TextRun &run) override;
    void style_changed(const CharStyle &style) override;
    void hard_space() override;
    void hard_hyphen() override;
    void page_break() override;
    void paragraph_align(Align align) override;
    void header_footer(const HeaderFooter &hf) override;
    void finish() override;

protected:
    // Markup of the format. Paragraph and character styles are numbers
    // from 1 in order of appearance (0: the plain character style). All
    // text, spaces and hard hyphens come between open_span and close_span.
    virtual void body_start(std::string &out) = 0;
    virtual void body_end(std::string &out) = 0;
    // A paragraph that starts a page switches to page style `pageStyle`
    // (an index of page_styles(); -1: no switch); the first always does.
    virtual void open_paragraph(std::string &out, int paragraphStyle, bool pageBreakBefore, int pageStyle) = 0;
    virtual void close_paragraph(std::string &out) = 0;
    virtual void open_span(std::string &out, int charStyle) = 0;
    virtual void close_span(std::string &out) = 0;
    // A single space after text must be the space itself: put() writes
    // such spaces inside runs of plain text without asking.
    virtual void spaces(std::string &out, std::size_t count, bool atStart) = 0;
    virtual void hard_hyphen_markup(std::string &out) = 0;
    // Writes every part but the body (given as `body`) and closes the archive.
    virtual void write_package(ZipPackage &zip, PartFile &body) = 0;

    // A header or footer's text in the same markup, '#' as a page-number field.
    virtual void page_number(std::string &out, int charStyle) = 0;
    void furniture_runs(std::string &out, const HeaderFooter &hf);
    int paragraph_style(const ParagraphKey &key);
    int char_style(const CharKey &key);

    const std::vector<ParagraphKey> &paragraph_styles() const { return paragraphs_; }
    const std::vector<CharKey> &char_styles() const { return chars_; }
    // A page style per distinct header and footer set the document puts in
    // force, in order of use; 0 is the first page's.
    const std::vector<PageFurniture> &page_styles() const { return pageStyles_; }
    std::string title() const;
    std::string font() const { return font_; }
    // The document's date for the metadata ("" for none).
    std::string date() const { return iso_date(options_); }

    // The pitch at which the widest line of the body fits the page
    // (known once the body is through: the styles and page are written last).
    Pitch pitch() const { return pitch_for(widest_); }
    // A paragraph style's indents at that pitch, kept inside the text area.
    ParagraphKey at_pitch(const ParagraphKey &key) const;
    // Raised and lowered text at the pitch: a smaller size widened back to
    // one column a character, its baseline moved so little that it stays
    // within its own line. Sizes in half points. Called while the body is
    // streamed, it answers for the pitch so far.
    struct ScriptForm {
        int halfPoints;
        int scale;      // horizontal, percent
        int shift;      // baseline, half points up (negative: down)
    };
    ScriptForm script_form(bool raised) const;

private:
    void empty_pages();
    void begin(const ParagraphKey &key);
    void open(int paragraphStyle, bool breakBefore);
    void open_if_needed();
    void end();
    void sync_span();
    void flush_spaces();
    void put(std::string_view bytes);
    void put_form(std::string_view form);

    // What each byte of the code page in use writes: the byte itself
    // (plain ASCII that stands for itself in XML), a space, or its XML
    // form (UTF-8, escaped) of at most kFormMax bytes.
    static constexpr std::size_t kFormMax = 8;
    enum class ByteKind : uint8_t { Plain, Space, Other };
    struct ByteForms {
        std::array<char32_t, 256> table{};
        std::array<ByteKind, 256> kind{};
        std::array<uint8_t, 256> length{};
        std::array<std::array<char, kFormMax>, 256> form{};
        bool asciiItself = false; // each byte from the space to '~' is its character
    };
    const ByteForms &forms_for(const CodePage &page);

    RenderOptions options_;
    std::string font_;
    ZipPackage zip_;
    PartFile body_;
    std::map<ParagraphKey, int> paragraphIndex_;
    std::vector<ParagraphKey> paragraphs_;
    std::map<CharKey, int> charIndex_;
    std::vector<CharKey> chars_;
    PageFurniture latest_;           // the definitions so far
    bool furnitureChanged_ = false;  // since the last page style taken
    std::vector<PageFurniture> pageStyles_;
    std::vector<std::u32string> pageStyleKeys_;
    int pageStyle_ = -1;             // in force

    ParagraphKey key_;          // of the paragraph in progress
    int32_t rightColumn_ = 0;   // its right margin
    int64_t widest_ = 0;        // the widest right margin of a paragraph with text
    ParagraphFlow flow_;
    bool opened_ = false;       // its element is open
    bool holdsText_ = false;    // anything but spaces in it
    bool anyParagraph_ = false;
    bool atStart_ = true;       // nothing written in the paragraph yet
    bool lastSpace_ = false;
    std::size_t pendingSpaces_ = 0;
    uint64_t pendingBreaks_ = 0;
    CharKey want_;              // the style of the next text
    int openSpan_ = -1;         // -1: none
    const CodePage *formsPage_ = nullptr; // whose table byteForms_ holds
    ByteForms byteForms_;
};

} // namespace vw3::generators

#endif
