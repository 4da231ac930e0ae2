// vw3identify.hpp - telling Volkswriter 3 documents from other files.
//
//   vw3::Identifier id;                       // one per thread
//   vw3::Identity what = id.identify_file("a.vw3");
//   if (what.document) ... else puts(what.type.c_str());
//
// The format's own test looks at the first kilobytes: layout lines, layout
// keyword lines, dot commands and attribute bytes in text lines make a file
// certainly a document; plain code page 437 text with CR LF lines is one
// that has no formatting, so only likely. Everything else is named by
// libmagic.
#ifndef VW3IDENTIFY_HPP
#define VW3IDENTIFY_HPP

#include <cstddef>
#include <optional>
#include <span>
#include <string>

struct magic_set; // libmagic's handle

namespace vw3 {

enum class Confidence { Certain, Likely };

struct Identity {
    bool document = false;                       // a Volkswriter 3 document
    Confidence confidence = Confidence::Likely;  // documents only
    std::string type;                            // others: what libmagic says

    // "volkswriter3" or "other".
    const char *kind() const { return document ? "volkswriter3" : "other"; }
    // "certain" or "likely"; "" for other files.
    const char *confidence_name() const {
        if (!document) return "";
        return confidence == Confidence::Certain ? "certain" : "likely";
    }
    // The type up to its first comma: "ELF 64-bit LSB pie executable".
    std::string short_type() const;
};

// How many leading bytes of a file the format's test reads.
inline constexpr std::size_t kIdentifyHead = 16 * 1024;

// The format's own test on the first bytes of a file (at most
// kIdentifyHead are looked at). Nothing when the bytes are no document's;
// Likely still needs libmagic's word that the text is plain.
std::optional<Confidence> examine(std::span<const unsigned char> head);

// What a file that is not a regular one is, from its st_mode:
// "directory", "fifo (named pipe)", "character special" ...
const char *file_type_name(unsigned mode);

// libmagic's state is not shared between threads: one Identifier each.
class Identifier {
public:
    Identifier();  // throws std::runtime_error when libmagic cannot load
    ~Identifier();
    Identifier(const Identifier &) = delete;
    Identifier &operator=(const Identifier &) = delete;

    // Throws std::runtime_error with the cause (strerror text) when the
    // file cannot be opened or read.
    Identity identify_file(const std::string &path);
    // An open descriptor of a regular file; its offset is not used.
    Identity identify_fd(int fd);
    Identity identify(std::span<const unsigned char> bytes);

private:
    Identity decide(std::span<const unsigned char> head, int fd);
    std::string describe(std::span<const unsigned char> head, int fd, bool mime);
    ::magic_set *magic_ = nullptr;
};

} // namespace vw3

#endif
