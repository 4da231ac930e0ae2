// The pass render() makes before a generator's own when the generator asks
// for one (Generator::prescan).
#ifndef VW3_RENDER_PRESCAN_HPP
#define VW3_RENDER_PRESCAN_HPP

#include "vw3render.hpp"

namespace vw3::detail {

// Runs the document through `generator`'s prescan handler, if it has one,
// and rewinds `source` for the pass that writes.
// `trailing`: the bytes after the end mark to append (trailing_text()),
// which the prescan sees as the writing pass will.
void prescan(const Module &module, Source &source, Generator &generator, const ReaderOptions &options,
             std::string_view trailing = {});

// The bytes after the document's end mark when `options` append them, else
// none; rewinds `source`.
std::string trailing_text(Source &source, const RenderOptions &options);

// Passes every event on to `to`, and before its document_end the trailing
// bytes as a section of their own: a page break, a label paragraph, then a
// paragraph a line. Control bytes other than line ends are dropped.
class TrailingSection final : public DocumentHandler {
public:
    TrailingSection(DocumentHandler &to, std::string_view bytes) : to_(to), bytes_(bytes) {}
    void document_start(const DocumentInfo &info) override;
    void document_end() override;
    void paragraph_start(const ParagraphStyle &style) override { to_.paragraph_start(style); }
    void paragraph_end(ParagraphEnd how) override { to_.paragraph_end(how); }
    void text(const TextRun &run) override { to_.text(run); }
    void style_changed(const CharStyle &style) override { style_ = style, to_.style_changed(style); }
    void hard_space() override { to_.hard_space(); }
    void hard_hyphen() override { to_.hard_hyphen(); }
    void page_break() override { to_.page_break(); }
    void paragraph_align(Align align) override { to_.paragraph_align(align); }
    void ruler(const Ruler &ruler) override { to_.ruler(ruler); }
    void dot_command(const DotCommand &command) override { to_.dot_command(command); }
    void header_footer(const HeaderFooter &hf) override { to_.header_footer(hf); }

private:
    DocumentHandler &to_;
    std::string_view bytes_;
    const CodePage *page_ = nullptr;
    CharStyle style_;
};

// `handler`, or a TrailingSection around it (kept in `slot`) when there are
// trailing bytes to append.
DocumentHandler &with_trailing(DocumentHandler &handler, std::string_view trailing,
                               std::optional<TrailingSection> &slot);

} // namespace vw3::detail

#endif
