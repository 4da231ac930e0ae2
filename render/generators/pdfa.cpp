// pdfa.cpp - PDF/A-2b from the generator's PDF through qpdf. The PDF
// embeds every font (subsets) and draws text and rules opaque; what PDF/A
// adds is here: the XMP metadata, the output intent, matching document
// information, and no transparency group on any page.
#include "pdfa.hpp"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fstream>
#include <iterator>
#include <sstream>

namespace vw3::generators {
namespace {

// Lets qpdf's writer deliver its output to an ArchiveSink piece by piece, so the finished PDF
// needs no buffer here. It is the last stage, with no next pipeline, and holds the sink by
// reference, so the sink has to outlive it.
class SinkPipeline final : public Pipeline {
public:
    explicit SinkPipeline(ArchiveSink &sink) : Pipeline("output", nullptr), sink_(sink) {}
    void write(unsigned char const *data, size_t len) override {
        sink_.write(reinterpret_cast<const char *>(data), len);
    }
    // Pure virtual in qpdf's base class, so it must be defined; a sink has no notion of an end to
    // pass on.
    void finish() override {}

private:
    ArchiveSink &sink_;
};

// For text between tags only, as quotes are left alone. Each input character is looked at once, so
// the ampersand of an inserted entity isn't escaped again.
std::string xml_escape(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::string format_time(std::time_t t, const char *format) {
    std::tm tm{};
    // UTC, which the Z at the end of both callers' formats promises. Time 0 gives
    // 1970-01-01T00:00:00Z in the metadata's format.
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Builds the metadata packet as text. The date comes in already formatted, while title and creator
// are escaped here because they may hold markup characters.
std::string xmp(const ArchiveInfo &info, const std::string &date) {
    std::ostringstream x;
    x << "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\""
         " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
         " xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
         "<pdfaid:part>2</pdfaid:part>\n<pdfaid:conformance>B</pdfaid:conformance>\n"
         "<dc:format>application/pdf</dc:format>\n";
    // An empty title leaves the element out, just as the document information leaves out its
    // Title, so the two agree.
    if (!info.title.empty())
        x << "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" << xml_escape(info.title)
          << "</rdf:li></rdf:Alt></dc:title>\n";
    x << "<xmp:CreateDate>" << date << "</xmp:CreateDate>\n<xmp:ModifyDate>" << date << "</xmp:ModifyDate>\n"
      << "<xmp:CreatorTool>" << xml_escape(info.creator) << "</xmp:CreatorTool>\n"
      << "<pdf:Producer>" << xml_escape(info.creator) << "</pdf:Producer>\n"
      << "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    return x.str();
}

} // namespace

// Checks the profile first, then changes the parsed document in memory and writes it in one go at
// the end. A bad profile or an unreadable PDF therefore fails before the sink has received
// anything.
void write_pdfa(std::FILE *file, const ArchiveInfo &info, ArchiveSink &sink) {
    std::ifstream in(info.profile, std::ios::binary);
    const std::string profile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw ArchiveError("cannot read the sRGB profile " + info.profile);
    // An ICC profile starts with a 128-byte header, so anything shorter can't be one. This also
    // catches an empty file, which opens without error.
    if (profile.size() < 128) throw ArchiveError("no sRGB profile at " + info.profile);
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        // The false leaves the file open for the caller to close. The name only serves qpdf's
        // messages.
        pdf.processFile("generated PDF", file, false);
        QPDFObjectHandle root = pdf.getRoot();

        QPDFObjectHandle icc = QPDFObjectHandle::newStream(&pdf, profile);
        // The number of colour components in the profile, three for RGB.
        icc.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
        QPDFObjectHandle intent = QPDFObjectHandle::newDictionary();
        intent.replaceKey("/Type", QPDFObjectHandle::newName("/OutputIntent"));
        intent.replaceKey("/S", QPDFObjectHandle::newName("/GTS_PDFA1"));
        intent.replaceKey("/OutputConditionIdentifier", QPDFObjectHandle::newString("sRGB IEC61966-2.1"));
        intent.replaceKey("/Info", QPDFObjectHandle::newString("sRGB IEC61966-2.1"));
        intent.replaceKey("/DestOutputProfile", icc);
        QPDFObjectHandle intents = QPDFObjectHandle::newArray();
        intents.appendItem(pdf.makeIndirectObject(intent));
        root.replaceKey("/OutputIntents", intents);

        // Both date formats come from the same info.date, so metadata and document information
        // name the same second.
        const std::string xmpDate = format_time(info.date, "%Y-%m-%dT%H:%M:%SZ");
        QPDFObjectHandle meta = QPDFObjectHandle::newStream(&pdf, xmp(info, xmpDate));
        meta.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
        meta.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
        root.replaceKey("/Metadata", meta);

        // The document information says what the metadata says, no more.
        QPDFObjectHandle docInfo = QPDFObjectHandle::newDictionary();
        // Title and creator are UTF-8 and need converting to a PDF text string; the dates below
        // are plain ASCII and don't.
        if (!info.title.empty()) docInfo.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(info.title));
        docInfo.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString(info.creator));
        docInfo.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(info.creator));
        const std::string pdfDate = format_time(info.date, "D:%Y%m%d%H%M%SZ");
        docInfo.replaceKey("/CreationDate", QPDFObjectHandle::newString(pdfDate));
        docInfo.replaceKey("/ModDate", QPDFObjectHandle::newString(pdfDate));
        pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(docInfo));

        for (QPDFPageObjectHelper page : QPDFPageDocumentHelper(pdf).getAllPages())
            page.getObjectHandle().removeKey("/Group");

        // The writer doesn't own the pipeline, so it is declared first and outlives the writer.
        SinkPipeline out(sink);
        QPDFWriter w(pdf);
        w.setOutputPipeline(&out);
        w.setDeterministicID(true); // an /ID from the content, as PDF/A requires one
        w.write();
    } catch (const QPDFExc &e) {
        throw ArchiveError(std::string("cannot make the PDF/A: ") + e.what());
    } catch (const std::logic_error &e) {
        throw ArchiveError(std::string("cannot make the PDF/A: ") + e.what());
    }
}

} // namespace vw3::generators
