// format_check_pdf.cpp - the PDF check of format_check.h, through qpdf.
// C++17: qpdf's headers do not build as C++20 with every compiler (a
// vector of an incomplete type in JSON.hh).
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace vw3check {
namespace {

// qpdf parses the file, every page's content stream and the document
// information; a warning (damage it had to work around) is a failure too.
class NoCallbacks final : public QPDFObjectHandle::ParserCallbacks {
    void handleObject(QPDFObjectHandle) override {}
    void handleEOF() override {}
};

} // namespace

std::string check_pdf(std::string_view s) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processMemoryFile("output.pdf", s.data(), s.size());
        const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
        if (pages.empty()) return "a PDF without pages";
        NoCallbacks callbacks;
        for (QPDFPageObjectHelper page : pages) page.parseContents(&callbacks);
        QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
        if (info.isDictionary())
            for (const std::string &key : info.getKeys())
                if (info.getKey(key).isString()) (void)info.getKey(key).getUTF8Value();
        if (pdf.anyWarnings()) {
            const std::vector<QPDFExc> w = pdf.getWarnings();
            return "qpdf had to repair it: " + std::string(w.empty() ? "?" : w.front().what());
        }
    } catch (const std::exception &e) {
        return std::string("qpdf cannot read it: ") + e.what();
    }
    return {};
}


} // namespace vw3check
