// vw3identify.hpp - telling Volkswriter 3 documents from other files.
// Part of libvw3render (CMake vw3filter::render, pkg-config vw3render).
//
//   vw3::Identity what = vw3::identify("a.vw3");          // a path
//   vw3::Identity mem = vw3::identify(std::span(bytes));   // bytes in memory
//   if (what.document) ... else puts(what.type.c_str());
//
// or, to choose which thread holds libmagic's state:
//
//   vw3::Identifier id;                       // one per thread
//   vw3::Identity what = id.identify_file("a.vw3");
//
// The format's own test looks at the first kilobytes. CR LF lines with the
// writer's own lines (rulers, layout keyword lines, dot commands, the end
// mark) or with attribute bytes paired around words make a file certainly
// a document; what may be one but need not (plain CR LF text, a document
// whose CRs a transfer stripped) is likely, with the reason. Everything
// else is named by libmagic.
#ifndef VW3IDENTIFY_HPP
#define VW3IDENTIFY_HPP

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct magic_set; // libmagic's handle

namespace vw3 {

enum class Confidence { Certain, Likely };

struct Identity {
    bool document = false;                       // a Volkswriter 3 document
    Confidence confidence = Confidence::Likely;  // documents only
    std::string reason;                          // likely ones: why not certain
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

// What the format's own test finds: how sure, and for Likely why
// ("CR LF text without formatting"). needsPlainText: the finding holds
// only if libmagic calls the text plain (it knows HTML, scripts ...).
struct Finding {
    Confidence confidence = Confidence::Likely;
    std::string_view reason;
    bool needsPlainText = false;
    bool operator==(const Finding &) const = default;
};

// The format's own test on the first bytes of a file (at most
// kIdentifyHead are looked at). Nothing when the bytes are no document's.
std::optional<Finding> examine(std::span<const unsigned char> head);

// What a file that is not a regular one is, from its st_mode:
// "directory", "fifo (named pipe)", "character special" ...
const char *file_type_name(unsigned mode);

// libmagic's state is not shared between threads: one Identifier each.
// It loads libmagic's database when a file first needs it (the format's
// test is not sure); that identify call throws std::runtime_error if it
// cannot load.
class Identifier {
public:
    Identifier();
    ~Identifier();
    Identifier(const Identifier &) = delete;
    Identifier &operator=(const Identifier &) = delete;

    // Throws std::runtime_error with the cause (strerror text) when the
    // file cannot be opened or read.
    Identity identify_file(const std::string &path);
    // An open descriptor of a regular file; its offset is not used.
    Identity identify_fd(int fd);
    Identity identify(std::span<const unsigned char> bytes);

    // The Identifier of the calling thread, made (libmagic loaded) on
    // first use and kept until the thread ends.
    static Identifier &for_this_thread();

private:
    Identity decide(std::span<const unsigned char> head, int fd);
    std::string describe(std::span<const unsigned char> head, int fd, bool mime);
    ::magic_set *magic();
    ::magic_set *magic_ = nullptr;
};

// Identification through the calling thread's Identifier: safe from any
// number of threads at once. The path form throws std::runtime_error as
// identify_file does; a path that is no regular file is named by its type.
Identity identify(const std::filesystem::path &path);
Identity identify(std::span<const unsigned char> bytes);
Identity identify(std::span<const std::byte> bytes);

} // namespace vw3

#endif
