// The JSON Lines report of a batch (--report FILE) and the JSON forms of
// --identify --json: one object per input, written and flushed as each
// input finishes, and a closing line with the totals.
#ifndef VW3CONV_REPORT_H
#define VW3CONV_REPORT_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "vw3identify.hpp"
#include "vw3render.hpp"

namespace vw3conv {

enum class Status { Converted, Skipped, Refused, Failed };
const char *status_name(Status s);

// What became of one input.
struct Outcome {
    std::string path;
    std::optional<std::uint64_t> size;
    std::string sha256;                    // "" when not read
    std::optional<vw3::Identity> identity; // none when not identified
    std::string output;                    // "" when nothing was written
    Status status = Status::Failed;
    std::string error;                     // failed, refused, some skips
    std::optional<vw3::DocumentFacts> facts; // converted documents, with --report
};

struct Totals {
    std::uint64_t files = 0, converted = 0, skipped = 0, refused = 0, failed = 0;
    void add(Status s);
};

std::string outcome_json(const Outcome &o);
std::string identity_json(const std::string &path, const vw3::Identity &id);
std::string error_json(const std::string &path, const std::string &error);
std::string totals_json(const Totals &t, int signal);

// The report file: lines appended under a lock and flushed at once.
class ReportFile {
public:
    // Throws WriteError naming the cause.
    explicit ReportFile(const std::string &path);
    ~ReportFile();
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;
    void line(const std::string &json); // throws WriteError
    void close();                        // throws WriteError

private:
    std::mutex mutex_;
    int fd_ = -1;
};

} // namespace vw3conv

#endif
