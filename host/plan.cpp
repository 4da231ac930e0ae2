#include "plan.h"

#include "common.h"

namespace vw3conv {
namespace {

// letter.vw3 -> letter.txt; a name without extension gets one. Only the
// last component's extension goes: sub.d/letter -> sub.d/letter.txt.
std::string with_extension(const std::string &path, const vw3::FormatInfo &format) {
    std::string name = path;
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (dot != std::string::npos && dot > start) name.resize(dot);
    return name + std::string(format.extension);
}

std::string join(const std::string &dir, const std::string &name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

} // namespace

std::string base_name(const std::string &input) {
    if (input == "-") return "stdin";
    std::string name = input;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void Planner::run(const std::function<void(Job)> &emit, const std::function<bool()> &stop) {
    if (o_.inputs.size() > 1 && toDirectory_ && format_ != nullptr) find_shared_outputs(stop);
    for_each_job([&](Job job) {
        const auto it = shared_.find(job.output);
        if (job.clash.empty() && it != shared_.end())
            job.clash = job.input == it->second.first ? it->second.second : it->second.first;
        emit(std::move(job));
    }, stop);
}

bool Planner::is_tree(const std::string &input) const { return o_.recursive && input != "-" && is_directory(input); }

std::string Planner::top_name(const std::string &input) const {
    return is_tree(input) ? base_name(input) : with_extension(base_name(input), *format_);
}

// Only inputs whose outputs start with the same name under DIR can clash:
// a tree's is its own name, a file's its output's. Only their outputs are
// walked first and held.
void Planner::find_shared_outputs(const std::function<bool()> &stop) {
    std::map<std::string, size_t> tops;
    for (const std::string &input : o_.inputs) ++tops[top_name(input)];
    std::vector<bool> shared(o_.inputs.size());
    bool any = false;
    for (size_t i = 0; i < o_.inputs.size(); ++i) {
        shared[i] = tops[top_name(o_.inputs[i])] > 1;
        any = any || shared[i];
    }
    if (!any) return;
    std::map<std::string, std::string> first; // output -> its first input
    for_each_job([&](Job job) {
        if (job.output.empty()) return;
        auto [it, fresh] = first.emplace(job.output, job.input);
        if (!fresh) shared_.emplace(job.output, std::make_pair(it->second, job.input));
    }, stop, &shared);
}

void Planner::for_each_job(const Emit &emit, const std::function<bool()> &stop, const std::vector<bool> *only) {
    for (size_t i = 0; i < o_.inputs.size(); ++i) {
        const std::string &input = o_.inputs[i];
        if (only != nullptr && !(*only)[i]) continue;
        if (stop()) return;
        if (is_tree(input)) {
            tree_jobs(input, emit, stop);
            continue;
        }
        Job job{input, {}, {}, false, TreeEntry::Kind::File, {}};
        if (toDirectory_ && format_ != nullptr) job.output = join(o_.output, with_extension(base_name(input), *format_));
        else if (!toStdout_) job.output = o_.output;
        emit(std::move(job));
    }
}

void Planner::tree_jobs(const std::string &input, const Emit &emit, const std::function<bool()> &stop) {
    const std::string outRoot = o_.inputs.size() > 1 ? join(o_.output, base_name(input)) : o_.output;
    walk_tree(input, WalkOptions{o_.followLinks},
              [&](std::vector<TreeEntry> &entries) { directory_jobs(outRoot, entries, emit); }, stop);
}

// One directory's files, with the outputs two of them would share marked.
void Planner::directory_jobs(const std::string &outRoot, std::vector<TreeEntry> &entries, const Emit &emit) {
    std::map<std::string, size_t> outputs;
    std::vector<Job> jobs;
    for (TreeEntry &e : entries) {
        Job job{e.path, {}, {}, true, e.kind, e.note};
        if (e.kind == TreeEntry::Kind::File && format_ != nullptr) {
            job.output = join(outRoot, with_extension(e.rel, *format_));
            auto [it, fresh] = outputs.emplace(job.output, jobs.size());
            if (!fresh) {
                job.clash = jobs[it->second].input;
                if (jobs[it->second].clash.empty()) jobs[it->second].clash = job.input;
            }
        }
        jobs.push_back(std::move(job));
    }
    for (Job &job : jobs) emit(std::move(job));
}

} // namespace vw3conv
