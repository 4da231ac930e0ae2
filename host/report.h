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
#include <sys/types.h>
#include <vector>

#include "vw3identify.hpp"
#include "vw3render.hpp"

namespace vw3conv {

enum class Status { Converted, Skipped, Refused, Failed };
const char *status_name(Status s);

// One file a conversion wrote (or, up to date, had written).
struct OutputRecord {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256; // "" when not read
};

// What became of one input.
struct Outcome {
    std::string path;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;     // seconds since the epoch; none when not looked at
    std::string sha256;                    // "" when not read
    std::optional<vw3::Identity> identity; // none when not identified
    std::string output;                    // "" when nothing was written
    std::vector<OutputRecord> outputs;     // what was written, with --report
    std::string wholeName;                 // the output is under the whole name for this input's sake
    Status status = Status::Failed;
    std::string error;                     // failed, refused, some skips
    std::optional<vw3::DocumentFacts> facts; // converted documents, with --report
};

struct Totals {
    std::uint64_t files = 0, converted = 0, skipped = 0, refused = 0, failed = 0;
    std::uint64_t wholeNames = 0; // converted under their whole names
    void add(Status s);
};

// What the report's first line of a run says.
struct RunInfo {
    std::string version;                  // vw3conv's
    std::string modulePath, moduleFormat, moduleBuild;
    std::vector<std::string> arguments;
    std::string cwd;
    std::int64_t start = 0;               // seconds since the epoch
};

// "2026-03-01T12:00:00Z"
std::string iso_time(std::int64_t seconds);

std::string outcome_json(const Outcome &o);
std::string identity_json(const std::string &path, const vw3::Identity &id);
std::string error_json(const std::string &path, const std::string &error);
std::string totals_json(const Totals &t, int signal, std::int64_t end);
std::string run_json(const RunInfo &run);

// The report file: lines appended under a lock and flushed at once.
class ReportFile {
public:
    // Appends to what is there when `append`, else replaces it. Throws
    // WriteError naming the cause.
    ReportFile(const std::string &path, bool append);
    // The file it writes, to be left out of walks and refused as output.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }
    ~ReportFile();
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;
    void line(const std::string &json); // throws WriteError
    void close();                        // throws WriteError

private:
    std::mutex mutex_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace vw3conv

#endif
