// pdf.cpp - PDF pages on US Letter through cairo and pango. Each paragraph
// is laid out in the document's own columns (BasicLineHandler, as the text
// generator), one column 7.2 pt wide (144 twips) and six lines to the inch,
// column 0 one inch from the left edge: 54 lines between one-inch margins,
// a header half an inch from the top, a footer half an inch from the
// bottom. Pages break where the document breaks them and when full.
// The font is scaled so that its advance is one column. Bold, underline,
// double underline, strike-through, raised and lowered text are drawn;
// variant 4 (the alternate font) is italic, variants 2 and 3 keep the
// column grid and show as normal text.
//
// The cairo PDF surface writes each page's content through the stream
// callback when the page is shown, so memory holds one page and the
// fonts' subsets.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <exception>
#include <string>

#include "generators.h"
#include "package.hpp"

namespace vw3::generators {
namespace {

constexpr double kPageWidthPt = 612;
constexpr double kPageHeightPt = 792;
constexpr double kColumnPt = 7.2;
constexpr double kLinePt = 12;
constexpr double kLeftPt = 72;
constexpr double kTopPt = 72;
constexpr double kHeaderPt = 36;                                // top of the header line
constexpr double kFooterPt = kPageHeightPt - 36 - kLinePt;      // top of the footer line
constexpr int kTextColumns = kTextRight / VW3_TWIPS_PER_COLUMN; // 65

class PdfGenerator final : public BasicPageHandler<Generator> {
public:
    PdfGenerator(Output &out, const RenderOptions &options)
        : BasicPageHandler(LayoutOptions{0, true}), out_(out), options_(options) {
        // A constructor that throws runs no destructor: what it made so
        // far is released here.
        try {
            start();
        } catch (...) {
            release();
            throw;
        }
    }
    ~PdfGenerator() override { release(); }

private:
    void start() {
        surface_ = cairo_pdf_surface_create_for_stream(&PdfGenerator::write_cb, this, kPageWidthPt, kPageHeightPt);
        cr_ = cairo_create(surface_);
        if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS)
            throw Error(std::string("cannot start a PDF: ") + cairo_status_to_string(cairo_status(cr_)));
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "vw3conv/" VW3_GENERATOR_VERSION);
        text_ = pango_cairo_create_layout(cr_);
        PangoContext *context = pango_layout_get_context(text_);
        pango_cairo_context_set_resolution(context, 72);
        cairo_font_options_t *fo = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context, fo);
        cairo_font_options_destroy(fo);
        pango_layout_context_changed(text_);

        // The size at which the face's advance is one column.
        const std::string face = font_name(options_);
        font_ = pango_font_description_from_string(face.c_str());
        pango_font_description_set_family(font_, face.c_str());
        pango_font_description_set_absolute_size(font_, 12 * PANGO_SCALE);
        pango_layout_set_font_description(text_, font_);
        pango_layout_set_text(text_, "MMMMMMMMMM", -1);
        int width = 0;
        pango_layout_get_size(text_, &width, nullptr);
        const double advance = width > 0 ? width / 10.0 / PANGO_SCALE : kColumnPt;
        size_ = 12 * kColumnPt / advance;
        pango_font_description_set_absolute_size(font_, size_ * PANGO_SCALE);
        pango_layout_set_font_description(text_, font_);
    }

public:
    void text(const TextRun &run) override {
        if (flow_.open()) BasicPageHandler::text(run);
    }
    void hard_space() override {
        if (flow_.open()) BasicPageHandler::hard_space();
    }
    void hard_hyphen() override {
        if (flow_.open()) BasicPageHandler::hard_hyphen();
    }
    void paragraph_align(Align align) override {
        if (flow_.open()) BasicPageHandler::paragraph_align(align);
    }
    void paragraph_end(ParagraphEnd how) override {
        if (flow_.open()) BasicPageHandler::paragraph_end(how);
    }
    void finish() override {
        if (flow_.open()) paragraph_end(ParagraphEnd::EndOfText);
        finish_pages();
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, metadata_text(document_title(options_)).c_str());
        cairo_surface_finish(surface_);
        check();
        const cairo_status_t status = cairo_surface_status(surface_);
        if (status != CAIRO_STATUS_SUCCESS) throw Error(std::string("cannot write the PDF: ") + cairo_status_to_string(status));
    }

private:
    // cairo's error path is not safe to tear down (a write error early in
    // the document leaves the surface to crash in its destroy), so cairo
    // never sees one: once the output has failed, or the generator is going
    // away, the rest is dropped and the output's exception is rethrown at
    // the next check().
    static cairo_status_t write_cb(void *closure, const unsigned char *data, unsigned int length) {
        auto *self = static_cast<PdfGenerator *>(closure);
        if (self->discard_) return CAIRO_STATUS_SUCCESS;
        try {
            self->out_.write(std::string_view(reinterpret_cast<const char *>(data), length));
        } catch (...) {
            self->error_ = std::current_exception();
            self->discard_ = true;
        }
        return CAIRO_STATUS_SUCCESS;
    }
    // An error of the output stops the conversion where it happened.
    void check() {
        if (error_) {
            std::exception_ptr e = error_;
            error_ = nullptr;
            std::rethrow_exception(e);
        }
    }

    void release() {
        // Destroying an unfinished surface finishes it, and a generator
        // destroyed before finish() has failed: nothing more may reach the
        // output.
        discard_ = true;
        if (font_) pango_font_description_free(font_);
        if (text_) g_object_unref(text_);
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
        font_ = nullptr;
        text_ = nullptr;
        cr_ = nullptr;
        surface_ = nullptr;
    }

    // The pages come from the pagination; a page's furniture is drawn as
    // it closes.
    void page_open(const Pagination::Page &page) override {
        const std::string name = "Page " + std::to_string(page.number);
        const std::string link = "page=" + std::to_string(page.number);
        cairo_pdf_surface_add_outline(surface_, CAIRO_PDF_OUTLINE_ROOT, name.c_str(), link.c_str(), static_cast<cairo_pdf_outline_flags_t>(0));
    }
    void page_close(const Pagination::Page &page) override {
        if (const HeaderFooter *h = page.header()) draw_furniture(*h, page.number, kHeaderPt);
        if (const HeaderFooter *f = page.footer()) draw_furniture(*f, page.number, kFooterPt);
        cairo_show_page(cr_);
        check();
    }
    void page_line(const Line &line, uint32_t row) override {
        if (!continuing_) x_ = line.column;
        const double y = kTopPt + (row - 1) * kLinePt;
        for (const LineRun &r : line.runs) {
            draw_run(r.style, r.text, kLeftPt + static_cast<double>(x_) * kColumnPt, y);
            x_ += static_cast<int64_t>(r.text.size());
        }
        continuing_ = line.continues;
    }

    void draw_furniture(const HeaderFooter &hf, uint64_t page, double y) {
        std::size_t width = 0;
        std::vector<std::u32string> texts;
        for (const HeaderRun &r : hf.runs) {
            std::u32string t = with_page_number(r.text, page);
            std::replace(t.begin(), t.end(), char32_t{0x2011}, U'-');
            width += t.size();
            texts.push_back(std::move(t));
        }
        int64_t col = 0;
        const auto w = static_cast<int64_t>(width);
        if (hf.align == Align::Center) col = (kTextColumns - w) / 2;
        else if (hf.align == Align::Right) col = kTextColumns - w;
        if (col < 0) col = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            draw_run(hf.runs[i].style, texts[i], kLeftPt + static_cast<double>(col) * kColumnPt, y);
            col += static_cast<int64_t>(texts[i].size());
        }
    }

    void draw_run(const CharStyle &style, std::u32string_view text, double x, double y) {
        if (text.empty()) return;
        utf8_.clear();
        for (char32_t c : text) {
            if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = 0xFFFD;
            append_utf8(utf8_, c);
        }
        PangoAttrList *attrs = pango_attr_list_new();
        const StyleSet &s = style.styles;
        if (s.has(Style::Bold)) pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        if (s.has(Style::DoubleUnderline)) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_DOUBLE));
        else if (s.has(Style::Underline)) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (s.has(Style::Strike)) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        if (style.shown_variant() == 4) pango_attr_list_insert(attrs, pango_attr_style_new(PANGO_STYLE_ITALIC));
        // Raised and lowered by a third of a line in the same face, as the
        // typewriter rolled the paper, so that the columns stay.
        double rise = 0;
        if (s.has(Style::Superscript)) rise = 4;
        else if (s.has(Style::Subscript)) rise = -3;
        pango_layout_set_attributes(text_, attrs);
        pango_attr_list_unref(attrs);
        pango_layout_set_text(text_, utf8_.data(), static_cast<int>(utf8_.size()));
        cairo_move_to(cr_, x, y - rise);
        pango_cairo_show_layout(cr_, text_);
    }

    // cairo refuses metadata holding a noncharacter: each becomes U+FFFD.
    static std::string metadata_text(std::string_view utf8) {
        std::string out;
        while (!utf8.empty()) {
            char32_t cp = 0xFFFD;
            const std::size_t n = std::max<std::size_t>(utf8_sequence(utf8, cp), 1);
            if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) cp = 0xFFFD;
            append_utf8(out, cp);
            utf8.remove_prefix(n);
        }
        return out;
    }

    Output &out_;
    RenderOptions options_;
    cairo_surface_t *surface_ = nullptr;
    cairo_t *cr_ = nullptr;
    PangoLayout *text_ = nullptr;
    PangoFontDescription *font_ = nullptr;
    double size_ = 12;
    std::exception_ptr error_;
    bool discard_ = false;
    std::string utf8_;
    bool continuing_ = false;
    int64_t x_ = 0;   // column of the next run
};

} // namespace

std::unique_ptr<Generator> make_pdf(Output &out, const RenderOptions &options) {
    return std::make_unique<PdfGenerator>(out, options);
}

} // namespace vw3::generators
