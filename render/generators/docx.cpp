// docx.cpp - Office Open XML word-processing documents (.docx). The
// package holds [Content_Types].xml, the relationships, word/document.xml
// (the body, streamed), word/styles.xml (paragraph styles P1.., character
// styles C1..), word/settings.xml, a header and footer part for each one
// defined, and the core and application properties.
#include <string>

#include "generators.h"
#include "styled_package.hpp"

namespace vw3::generators {
namespace {

// The leading space lets this be appended straight after an element name, as body_start,
// furniture_xml and styles do.
constexpr std::string_view kWordNs =
    " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Any alignment other than Center and Right falls back to left.
const char *jc_value(Align a) {
    switch (a) {
    case Align::Center: return "center";
    case Align::Right: return "right";
    default: return "left";
    }
}

// The furniture parts: header1 (all or odd pages), header2 (even),
// footer1, footer2, with relationship ids rIdH1.. and rIdF1...
struct FurniturePart {
    FurnitureKind kind;
    bool even;
    bool header() const { return kind == FurnitureKind::Header; }
    // The file name and the id are derived from the same two fields, so the content types, the
    // relationships and the references in the body agree. An even footer gives footer2.xml and
    // rIdF2.
    std::string file() const { return std::string(header() ? "header" : "footer") + (even ? "2" : "1") + ".xml"; }
    std::string id() const { return std::string(header() ? "rIdH" : "rIdF") + (even ? "2" : "1"); }
};

// The hooks append the body as paragraphs, runs and text, with styles referred to by number only.
// write_package then defines those numbers in the styles part and adds the remaining parts. A
// number written in the body must therefore keep its meaning until the package is written.
class DocxGenerator final : public StyledPackage {
public:
    using StyledPackage::StyledPackage;

protected:
    void body_start(std::string &out) override {
        out += kXmlDecl;
        out += "<w:document";
        out += kWordNs;
        out += "><w:body>\n";
    }
    void body_end(std::string &out) override {
        // The section properties come last in the body; by then every
        // header and footer is known.
        out += "<w:sectPr>";
        // Uses the same parts() as write_package, so each reference here finds its relationship
        // there, provided the furniture does not change in between.
        for (const FurniturePart &p : parts()) {
            out += p.header() ? "<w:headerReference" : "<w:footerReference";
            out += p.even ? " w:type=\"even\"" : " w:type=\"default\"";
            out += " r:id=\"" + p.id() + "\"/>";
        }
        // The same margin goes left and right and depends on the pitch, while the page size and
        // the other margins are fixed. Lengths are in twentieths of a point, so 12240 by 15840 is
        // 8.5 by 11 inches.
        const std::string margin = std::to_string(pitch().margin);
        out += "<w:pgSz w:w=\"12240\" w:h=\"15840\"/><w:pgMar w:top=\"1440\" w:right=\"" + margin +
               "\" w:bottom=\"1440\" w:left=\"" + margin +
               "\" w:header=\"720\" w:footer=\"720\" w:gutter=\"0\"/></w:sectPr>"
               "</w:body></w:document>\n";
    }
    // Style numbers start at 1 and match the P ids that styles() writes. The page break is set on
    // the paragraph itself, so one style serves paragraphs with and without it.
    void open_paragraph(std::string &out, int style, bool pageBreakBefore) override {
        out += "<w:p><w:pPr><w:pStyle w:val=\"P";
        out += std::to_string(style);
        out += "\"/>";
        if (pageBreakBefore) out += "<w:pageBreakBefore/>";
        out += "</w:pPr>";
    }
    void close_paragraph(std::string &out) override { out += "</w:p>\n"; }
    // Opens a run and its text element; close_span ends both. Style 0 means no run properties, and
    // style n refers to entry n - 1 of char_styles(). xml:space="preserve" keeps leading, trailing
    // and repeated spaces.
    void open_span(std::string &out, int style) override {
        out += "<w:r>";
        if (style != 0) {
            out += "<w:rPr><w:rStyle w:val=\"C";
            out += std::to_string(style);
            out += "\"/>";
            // The baseline shift on the run itself: read from a style,
            // a position is taken for a smaller size as well.
            const CharKey &k = char_styles()[static_cast<std::size_t>(style - 1)];
            // Superscript wins if a key has both. styles() leaves the shift out, so this is the
            // only place that writes it.
            if (k.has(Style::Superscript) || k.has(Style::Subscript))
                out += "<w:position w:val=\"" + std::to_string(script_form(k.has(Style::Superscript)).shift) + "\"/>";
            out += "</w:rPr>";
        }
        out += "<w:t xml:space=\"preserve\">";
    }
    void close_span(std::string &out) override { out += "</w:t></w:r>"; }
    // Plain spaces are enough because the open text element preserves them; the last argument
    // makes no difference here.
    void spaces(std::string &out, std::size_t count, bool) override { out.append(count, ' '); }
    // The hyphen is an element beside the text, not inside it. Only the text element is closed and
    // reopened; the run stays open, so the hyphen and what follows keep its properties.
    void hard_hyphen_markup(std::string &out) override { out += "</w:t><w:noBreakHyphen/><w:t xml:space=\"preserve\">"; }
    // The field holds whole runs and cannot sit inside one, so the caller's span is closed first
    // and a new one with the same style is opened after it. The "1" is only the stored result,
    // which a word processor replaces with the page's number.
    void page_number(std::string &out, int style) override {
        close_span(out);
        out += "<w:fldSimple w:instr=\" PAGE \">";
        open_span(out, style);
        out += "1";
        close_span(out);
        out += "</w:fldSimple>";
        open_span(out, style);
    }

    void write_package(ZipPackage &zip, PartFile &body) override {
        // Built up front because the list is walked twice: the content types must name each part
        // before the parts themselves are added.
        std::vector<std::pair<FurniturePart, std::string>> furnitureXml;
        for (const FurniturePart &p : parts()) furnitureXml.emplace_back(p, furniture_xml(p));

        std::string types = std::string(kXmlDecl) +
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
            "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
            "<Override PartName=\"/word/settings.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
            "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/"
            "vnd.openxmlformats-package.core-properties+xml\"/>"
            "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.extended-properties+xml\"/>";
        // Each furniture part needs its own entry; the default for the xml extension would declare
        // it as plain XML.
        for (const auto &[p, xml] : furnitureXml)
            types += "<Override PartName=\"/word/" + p.file() +
                     "\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml." +
                     (p.header() ? "header" : "footer") + "+xml\"/>";
        types += "</Types>\n";
        zip.add("[Content_Types].xml", std::move(types));
        zip.add("_rels/.rels",
                std::string(kXmlDecl) +
                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/officeDocument\" Target=\"word/document.xml\"/>"
                    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/"
                    "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
                    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/extended-properties\" Target=\"docProps/app.xml\"/>"
                    "</Relationships>\n");
        zip.add("word/document.xml", body);
        std::string rels = std::string(kXmlDecl) +
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/styles\" Target=\"styles.xml\"/>"
            "<Relationship Id=\"rIdT\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/settings\" Target=\"settings.xml\"/>";
        // These ids must equal the ones body_end wrote into the section properties, or a page
        // would refer to a header that cannot be found.
        for (const auto &[p, xml] : furnitureXml) {
            rels += "<Relationship Id=\"" + p.id() +
                    "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
                    (p.header() ? "header" : "footer") + "\" Target=\"" + p.file() + "\"/>";
            zip.add("word/" + p.file(), xml);
        }
        rels += "</Relationships>\n";
        zip.add("word/_rels/document.xml.rels", std::move(rels));
        zip.add("word/styles.xml", styles());
        // Word shows the even parts only with this setting, so it appears under the same condition
        // that makes parts() add them.
        zip.add("word/settings.xml", std::string(kXmlDecl) + "<w:settings" + std::string(kWordNs) + ">" +
                                         (furniture().facing() ? "<w:evenAndOddHeaders/>" : "") +
                                         "</w:settings>\n");
        std::string core = std::string(kXmlDecl) +
            "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
            "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\""
            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>";
        // The title is document text, so it goes through the XML escaping; the markup around it is
        // appended as it stands.
        append_xml_utf8(core, title());
        core += "</dc:title>";
        // With no date the element is left out, since an empty one would not be a valid W3CDTF
        // value.
        if (const std::string when = date(); !when.empty())
            core += "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + when + "</dcterms:modified>";
        core += "</cp:coreProperties>\n";
        zip.add("docProps/core.xml", std::move(core));
        zip.add("docProps/app.xml", std::string(kXmlDecl) +
                                        "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                                        "extended-properties\"><Application>vw3conv/" VW3_GENERATOR_VERSION
                                        "</Application></Properties>\n");
    }

private:
    // Even pages take the even parts of both kinds once either has one:
    // a kind the same on every page then gets an even part just like its
    // default.
    std::vector<FurniturePart> parts() const {
        // The list is built anew on each call from the current furniture. With a header that
        // differs on odd and even pages and one footer for all, it holds header1, header2, footer1
        // and footer2, the last two with the same line.
        std::vector<FurniturePart> v;
        const PageFurniture &f = furniture();
        for (const FurnitureKind kind : {FurnitureKind::Header, FurnitureKind::Footer}) {
            // odd() falls back to whatever line was given for the kind, so null means that none
            // was given and the kind gets no part.
            if (!f.odd(kind)) continue;
            v.push_back({kind, false});
            if (f.facing()) v.push_back({kind, true});
        }
        return v;
    }

    std::string furniture_xml(const FurniturePart &p) {
        // For a kind that is the same on every page even() returns the common line, which is how
        // its even part comes to equal its default part.
        const HeaderFooter *slot = p.even ? furniture().even(p.kind) : furniture().odd(p.kind);
        const char *root = p.header() ? "w:hdr" : "w:ftr";
        std::string s = std::string(kXmlDecl) + "<" + root + std::string(kWordNs) + "><w:p>";
        if (slot) {
            s += "<w:pPr><w:jc w:val=\"";
            s += jc_value(slot->align);
            s += "\"/></w:pPr>";
            furniture_runs(s, *slot);
        }
        s += "</w:p></";
        s += root;
        s += ">\n";
        return s;
    }

    // Writes the properties of one character style. The elements follow the order the
    // WordprocessingML schema sets for run properties, so a new one has to go in at its proper
    // place and not simply at the end.
    void run_properties(std::string &s, const CharKey &k) const {
        s += "<w:rPr>";
        if (k.has(Style::Bold)) s += "<w:b/>";
        if (k.variant == 4) s += "<w:i/>"; // the alternate face
        if (k.has(Style::Strike)) s += "<w:strike/>";
        int scale = k.variant == 2 ? 80 : k.variant == 3 ? 150 : 100; // condensed, wide
        const bool raised = k.has(Style::Superscript);
        // Zeroed, so that text which is neither raised nor lowered has halfPoints 0 and writes no
        // size of its own; it then keeps the document default.
        ScriptForm f{};
        if (raised || k.has(Style::Subscript)) {
            f = script_form(raised);
            // The script's own width multiplies the variant's, in whole percent rounded down:
            // condensed text, 80, with a script scale of 90 gives 72.
            scale = scale * f.scale / 100;
        }
        if (scale != 100) s += "<w:w w:val=\"" + std::to_string(scale) + "\"/>";
        if (f.halfPoints) s += "<w:sz w:val=\"" + std::to_string(f.halfPoints) + "\"/>";
        // Double underline wins when both are set, since a run takes one underline value.
        if (k.has(Style::DoubleUnderline)) s += "<w:u w:val=\"double\"/>";
        else if (k.has(Style::Underline)) s += "<w:u w:val=\"single\"/>";
        s += "</w:rPr>";
    }

    // Font and size stand once in the document defaults, so the P styles add only indents and
    // alignment and the C styles only what differs from plain text.
    std::string styles() {
        std::string s = std::string(kXmlDecl) + "<w:styles" + std::string(kWordNs) + ">";
        s += "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"";
        append_xml_utf8(s, font());
        s += "\" w:hAnsi=\"";
        append_xml_utf8(s, font());
        s += "\" w:cs=\"";
        append_xml_utf8(s, font());
        // Sizes in this format are in half-points, so a size of 12 points is written as 24.
        const std::string size = std::to_string(pitch().half_points());
        s += "\"/><w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size + "\"/></w:rPr></w:rPrDefault>";
        s += "<w:pPrDefault><w:pPr>"
             "<w:spacing w:before=\"0\" w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
             "</w:docDefaults>"
             "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
             "</w:style>"
             "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
             "<w:name w:val=\"Default Paragraph Font\"/></w:style>";
        const auto &paras = paragraph_styles();
        for (std::size_t i = 0; i < paras.size(); ++i) {
            // The stored key is converted to the chosen pitch only here. The id comes from the
            // index plus one, so the list must keep the order in which open_paragraph's numbers
            // were given out.
            const ParagraphKey k = at_pitch(paras[i]);
            const std::string id = "P" + std::to_string(i + 1);
            s += "<w:style w:type=\"paragraph\" w:customStyle=\"1\" w:styleId=\"" + id + "\"><w:name w:val=\"VW " +
                 id + "\"/><w:basedOn w:val=\"Normal\"/><w:pPr><w:ind w:left=\"" + std::to_string(k.left) +
                 "\" w:right=\"" + std::to_string(k.right) + "\"";
            // A first line left of the indent is written as a positive hanging value: -720 becomes
            // w:hanging="720". Widening to 64 bits first keeps the negation from overflowing at
            // the lowest 32-bit value.
            if (k.firstLine >= 0) s += " w:firstLine=\"" + std::to_string(k.firstLine) + "\"";
            else s += " w:hanging=\"" + std::to_string(-static_cast<int64_t>(k.firstLine)) + "\"";
            s += "/><w:jc w:val=\"";
            s += jc_value(k.align);
            s += "\"/></w:pPr></w:style>";
        }
        // Read at the very end, this list must already hold every style that a run refers to; a C
        // number without a definition would lose its formatting.
        const auto &chars = char_styles();
        for (std::size_t i = 0; i < chars.size(); ++i) {
            const std::string id = "C" + std::to_string(i + 1);
            s += "<w:style w:type=\"character\" w:customStyle=\"1\" w:styleId=\"" + id + "\"><w:name w:val=\"VW " +
                 id + "\"/>";
            run_properties(s, chars[i]);
            s += "</w:style>";
        }
        s += "</w:styles>\n";
        return s;
    }
};

} // namespace

std::unique_ptr<Generator> make_docx(Output &out, const RenderOptions &options) {
    return std::make_unique<DocxGenerator>(out, options);
}

} // namespace vw3::generators
