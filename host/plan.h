// The plan of a run: its inputs as jobs, each with the output it writes.
#ifndef VW3CONV_PLAN_H
#define VW3CONV_PLAN_H

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "tree.h"
#include "vw3render.hpp"

namespace vw3conv {

struct Job {
    std::string input;
    std::string output;  // path; empty for standard output
    std::string clash;   // another input that writes the same output
    bool fromTree = false;
    TreeEntry::Kind kind = TreeEntry::Kind::File;
    std::string note;
};

// The last component of an input's path ("stdin" for "-"), trailing
// slashes dropped: the default title, and the start of its output's name.
std::string base_name(const std::string &input);

// The inputs as jobs, in order: named files, and the files of the trees,
// a directory at a time. Outputs that two inputs would share are marked
// for both; across several inputs that needs every output path at once,
// so a first walk collects them.
class Planner {
public:
    // Without a format (identification) the jobs have no outputs.
    Planner(const Options &o, const vw3::FormatInfo *format, bool toStdout, bool toDirectory)
        : o_(o), format_(format), toStdout_(toStdout), toDirectory_(toDirectory) {}

    // Calls `emit` with each job; stops early when `stop` says so.
    void run(const std::function<void(Job)> &emit, const std::function<bool()> &stop);

private:
    using Emit = std::function<void(Job)>;
    bool is_tree(const std::string &input) const;
    std::string top_name(const std::string &input) const;
    void find_shared_outputs(const std::function<bool()> &stop);
    // The jobs of every input, or of those `only` marks.
    void for_each_job(const Emit &emit, const std::function<bool()> &stop, const std::vector<bool> *only = nullptr);
    void tree_jobs(const std::string &input, const Emit &emit, const std::function<bool()> &stop);
    void directory_jobs(const std::string &outRoot, std::vector<TreeEntry> &entries, const Emit &emit);

    const Options &o_;
    const vw3::FormatInfo *format_;
    bool toStdout_, toDirectory_;
    // Outputs of several inputs: the first two inputs that write each.
    std::map<std::string, std::pair<std::string, std::string>> shared_;
};

} // namespace vw3conv

#endif
