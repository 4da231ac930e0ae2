// pdf.cpp - PDF pages on US Letter through cairo and pango. Each paragraph
// is laid out in the document's own columns (BasicLineHandler, as the text
// generator), six lines to the inch, column 0 one inch from the left edge:
// 54 lines between one-inch margins, a header half an inch from the top, a
// footer half an inch from the bottom. Pages break where the document
// breaks them and when full.
//
// Every character stands on the column grid: its left edge at the left
// margin plus its column times the pitch, 10 characters to the inch, or
// 12 or 17 (pitch_for) when the document's widest line would not fit the
// 6.5 inches between the margins at 10. Each character is shaped once per
// face (pango, with its fallback fonts), and a line is drawn as glyphs at
// those positions (cairo_show_text_glyphs), run by run. The font is scaled
// so that its advance is one column. Bold, underline, double underline,
// strike-through, raised and lowered text are drawn; raised and lowered
// text is smaller, on a moved baseline, in its own column and line;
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
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "generators.h"
#include "package.hpp"
#include "pdfa.hpp"

namespace vw3::generators {
namespace {

constexpr double kPageWidthPt = 612;
constexpr double kPageHeightPt = 792;
constexpr double kLinePt = 12;
constexpr double kLeftPt = 72;
constexpr double kTopPt = 72;
constexpr int kLinesPerPage = 54;
constexpr double kHeaderPt = 36;                           // top of the header line
constexpr double kFooterPt = kPageHeightPt - 36 - kLinePt; // top of the footer line
// Raised and lowered text: its size and its baseline's shift, in ems of
// the face. Raised capitals reach no higher than the line's own, lowered
// digits no lower than its descenders.
constexpr double kSmallSize = 0.6;
constexpr double kRaise = 0.29;
constexpr double kLower = 0.09;

// The four faces a style selects.
enum Face : uint8_t { Regular, Bold, Italic, BoldItalic };
constexpr int kFaces = 4;

class PdfGenerator final : public BasicLineHandler<Generator> {
public:
    PdfGenerator(Output &out, const RenderOptions &options)
        : BasicLineHandler(LayoutOptions{0, true}), out_(out), options_(options) {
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
        if (options_.pdfA) {
            // cairo's PDF goes to a file first; finish() rewrites it as PDF/A.
            cairoOut_.reset(std::tmpfile());
            if (!cairoOut_) throw Error("cannot make a temporary file for the PDF/A");
        }
        surface_ = cairo_pdf_surface_create_for_stream(&PdfGenerator::write_cb, this, kPageWidthPt, kPageHeightPt);
        cr_ = cairo_create(surface_);
        if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS)
            throw Error(std::string("cannot start a PDF: ") + cairo_status_to_string(cairo_status(cr_)));
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "vw3conv/" VW3_GENERATOR_VERSION);
        if (const std::string date = iso_date(options_); !date.empty()) {
            cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATE_DATE, date.c_str());
            cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_MOD_DATE, date.c_str());
        }
        shaper_ = pango_cairo_create_layout(cr_);
        PangoContext *context = pango_layout_get_context(shaper_);
        pango_cairo_context_set_resolution(context, 72);
        // Advances as the font has them, not rounded to whole points: the
        // size that makes one a column comes from them.
        pango_context_set_round_glyph_positions(context, FALSE);
        cairo_font_options_t *fo = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context, fo);
        cairo_font_options_destroy(fo);
        pango_layout_context_changed(shaper_);
        const std::string face = font_name(options_);
        font_ = pango_font_description_from_string(face.c_str());
        pango_font_description_set_family(font_, face.c_str());
        set_pitch(Pitch{});
    }

    // The faces at the size whose advance is one column of `pitch`; the
    // glyphs shaped so far go with the old size.
    void set_pitch(Pitch pitch) {
        columnPt_ = pitch.column_points();
        textColumns_ = static_cast<int64_t>(kTextRight / pitch.column_twips() + 1e-9);
        drop_glyphs();
        pango_font_description_set_absolute_size(font_, 12 * PANGO_SCALE);
        pango_layout_set_font_description(shaper_, font_);
        pango_layout_set_attributes(shaper_, nullptr);
        pango_layout_set_text(shaper_, "MMMMMMMMMM", -1);
        int width = 0;
        pango_layout_get_size(shaper_, &width, nullptr);
        const double advance = width > 0 ? width / 10.0 / PANGO_SCALE : columnPt_ * 12 / 7.2;
        size_ = 12 * columnPt_ / advance;
        pango_font_description_set_absolute_size(font_, size_ * PANGO_SCALE);
        PangoContext *context = pango_layout_get_context(shaper_);
        PangoFontMetrics *m = pango_context_get_metrics(context, font_, nullptr);
        ascent_ = pango_font_metrics_get_ascent(m) / double(PANGO_SCALE);
        underlinePos_ = pango_font_metrics_get_underline_position(m) / double(PANGO_SCALE);
        underlineWidth_ = std::max(0.25, pango_font_metrics_get_underline_thickness(m) / double(PANGO_SCALE));
        strikePos_ = pango_font_metrics_get_strikethrough_position(m) / double(PANGO_SCALE);
        strikeWidth_ = std::max(0.25, pango_font_metrics_get_strikethrough_thickness(m) / double(PANGO_SCALE));
        pango_font_metrics_unref(m);
    }

public:
    DocumentHandler *prescan() override { return &widest_; }
    void document_start(const DocumentInfo &) override {
        if (widest_.widest() > 0) set_pitch(widest_.pitch());
    }
    void text(const TextRun &run) override {
        if (!flow_.open()) return;
        title_.add(run.text());
        BasicLineHandler::text(run);
    }
    void hard_space() override {
        if (flow_.open()) BasicLineHandler::hard_space();
    }
    void hard_hyphen() override {
        if (flow_.open()) BasicLineHandler::hard_hyphen();
    }
    void paragraph_align(Align align) override {
        if (flow_.open()) BasicLineHandler::paragraph_align(align);
    }
    void header_footer(const HeaderFooter &hf) override { furniture_.define(hf); }
    void paragraph_end(ParagraphEnd how) override {
        if (!flow_.open()) return;
        BasicLineHandler::paragraph_end(how);
        title_.end_paragraph();
    }
    void finish() override {
        if (flow_.open()) paragraph_end(ParagraphEnd::EndOfText);
        if (!pageOpen_) open_page();
        close_page();
        std::string title = title_.title();
        if (title.empty()) title = printable_name(options_.title);
        if (!title.empty()) cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title.c_str());
        cairo_surface_finish(surface_);
        check();
        const cairo_status_t status = cairo_surface_status(surface_);
        if (status != CAIRO_STATUS_SUCCESS) throw Error(std::string("cannot write the PDF: ") + cairo_status_to_string(status));
        if (cairoOut_) archive(title);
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
            if (self->cairoOut_) {
                if (std::fwrite(data, 1, length, self->cairoOut_.get()) != length)
                    throw Error("cannot write the temporary file of the PDF/A");
            } else {
                self->out_.write(std::string_view(reinterpret_cast<const char *>(data), length));
            }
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

    // PDF/A-2b: cairo's file with the parts the archival form adds. The
    // date is the conversion's, or SOURCE_DATE_EPOCH's for a build that
    // must give the same bytes each time.
    void archive(const std::string &title) {
        struct ToOutput final : ArchiveSink {
            explicit ToOutput(Output &o) : out(o) {}
            void write(const char *data, std::size_t size) override { out.write(std::string_view(data, size)); }
            Output &out;
        } sink(out_);
        ArchiveInfo info;
        info.title = title;
        info.creator = "vw3conv/" VW3_GENERATOR_VERSION;
        info.profile = VW3_SRGB_PROFILE;
        info.date = std::time(nullptr);
        if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH")) info.date = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
        // The document's own date, where the caller knows it, as in the plain PDF's metadata.
        if (options_.date) info.date = static_cast<std::time_t>(*options_.date);
        if (std::fflush(cairoOut_.get()) != 0 || std::fseek(cairoOut_.get(), 0, SEEK_SET) != 0)
            throw Error("cannot read back the temporary file of the PDF/A");
        try {
            write_pdfa(cairoOut_.get(), info, sink);
        } catch (const ArchiveError &e) {
            throw Error(e.what());
        }
    }

    void release() {
        // Destroying an unfinished surface finishes it, and a generator
        // destroyed before finish() has failed: nothing more may reach the
        // output.
        discard_ = true;
        drop_glyphs();
        if (font_) pango_font_description_free(font_);
        if (shaper_) g_object_unref(shaper_);
        if (cr_) cairo_destroy(cr_);
        if (surface_) cairo_surface_destroy(surface_);
        font_ = nullptr;
        shaper_ = nullptr;
        cr_ = nullptr;
        surface_ = nullptr;
    }

    void open_page() {
        pageOpen_ = true;
        ++page_;
        row_ = 0;
        const std::string name = "Page " + std::to_string(page_);
        const std::string link = "page=" + std::to_string(page_);
        cairo_pdf_surface_add_outline(surface_, CAIRO_PDF_OUTLINE_ROOT, name.c_str(), link.c_str(), static_cast<cairo_pdf_outline_flags_t>(0));
    }
    void close_page() {
        draw_furniture(FurnitureKind::Header, kHeaderPt);
        draw_furniture(FurnitureKind::Footer, kFooterPt);
        cairo_show_page(cr_);
        check();
        pageOpen_ = false;
    }
    void new_page() override {
        if (!pageOpen_) open_page();
        close_page();
    }
    void blank_line() override { advance_row(); }
    void advance_row() {
        if (!pageOpen_) open_page();
        else if (row_ >= kLinesPerPage) {
            close_page();
            open_page();
        }
        ++row_;
    }

    // A piece of a line wider than the line (one word) goes on the next
    // row, from the column its line started at, as the text output keeps
    // it whole: nothing runs off the page.
    void line(const Line &line) override {
        if (!continuing_) lineColumn_ = line.column;
        advance_row();
        int64_t col = lineColumn_;
        const double y = kTopPt + (row_ - 1) * kLinePt;
        for (const LineRun &r : line.runs) {
            draw_run(r.style, r.text, col, y);
            col += static_cast<int64_t>(r.text.size());
        }
        continuing_ = line.continues;
    }

    void draw_furniture(FurnitureKind kind, double y) {
        const HeaderFooter *hf = furniture_.on_page(kind, page_);
        if (!hf) return;
        std::size_t width = 0;
        std::vector<std::u32string> texts;
        for (const HeaderRun &r : hf->runs) {
            std::u32string t = with_page_number(r.text, page_);
            std::replace(t.begin(), t.end(), char32_t{0x2011}, U'-');
            width += t.size();
            texts.push_back(std::move(t));
        }
        int64_t col = 0;
        const auto w = static_cast<int64_t>(width);
        if (hf->align == Align::Center) col = (textColumns_ - w) / 2;
        else if (hf->align == Align::Right) col = textColumns_ - w;
        if (col < 0) col = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            draw_run(hf->runs[i].style, texts[i], col, y);
            col += static_cast<int64_t>(texts[i].size());
        }
    }

    // A glyph as shaped once: which font (of fonts_) and its index there.
    struct Shaped {
        uint32_t glyph = 0;
        uint32_t font = UINT32_MAX; // UINT32_MAX: not shaped yet
    };
    static constexpr char32_t kDirect = 0x2600; // below: a table; above: a map

    static Face face_of(const CharStyle &style) {
        const bool bold = style.styles.has(Style::Bold), italic = style.shown_variant() == 4;
        return bold ? (italic ? BoldItalic : Bold) : (italic ? Italic : Regular);
    }

    const Shaped &shaped(Face face, char32_t c) {
        Shaped *slot;
        if (c < kDirect) {
            std::vector<Shaped> &table = direct_[face];
            if (table.empty()) table.resize(kDirect);
            slot = &table[c];
        } else {
            slot = &others_[face][c];
        }
        if (slot->font == UINT32_MAX) *slot = shape(face, c);
        return *slot;
    }

    // One character through pango: the face's font, or the fallback pango
    // chooses for a character it lacks.
    Shaped shape(Face face, char32_t c) {
        PangoFontDescription *d = pango_font_description_copy_static(font_);
        if (face == Bold || face == BoldItalic) pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
        if (face == Italic || face == BoldItalic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
        pango_layout_set_font_description(shaper_, d);
        pango_font_description_free(d);
        std::string utf8;
        append_utf8(utf8, c);
        pango_layout_set_text(shaper_, utf8.data(), static_cast<int>(utf8.size()));
        PangoLayoutLine *l = pango_layout_get_line_readonly(shaper_, 0);
        if (l && l->runs) {
            const auto *item = static_cast<const PangoGlyphItem *>(l->runs->data);
            if (item->glyphs->num_glyphs > 0 && !(item->glyphs->glyphs[0].glyph & PANGO_GLYPH_UNKNOWN_FLAG))
                return Shaped{item->glyphs->glyphs[0].glyph, font_index(item->item->analysis.font)};
        }
        if (c != 0xFFFD) return shaped(face, 0xFFFD);
        return Shaped{0, font_index(nullptr)};
    }

    uint32_t font_index(PangoFont *font) {
        if (!font) {
            // Not even U+FFFD: the face's own notdef glyph.
            font = pango_context_load_font(pango_layout_get_context(shaper_), font_);
            if (!font) throw Error("no font for the PDF: " + font_name(options_));
        } else {
            g_object_ref(font);
        }
        for (std::size_t i = 0; i < fonts_.size(); ++i)
            if (fonts_[i].pango == font) {
                g_object_unref(font);
                return static_cast<uint32_t>(i);
            }
        cairo_scaled_font_t *normal = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
        if (!normal) {
            g_object_unref(font);
            throw Error("no font for the PDF: " + font_name(options_));
        }
        // The same face smaller, for raised and lowered text.
        cairo_matrix_t m, ctm;
        cairo_scaled_font_get_font_matrix(normal, &m);
        cairo_scaled_font_get_ctm(normal, &ctm);
        cairo_matrix_scale(&m, kSmallSize, kSmallSize);
        cairo_font_options_t *fo = cairo_font_options_create();
        cairo_scaled_font_get_font_options(normal, fo);
        cairo_scaled_font_t *small = cairo_scaled_font_create(cairo_scaled_font_get_font_face(normal), &m, &ctm, fo);
        cairo_font_options_destroy(fo);
        fonts_.push_back(LoadedFont{font, cairo_scaled_font_reference(normal), small});
        return static_cast<uint32_t>(fonts_.size() - 1);
    }

    void drop_glyphs() {
        for (LoadedFont &f : fonts_) {
            cairo_scaled_font_destroy(f.small);
            cairo_scaled_font_destroy(f.normal);
            g_object_unref(f.pango);
        }
        fonts_.clear();
        for (auto &t : direct_) t.clear();
        for (auto &m : others_) m.clear();
    }

    // Characters from column `col` on, at the line whose top is `y`, in
    // one style: one call per font the characters need.
    void draw_run(const CharStyle &style, std::u32string_view text, int64_t col, double y) {
        if (text.empty()) return;
        const StyleSet &s = style.styles;
        const bool small = s.has(Style::Superscript) || s.has(Style::Subscript);
        const double baseline = y + ascent_ - (s.has(Style::Superscript) ? kRaise * size_ : 0) +
                                (s.has(Style::Subscript) ? kLower * size_ : 0);
        const Face face = face_of(style);
        const double x0 = kLeftPt + static_cast<double>(col) * columnPt_;
        glyphs_.clear();
        utf8_.clear();
        clusters_.clear();
        uint32_t font = UINT32_MAX;
        for (std::size_t i = 0; i < text.size(); ++i) {
            char32_t c = text[i];
            if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = 0xFFFD;
            const Shaped g = shaped(face, c);
            if (g.font != font && !glyphs_.empty()) show(font, small);
            font = g.font;
            const std::size_t before = utf8_.size();
            append_utf8(utf8_, c);
            glyphs_.push_back(cairo_glyph_t{g.glyph, x0 + static_cast<double>(i) * columnPt_, baseline});
            clusters_.push_back(cairo_text_cluster_t{static_cast<int>(utf8_.size() - before), 1});
        }
        if (!glyphs_.empty()) show(font, small);
        const double scale = small ? kSmallSize : 1.0;
        const double width = static_cast<double>(text.size()) * columnPt_;
        if (s.has(Style::DoubleUnderline)) {
            const double top = baseline - underlinePos_ * scale;
            rule(x0, width, top, underlineWidth_ * scale);
            rule(x0, width, top + 2 * underlineWidth_ * scale, underlineWidth_ * scale);
        } else if (s.has(Style::Underline)) {
            rule(x0, width, baseline - underlinePos_ * scale, underlineWidth_ * scale);
        }
        if (s.has(Style::Strike)) rule(x0, width, baseline - strikePos_ * scale, strikeWidth_ * scale);
    }
    void show(uint32_t font, bool small) {
        cairo_set_scaled_font(cr_, small ? fonts_[font].small : fonts_[font].normal);
        cairo_show_text_glyphs(cr_, utf8_.data(), static_cast<int>(utf8_.size()), glyphs_.data(),
                               static_cast<int>(glyphs_.size()), clusters_.data(), static_cast<int>(clusters_.size()),
                               static_cast<cairo_text_cluster_flags_t>(0));
        glyphs_.clear();
        utf8_.clear();
        clusters_.clear();
    }
    // A line under (or through) text: `top` is its upper edge.
    void rule(double x, double width, double top, double thickness) {
        cairo_rectangle(cr_, x, top, width, thickness);
        cairo_fill(cr_);
    }

    struct LoadedFont {
        PangoFont *pango;
        cairo_scaled_font_t *normal, *small;
    };

    struct CloseFile {
        void operator()(std::FILE *f) const { std::fclose(f); }
    };

    Output &out_;
    RenderOptions options_;
    std::unique_ptr<std::FILE, CloseFile> cairoOut_; // PDF/A: cairo's PDF, rewritten at the end
    cairo_surface_t *surface_ = nullptr;
    cairo_t *cr_ = nullptr;
    PangoLayout *shaper_ = nullptr; // shapes one character at a time
    PangoFontDescription *font_ = nullptr;
    std::vector<LoadedFont> fonts_;
    std::array<std::vector<Shaped>, kFaces> direct_;
    std::array<std::unordered_map<char32_t, Shaped>, kFaces> others_;
    double size_ = 12, columnPt_ = 7.2, ascent_ = 9;
    double underlinePos_ = -1, underlineWidth_ = 0.5, strikePos_ = 3, strikeWidth_ = 0.5;
    int64_t textColumns_ = 65; // columns between the margins, for the furniture
    WidestLine widest_;
    std::exception_ptr error_;
    bool discard_ = false;
    // The first of each kind on every page, as ODT and DOCX have it.
    PageFurniture furniture_{PageFurniture::Takes::First};
    TitleCollector title_;
    std::vector<cairo_glyph_t> glyphs_;
    std::vector<cairo_text_cluster_t> clusters_;
    std::string utf8_;
    bool pageOpen_ = false;
    bool continuing_ = false;
    uint64_t page_ = 0;
    int row_ = 0;            // lines used on the page
    int64_t lineColumn_ = 0; // column the current line started at
};

} // namespace

std::unique_ptr<Generator> make_pdf(Output &out, const RenderOptions &options) {
    return std::make_unique<PdfGenerator>(out, options);
}

} // namespace vw3::generators
