// Plain UTF-8 text: each paragraph laid out on the document's own margins
// (or at a given width), centred and right-aligned paragraphs placed within
// them. Styles have no form in plain text. Headers, footers, rulers and dot
// commands are not shown unless markup is: then the document's markup
// stands where it was, with a header's or footer's text after its command.
#include <string>

#include "generators.h"

namespace vw3::generators {
namespace {

class TextGenerator final : public Generator, private LineSink {
public:
    TextGenerator(Output &out, const RenderOptions &options)
        : out_(out), options_(options),
          layout_(*this, LayoutOptions{options.columns, options.wrap}) {}

    void paragraph_start(const ParagraphStyle &style) override {
        layout_.start(style);
        inParagraph_ = true;
        afterMarkup_ = false;
        pageBreaks_ = 0;
        text_.clear();
    }
    void text(const TextRun &run) override {
        const std::u32string_view t = run.text();
        if (afterMarkup_ && !t.empty() && t.front() != U' ') layout_.add(U" ", style_);
        afterMarkup_ = false;
        layout_.add(t, style_);
    }
    void style_changed(const CharStyle &style) override { style_ = style; }
    void hard_space() override {
        join();
        layout_.add_hard_space(style_);
    }
    void hard_hyphen() override {
        join();
        layout_.add_hard_hyphen(style_);
    }
    void paragraph_align(Align align) override { layout_.set_align(align); }
    void dot_command(const DotCommand &command) override {
        if (!options_.showMarkup || !inParagraph_) return;
        layout_.add(command.text, style_, LineRun::Kind::Markup);
        afterMarkup_ = true;
    }
    void header_footer(const HeaderFooter &hf) override {
        if (!options_.showMarkup || !inParagraph_) return;
        const std::u32string t = hf.plain_text();
        if (!t.empty()) {
            layout_.add(U" ", style_);
            layout_.add(t, style_);
        }
        layout_.add(U" ", style_); // the line end
        afterMarkup_ = false;
    }
    void page_break() override {
        if (inParagraph_) ++pageBreaks_;
        else write_page_break();
    }
    void paragraph_end(ParagraphEnd how) override {
        const bool any = layout_.holds_text();
        layout_.end();
        if (any) {
            if (how == ParagraphEnd::EmptyLine) text_ += '\n';
        } else if (how != ParagraphEnd::EndOfText && pageBreaks_ == 0) {
            text_ += '\n';
        }
        out_.write(text_);
        text_.clear();
        for (; pageBreaks_ > 0; --pageBreaks_) write_page_break();
        inParagraph_ = false;
    }

private:
    void join() {
        if (afterMarkup_) layout_.add(U" ", style_);
        afterMarkup_ = false;
    }
    void write_page_break() {
        if (options_.pageBreak == PageBreakStyle::FormFeed) out_.write("\f");
        else if (options_.pageBreak == PageBreakStyle::Blank) out_.write("\n");
    }
    void line(const Line &line) override {
        text_.append(static_cast<std::size_t>(line.column), ' ');
        for (const LineRun &r : line.runs)
            for (char32_t c : r.text) append_utf8(text_, c);
        if (!line.continues) text_ += '\n';
        if (text_.size() >= 64 * 1024) {
            out_.write(text_);
            text_.clear();
        }
    }

    Output &out_;
    RenderOptions options_;
    LineLayout layout_;
    CharStyle style_;
    bool inParagraph_ = false;
    bool afterMarkup_ = false;
    uint64_t pageBreaks_ = 0;
    std::string text_;
};

} // namespace

std::unique_ptr<Generator> make_text(Output &out, const RenderOptions &options) {
    return std::make_unique<TextGenerator>(out, options);
}

} // namespace vw3::generators
