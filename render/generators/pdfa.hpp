// pdfa.hpp - a PDF rewritten as PDF/A-2b. Standard C++ only: its source
// builds as C++17, as qpdf's headers need.
#ifndef VW3_GENERATORS_PDFA_HPP
#define VW3_GENERATORS_PDFA_HPP

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace vw3::generators {

struct ArchiveInfo {
    std::string title;   // UTF-8
    std::string creator; // the program that made it
    std::time_t date = 0;
    std::string profile; // the sRGB ICC profile's path
};

// Where the result goes; whatever it throws passes through unchanged.
class ArchiveSink {
public:
    virtual ~ArchiveSink() = default;
    virtual void write(const char *data, std::size_t size) = 0;
};

// A failure of the rewriting itself (the profile, the PDF).
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The PDF in `pdf` (rewound) with XMP metadata naming PDF/A-2b and the
// title and date, an sRGB output intent, the same document information,
// and no page transparency groups, written to `sink`.
void write_pdfa(std::FILE *pdf, const ArchiveInfo &info, ArchiveSink &sink);

} // namespace vw3::generators

#endif
