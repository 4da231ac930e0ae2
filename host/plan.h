// The plan of a run: its inputs as jobs, each with the output it writes.
#ifndef VW3CONV_PLAN_H
#define VW3CONV_PLAN_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "filter.h"
#include "tree.h"
#include "vw3identify.hpp"
#include "vw3render.hpp"

namespace vw3conv {

struct Job {
    std::string input;
    std::string output;     // path; empty for standard output
    std::string clash;      // another input that writes the same output
    bool fromTree = false;  // found by a walk (or listed by --files-from)
    TreeEntry::Kind kind = TreeEntry::Kind::File;
    std::string note;
    std::string wholeName;  // output: the input's whole name, for this other input's sake
    std::string whole;      // the output under the input's whole name (LETTER.VW.txt)
    std::optional<vw3::Identity> identity; // identified while planning
    std::uint64_t seq = 0;  // place in the plan, from 0
};

// The last component of an input's path ("stdin" for "-"), trailing
// slashes dropped: the default title, and the start of its output's name.
std::string base_name(const std::string &input);

// What the planner needs beyond the command line.
struct PlanContext {
    const vw3::FormatInfo *format = nullptr; // none (identification): no outputs
    bool toStdout = false, toDirectory = false;
    std::vector<FileId> leaveOut; // the output directory, the report
};

// The inputs as jobs, in order: named files, and the files of the trees,
// a directory at a time. Outputs that two inputs would share go to each
// one's whole name, unless one of them is no document (identified here,
// only for such pairs); what still clashes is marked for both. Across
// several inputs of one name under DIR that needs all their outputs at
// once, so their jobs are planned first and held.
class Planner {
public:
    Planner(const Options &o, PlanContext context);

    // Calls `emit` with each job; stops early when `stop` says so.
    void run(const std::function<void(Job)> &emit, const std::function<bool()> &stop);

    // Whether identification lets `job` be converted (--force, --confidence).
    bool takes_part(const Job &job) const;

private:
    using Emit = std::function<void(Job)>;
    struct Root {
        std::string input;
        bool tree = false;
        bool duplicate = false; // the same file or directory as an earlier input
        std::string name;       // its real name under DIR
    };
    std::string top_group(const Root &r) const;
    std::string output_for(const std::string &dir, const std::string &rel, bool whole) const;
    void plan_shared(const std::function<bool()> &stop);
    void input_jobs(size_t i, const Emit &emit, const std::function<bool()> &stop);
    void tree_jobs(const Root &root, const Emit &emit, const std::function<bool()> &stop);
    void files_from_jobs(const Emit &emit, const std::function<bool()> &stop);
    Job file_job(const std::string &path, const std::string &outDir, const std::string &rel, const TreeEntry &e) const;
    void resolve(std::vector<Job> &jobs) const;

    const Options &o_;
    PlanContext c_;
    PathFilter filter_;
    std::vector<Root> roots_;
    std::vector<bool> shared_;              // roots planned first, with others of their name
    std::vector<std::vector<Job>> held_;    // their jobs
    std::uint64_t seq_ = 0;
};

} // namespace vw3conv

#endif
