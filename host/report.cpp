/*
 * Builds each report record as a JSON string by plain concatenation and appends the records to a
 * file. The functions ending in _json return one object without a line end; ReportFile::line adds
 * it and writes the whole under a lock, so threads can share one ReportFile. Free text goes
 * through vw3::json_string, which brings its own quotes, while fixed names, hashes and times are
 * quoted by hand. A value that is absent becomes null, so the keys of a record stay the same from
 * one input to the next.
 */
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "output.h"

namespace vw3conv {

// With no default in the switch, a compiler can warn about an enumerator that was left out. The
// last return covers a value outside the enum.
const char *status_name(Status s) {
    switch (s) {
    case Status::Converted: return "converted";
    case Status::Skipped: return "skipped";
    case Status::Refused: return "refused";
    case Status::Failed: return "failed";
    }
    return "failed";
}

// Keeps files equal to the sum of the four status counts. wholeNames is not touched here; the
// caller has to count it.
void Totals::add(Status s) {
    ++files;
    switch (s) {
    case Status::Converted: ++converted; break;
    case Status::Skipped: ++skipped; break;
    case Status::Refused: ++refused; break;
    case Status::Failed: ++failed; break;
    }
}

namespace {

// Starts with a comma, so the caller must already have written a member of the object. Confidence
// and type exclude each other: a document gets a confidence and a null type, anything else a null
// confidence and its type.
std::string identity_fields(const vw3::Identity &id) {
    std::string s = ",\"identification\":\"" + std::string(id.kind()) + "\"";
    s += id.document ? ",\"confidence\":\"" + std::string(id.confidence_name()) + "\"" : ",\"confidence\":null";
    s += id.reason.empty() ? ",\"reason\":null" : ",\"reason\":" + vw3::json_string(id.reason);
    s += id.document ? ",\"type\":null" : ",\"type\":" + vw3::json_string(id.type);
    return s;
}

} // namespace

std::string outcome_json(const Outcome &o) {
    std::string s = "{\"path\":" + vw3::json_string(o.path);
    // Tests whether a size is there, not its value: an empty file gives 0 and only an unknown size
    // gives null. The same holds for an mtime of 0, which is a real time.
    s += ",\"size\":" + (o.size ? std::to_string(*o.size) : std::string("null"));
    s += ",\"mtime\":" + (o.mtime ? "\"" + iso_time(*o.mtime) + "\"" : std::string("null"));
    s += ",\"sha256\":" + (o.sha256.empty() ? std::string("null") : "\"" + o.sha256 + "\"");
    if (o.identity) s += identity_fields(*o.identity);
    else s += ",\"identification\":null,\"confidence\":null,\"reason\":null,\"type\":null";
    s += ",\"output\":" + (o.output.empty() ? std::string("null") : vw3::json_string(o.output));
    s += ",\"outputs\":[";
    for (size_t i = 0; i < o.outputs.size(); ++i) {
        const OutputRecord &r = o.outputs[i];
        s += (i == 0 ? "{\"path\":" : ",{\"path\":") + vw3::json_string(r.path) + ",\"size\":" + std::to_string(r.size) +
             ",\"sha256\":" + (r.sha256.empty() ? std::string("null") : "\"" + r.sha256 + "\"") + "}";
    }
    s += "]";
    s += ",\"whole_name_for\":" + (o.wholeName.empty() ? std::string("null") : vw3::json_string(o.wholeName));
    s += ",\"status\":\"" + std::string(status_name(o.status)) + "\"";
    s += ",\"error\":" + (o.error.empty() ? std::string("null") : vw3::json_string(o.error));
    if (o.facts) {
        const vw3::DocumentFacts &f = *o.facts;
        // Breaks separate pages, so two breaks make three pages and a document without any counts
        // as one.
        s += ",\"facts\":{\"paragraphs\":" + std::to_string(f.paragraphs) +
             ",\"pages\":" + std::to_string(f.pageBreaks + 1) + ",\"headers\":" + std::to_string(f.headerLines) +
             ",\"footers\":" + std::to_string(f.footerLines) + ",\"ignored_bytes\":" + std::to_string(f.ignored_total()) +
             ",\"layout_lines\":" + std::to_string(f.layoutLines) +
             ",\"margin_entries\":" + std::to_string(f.marginEntries) + ",\"attributes\":[";
        // Entries are filtered, so the loop position cannot tell whether a comma is due; first
        // can, and it is set again for the variants.
        bool first = true;
        for (const vw3::StyleInfo &st : vw3::kStyles)
            if (f.styles.has(st.style)) {
                s += (first ? "\"" : ",\"") + std::string(st.name) + "\"";
                first = false;
            }
        s += "],\"variants\":[";
        first = true;
        // Slot 0 is passed over, and each set slot is written as a bare number: slots 1 and 3 give
        // [1,3].
        for (size_t v = 1; v < f.variants.size(); ++v)
            if (f.variants[v]) {
                s += (first ? "" : ",") + std::to_string(v);
                first = false;
            }
        s += "]}";
    } else {
        s += ",\"facts\":null";
    }
    return s + "}";
}

std::string identity_json(const std::string &path, const vw3::Identity &id) {
    return "{\"path\":" + vw3::json_string(path) + identity_fields(id) + "}";
}

std::string error_json(const std::string &path, const std::string &error) {
    return "{\"path\":" + vw3::json_string(path) + ",\"error\":" + vw3::json_string(error) + "}";
}

// Only whether signal is zero reaches the report; its number is dropped.
std::string totals_json(const Totals &t, int signal, std::int64_t end) {
    return "{\"totals\":{\"files\":" + std::to_string(t.files) + ",\"converted\":" + std::to_string(t.converted) +
           ",\"skipped\":" + std::to_string(t.skipped) + ",\"refused\":" + std::to_string(t.refused) +
           ",\"failed\":" + std::to_string(t.failed) + ",\"whole_names\":" + std::to_string(t.wholeNames) +
           "},\"interrupted\":" + (signal != 0 ? "true" : "false") + ",\"end\":\"" + iso_time(end) + "\"}";
}

// The time is broken down as UTC, which makes the literal Z true. If gmtime_r cannot represent the
// year, buf keeps its initial empty string and that is returned.
std::string iso_time(std::int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char buf[32] = "";
    if (gmtime_r(&t, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string run_json(const RunInfo &r) {
    std::string s = "{\"run\":{\"tool\":\"vw3conv\",\"version\":" + vw3::json_string(r.version);
    s += ",\"module\":{\"path\":" + vw3::json_string(r.modulePath) + ",\"format\":" + vw3::json_string(r.moduleFormat) +
         ",\"build\":" + vw3::json_string(r.moduleBuild) + "}";
    s += ",\"arguments\":[";
    for (size_t i = 0; i < r.arguments.size(); ++i) s += (i == 0 ? "" : ",") + vw3::json_string(r.arguments[i]);
    s += "],\"cwd\":" + vw3::json_string(r.cwd) + ",\"start\":\"" + iso_time(r.start) + "\"}}";
    return s;
}

ReportFile::ReportFile(const std::string &path, bool append) {
    // Opened without O_TRUNC, since emptying waits until fstat has shown a regular file; a pipe or
    // terminal is left alone. O_APPEND puts each write at the current end of the file.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0666);
    if (fd_ < 0) throw WriteError(std::strerror(errno), errno);
    struct stat st {};
    if (fstat(fd_, &st) != 0 || (!append && S_ISREG(st.st_mode) && ftruncate(fd_, 0) != 0)) {
        // errno is saved before ::close can change it. The descriptor is closed by hand because
        // the destructor does not run when a constructor throws.
        const int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw WriteError(std::strerror(e), e);
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

ReportFile::~ReportFile() {
    if (fd_ >= 0) ::close(fd_);
}

// One write per line: a killed run leaves whole lines only (but perhaps
// the last one cut by a full disk).
void ReportFile::line(const std::string &json) {
    std::lock_guard lock(mutex_);
    const std::string text = json + "\n";
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done. The lock is held
    // throughout, or another thread's line could land between the two parts.
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        // An interrupted call has written nothing, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw WriteError(std::strerror(errno), errno);
        done += static_cast<size_t>(n);
    }
}

void ReportFile::close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    const int fd = fd_;
    // Cleared before the close, so that after a throw the destructor does not close the same
    // number again, which may by then belong to another file. A second close() returns early, and
    // a later line() fails on descriptor -1 and throws.
    fd_ = -1;
    if (::close(fd) != 0) throw WriteError(std::strerror(errno), errno);
}

} // namespace vw3conv
