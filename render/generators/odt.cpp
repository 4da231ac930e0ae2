// odt.cpp - OpenDocument text (.odt). The package holds mimetype (first,
// stored), META-INF/manifest.xml, content.xml (the body, streamed),
// styles.xml (named paragraph styles P1.. and text styles T1.., the page
// layout and the master page with the headers and footers) and meta.xml.
// The styles are named styles in styles.xml, which is written last, so
// that content.xml needs nothing before its body that is known only at
// the end.
#include <string>

#include "generators.h"
#include "styled_package.hpp"

namespace vw3::generators {
namespace {

// Writes a document as an OpenDocument text package. The overridden hooks append paragraphs,
// spans, spaces and fields to the body text they are handed, naming paragraph and text styles only
// by number. Each opened paragraph also records in forms_ which variant of its style it used.
// write_package then packs the body and builds styles.xml from that record and from the style
// tables of the base class, so it has to run after the last paragraph. The style names are spelled
// once in the hooks and again in styles(), and the two must agree.
constexpr std::string_view kOfficeNs =
    " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
    " xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\""
    " xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\""
    " xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " office:version=\"1.3\"";

// Twips as inches with four decimals ("1.2500in").
std::string inches(int64_t twips) {
    // The sign is taken off first so that rounding and the remainder work on a magnitude; a
    // negative remainder would put a second minus sign after the point.
    std::string s;
    if (twips < 0) {
        s += '-';
        twips = -twips;
    }
    // Adding 720, half of 1440, rounds to the nearest ten-thousandth: 100 twips give 1000720 /
    // 1440 = 694, written as 0.0694in.
    const int64_t tenThousandths = (twips * 10000 + 720) / 1440;
    s += std::to_string(tenThousandths / 10000);
    std::string frac = std::to_string(tenThousandths % 10000);
    s += '.';
    // The zeros in front keep the place value: 1 twip gives 7 ten-thousandths, and without the
    // padding it would read 0.7 instead of 0.0007.
    s.append(4 - frac.size(), '0');
    s += frac;
    s += "in";
    return s;
}

const char *align_value(Align a) {
    switch (a) {
    case Align::Center: return "center";
    case Align::Right: return "end";
    // Every alignment other than Center and Right, Left included, comes out as "start".
    default: return "start";
    }
}

// Holds state for one document only: first_ is never set back, and forms_ only gathers bits, so
// each document needs an object of its own.
class OdtGenerator final : public StyledPackage {
public:
    using StyledPackage::StyledPackage;

protected:
    void body_start(std::string &out) override {
        out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content";
        out += kOfficeNs;
        out += "><office:font-face-decls>";
        font_face(out);
        out += "</office:font-face-decls><office:body><office:text>\n";
    }
    void body_end(std::string &out) override { out += "</office:text></office:body></office:document-content>\n"; }

    // The first paragraph names the master page, which holds the headers.
    void open_paragraph(std::string &out, int style, bool pageBreakBefore) override {
        out += "<text:p text:style-name=\"P";
        out += std::to_string(style);
        // The suffix picks the variant of the style: M for the first paragraph, B for a page break
        // before, none for plain. The first paragraph gets M even if it also asks for a break.
        // Style 3 with a break is written as P3B.
        if (first_) out += "M";
        else if (pageBreakBefore) out += "B";
        out += "\">";
        // Records the same choice as the suffix above, as 2, 1 or 0. styles() writes only recorded
        // variants of a style it has a record for, so a suffix without its record would name a
        // style that does not exist.
        used(style, first_ ? 2 : pageBreakBefore ? 1 : 0);
        first_ = false;
    }
    void close_paragraph(std::string &out) override { out += "</text:p>\n"; }
    void open_span(std::string &out, int style) override {
        // Style 0 is text without a span of its own. The flag lets close_span know that there is
        // no end tag to write; being a single flag, it covers one open span at a time, not nested
        // ones.
        style_open_ = style != 0;
        if (style == 0) return;
        out += "<text:span text:style-name=\"T";
        out += std::to_string(style);
        out += "\">";
    }
    void close_span(std::string &out) override {
        if (style_open_) out += "</text:span>";
        style_open_ = false;
    }
    void spaces(std::string &out, std::size_t count, bool atStart) override {
        // A space after text stands for itself; more (or any at the start
        // of a paragraph) would collapse, so they are <text:s/>.
        if (!atStart) {
            // The decrement needs a count of at least 1 here. Three spaces after text become one
            // plain space and a text:s with a count of 2; a single one becomes just the plain
            // space.
            out += ' ';
            --count;
        }
        if (count == 0) return;
        out += "<text:s text:c=\"";
        out += std::to_string(count);
        out += "\"/>";
    }
    void hard_hyphen_markup(std::string &out) override { out += "\u2011"; }
    void page_number(std::string &out, int) override {
        // The number passed in is not used: the element is a field that the reading program fills
        // in for each page, and the 1 is only its stored text.
        out += "<text:page-number text:select-page=\"current\">1</text:page-number>";
    }

    void write_package(ZipPackage &zip, PartFile &body) override {
        // Being first and uncompressed, the type can be read at a fixed place in the file without
        // unpacking anything.
        zip.add("mimetype", "application/vnd.oasis.opendocument.text", true);
        zip.add("META-INF/manifest.xml",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\""
                " manifest:version=\"1.3\">\n"
                " <manifest:file-entry manifest:full-path=\"/\" manifest:version=\"1.3\""
                " manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>\n"
                " <manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>\n"
                " <manifest:file-entry manifest:full-path=\"styles.xml\" manifest:media-type=\"text/xml\"/>\n"
                " <manifest:file-entry manifest:full-path=\"meta.xml\" manifest:media-type=\"text/xml\"/>\n"
                "</manifest:manifest>\n");
        // Adding the body releases its part: the deflate stream is finished and its temporary file
        // handed to the package, so nothing can be appended to the body after this.
        zip.add("content.xml", body);
        // styles() is called only now, when forms_ covers the whole body.
        zip.add("styles.xml", styles());
        zip.add("meta.xml", meta());
    }

private:
    // Which forms of each paragraph style the body used: bit 0 plain,
    // 1 with a page break before, 2 with the master page.
    void used(int style, int form) {
        const auto i = static_cast<std::size_t>(style);
        // The table grows on demand, with 0 for styles not seen yet. Style 3 in form 2 as the
        // first entry makes four slots and sets slot 3 to 4.
        if (forms_.size() <= i) forms_.resize(i + 1, 0);
        forms_[i] = static_cast<uint8_t>(forms_[i] | (1u << form));
    }

    void font_face(std::string &out) const {
        out += "<style:font-face style:name=\"";
        // The name is escaped because it stands inside a quoted attribute. The default style
        // refers to this face by the same font() text, so both must be written alike.
        append_xml_utf8(out, font());
        out += "\" svg:font-family=\"";
        append_xml_utf8(out, font());
        out += "\" style:font-family-generic=\"modern\" style:font-pitch=\"fixed\"/>";
    }

    static void paragraph_properties(std::string &out, const ParagraphKey &k, const char *breakBefore) {
        out += "<style:paragraph-properties fo:margin-left=\"" + inches(k.left) + "\" fo:margin-right=\"" +
               inches(k.right) + "\" fo:text-indent=\"" + inches(k.firstLine) + "\" fo:text-align=\"" +
               align_value(k.align) + "\" fo:margin-top=\"0in\" fo:margin-bottom=\"0in\"";
        // Only whether the pointer is null matters; the value written is the fixed "page".
        if (breakBefore) out += " fo:break-before=\"page\"";
        out += "/>";
    }

    void text_properties(std::string &out, const CharKey &k) const {
        out += "<style:text-properties";
        if (k.has(Style::Bold)) out += " fo:font-weight=\"bold\"";
        // Double underline wins where both bits are set, since the attributes of the two would
        // otherwise appear twice in one element.
        if (k.has(Style::DoubleUnderline))
            out += " style:text-underline-style=\"solid\" style:text-underline-type=\"double\""
                   " style:text-underline-width=\"auto\" style:text-underline-color=\"font-color\"";
        else if (k.has(Style::Underline))
            out += " style:text-underline-style=\"solid\" style:text-underline-width=\"auto\""
                   " style:text-underline-color=\"font-color\"";
        if (k.has(Style::Strike)) out += " style:text-line-through-style=\"solid\"";
        // Variants: 2 condensed, 3 wide, 4 the alternate (italic) face.
        int scale = k.variant == 2 ? 80 : k.variant == 3 ? 150 : 100;
        const bool raised = k.has(Style::Superscript);
        if (raised || k.has(Style::Subscript)) {
            // The size is already reduced by fo:font-size, so the second value of text-position
            // stays at 100% to avoid shrinking the text again. The first is the shift as a
            // percentage of that reduced size, cut to a whole number: a shift of 6 at 15 half
            // points would give 40%.
            const ScriptForm f = script_form(raised);
            out += " fo:font-size=\"" + points(f.halfPoints) + "\" style:text-position=\"" +
                   std::to_string(f.shift * 100 / f.halfPoints) + "% 100%\"";
            // The two scales multiply: condensed text at 80 with a script scale of 90 would give
            // 72.
            scale = scale * f.scale / 100;
        }
        if (scale != 100) out += " style:text-scale=\"" + std::to_string(scale) + "%\"";
        if (k.variant == 4) out += " fo:font-style=\"italic\"";
        out += "/>";
    }

    // Half points as "10pt", "8.5pt".
    static std::string points(int halfPoints) {
        return std::to_string(halfPoints / 2) + (halfPoints % 2 ? ".5pt" : "pt");
    }

    void furniture_part(std::string &out, const char *element, const HeaderFooter *hf) {
        out += "<style:";
        out += element;
        if (!hf) {
            // Pages without: an empty one (display="false" would repeat
            // the other pages' one).
            out += "><text:p/></style:";
            out += element;
            out += ">";
            return;
        }
        out += "><text:p text:style-name=\"H";
        // The digit is the index into kAligns in styles(), where H0 is left, H1 centred and H2
        // right; a change of order there has to be made here too.
        out += std::to_string(hf->align == Align::Center ? 1 : hf->align == Align::Right ? 2 : 0);
        out += "\">";
        furniture_runs(out, *hf);
        out += "</text:p></style:";
        out += element;
        out += ">";
    }

    std::string styles() {
        // The headers and footers first: their runs may add text styles.
        const PageFurniture &f = furniture();
        std::string master;
        for (const FurnitureKind kind : {FurnitureKind::Header, FurnitureKind::Footer}) {
            const bool isHeader = kind == FurnitureKind::Header;
            // Without an odd one the whole kind is left out, even pages included. The page margins
            // further down go by the same test.
            if (!f.odd(kind)) continue;
            furniture_part(master, isHeader ? "header" : "footer", f.odd(kind));
            // The even one may be null here; furniture_part then writes an empty element, so that
            // left pages do not take over the odd pages' text.
            if (f.facing(kind)) furniture_part(master, isHeader ? "header-left" : "footer-left", f.even(kind));
        }
        const bool header = f.odd(FurnitureKind::Header) != nullptr;
        const bool footer = f.odd(FurnitureKind::Footer) != nullptr;

        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-styles";
        s += kOfficeNs;
        s += "><office:font-face-decls>";
        font_face(s);
        s += "</office:font-face-decls>\n<office:styles>"
             "<style:default-style style:family=\"paragraph\"><style:paragraph-properties"
             " fo:margin-top=\"0in\" fo:margin-bottom=\"0in\"/><style:text-properties style:font-name=\"";
        append_xml_utf8(s, font());
        s += "\" fo:font-size=\"" + points(pitch().half_points()) +
             "\" fo:hyphenate=\"false\"/></style:default-style>\n";
        s += "<style:style style:name=\"Standard\" style:family=\"paragraph\" style:class=\"text\"/>\n";
        const auto &paras = paragraph_styles();
        for (std::size_t i = 0; i < paras.size(); ++i) {
            // Style numbers start at 1 and the table at 0, hence i + 1. A style past the end of
            // forms_ is written in its plain form, while one inside it with no bits set is not
            // written at all. A value of 5 for style 3 yields P3 and P3M.
            const uint8_t forms = i + 1 < forms_.size() ? forms_[i + 1] : 1;
            for (int form = 0; form < 3; ++form) {
                if (!(forms & (1u << form))) continue;
                const std::string name = "P" + std::to_string(i + 1) + (form == 1 ? "B" : form == 2 ? "M" : "");
                s += "<style:style style:name=\"" + name +
                     "\" style:family=\"paragraph\" style:parent-style-name=\"Standard\"";
                // Naming a master page in a paragraph style starts a page with that master, which
                // is why only the first paragraph's variant carries it.
                if (form == 2) s += " style:master-page-name=\"Standard\"";
                s += ">";
                paragraph_properties(s, at_pitch(paras[i]), form == 1 ? "page" : nullptr);
                s += "</style:style>\n";
            }
        }
        static constexpr Align kAligns[] = {Align::Left, Align::Center, Align::Right};
        for (int a = 0; a < 3; ++a) {
            s += "<style:style style:name=\"H" + std::to_string(a) +
                 "\" style:family=\"paragraph\" style:parent-style-name=\"Standard\" style:class=\"extra\">";
            ParagraphKey k;
            k.align = kAligns[a];
            paragraph_properties(s, k, nullptr);
            s += "</style:style>\n";
        }
        const auto &chars = char_styles();
        for (std::size_t i = 0; i < chars.size(); ++i) {
            // Numbering starts at T1 because open_span uses 0 for no span.
            s += "<style:style style:name=\"T" + std::to_string(i + 1) + "\" style:family=\"text\">";
            text_properties(s, chars[i]);
            s += "</style:style>\n";
        }
        s += "</office:styles>\n<office:automatic-styles><style:page-layout style:name=\"PM1\">"
             "<style:page-layout-properties fo:page-width=\"8.5in\" fo:page-height=\"11in\""
             " style:print-orientation=\"portrait\" fo:margin-left=\"";
        s += inches(pitch().margin) + "\" fo:margin-right=\"" + inches(pitch().margin) + "\"";
        // A header takes its room inside the page margin, so the margin shrinks to make way for
        // it: 0.5in, a line of about 0.17in and the 0.3in gap below put the body near the 1in it
        // has without a header. The footer works the same way.
        s += header ? " fo:margin-top=\"0.5in\"" : " fo:margin-top=\"1in\"";
        s += footer ? " fo:margin-bottom=\"0.5in\"" : " fo:margin-bottom=\"1in\"";
        s += "/><style:header-style><style:header-footer-properties fo:min-height=\"0in\""
             " fo:margin-bottom=\"0.3in\"/></style:header-style><style:footer-style>"
             "<style:header-footer-properties fo:min-height=\"0in\" fo:margin-top=\"0.3in\"/>"
             "</style:footer-style></style:page-layout></office:automatic-styles>\n"
             "<office:master-styles><style:master-page style:name=\"Standard\" style:page-layout-name=\"PM1\">";
        s += master;
        s += "</style:master-page></office:master-styles></office:document-styles>\n";
        return s;
    }

    std::string meta() const {
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-meta";
        s += kOfficeNs;
        // The version macro has to be a string literal, as it is joined to its neighbours at
        // compile time.
        s += "><office:meta><meta:generator>vw3conv/" VW3_GENERATOR_VERSION "</meta:generator><dc:title>";
        append_xml_utf8(s, title());
        s += "</dc:title>";
        // With an empty date the element is left out rather than written empty.
        if (const std::string when = date(); !when.empty()) s += "<dc:date>" + when + "</dc:date>";
        s += "</office:meta></office:document-meta>\n";
        return s;
    }

    bool first_ = true;
    bool style_open_ = false;
    // Indexed by style number as used in the body; slot 0 is never read by styles().
    std::vector<uint8_t> forms_;
};

} // namespace

// The class is local to this file, so other code gets one only through this function and sees it
// as a plain Generator.
std::unique_ptr<Generator> make_odt(Output &out, const RenderOptions &options) {
    return std::make_unique<OdtGenerator>(out, options);
}

} // namespace vw3::generators
