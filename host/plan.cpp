/*
 * Turns the inputs, or the paths of a list, into numbered jobs that pair an input with an output
 * name, and hands them to a callback. run() either reads the list or goes through the roots in
 * command-line order, walking those that are trees. Jobs whose output names might meet are
 * gathered first and settled by resolve(), because a job cannot be renamed once it has been
 * emitted; the others are passed on as they are found. The stop callback is polled along the way,
 * so planning can end early.
 */
#include "plan.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "common.h"

namespace vw3conv {
namespace {

// letter.vw3 -> letter.txt; a name without extension gets one. Only the
// last component's extension goes: sub.d/letter -> sub.d/letter.txt.
std::string with_extension(const std::string &path, std::string_view extension) {
    std::string name = path;
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    // A dot that opens the last component is no extension: ".notes" becomes ".notes.txt". In
    // "sub.d/letter" the dot at 3 lies before start, 6, so the directory keeps its name.
    if (dot != std::string::npos && dot > start) name.resize(dot);
    return name + std::string(extension);
}

std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The name a directory has, whatever the spelling that reached it (".",
// "..", "a/../b", a link): that of its real path; "/" is "root".
std::string real_name(const std::string &dir) {
    char buf[PATH_MAX];
    // A path that cannot be resolved falls back to the name as it was spelled.
    if (realpath(dir.c_str(), buf) == nullptr) return base_name(dir);
    const std::string name = base_name(buf);
    return name == "/" ? "root" : name;
}

// A listed path made relative and plain: no leading slash, no "." or
// empty components; "" when it has a ".." (it would lead out of the base).
std::string plain_relative(const std::string &path, bool &leadsOut) {
    // "/a/./b//c" gives "a/b/c". Paths such as "." also give "", so leadsOut is what tells them
    // from a refused one; "a/../b" is refused too, although it would stay inside.
    std::string out;
    leadsOut = false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            leadsOut = true;
            return {};
        }
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return out;
}

} // namespace

std::string base_name(const std::string &input) {
    if (input == "-") return "stdin";
    std::string name = input;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

Planner::Planner(const Options &o, PlanContext context) : o_(o), c_(std::move(context)), filter_(o.filters) {
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string &input : o_.inputs) {
        struct stat st {};
        const bool there = input != "-" && stat(input.c_str(), &st) == 0;
        Root r{input, o_.recursive && there && S_ISDIR(st.st_mode), false, {}};
        r.name = r.tree ? real_name(input) : base_name(input);
        // stat() follows links, so a second spelling, a link or a hard link to the same file
        // counts as a duplicate, and the first one named is kept. Standard input and names that
        // stat() cannot reach are not compared.
        if (there) r.duplicate = !seen.emplace(st.st_dev, st.st_ino).second;
        roots_.push_back(std::move(r));
    }
    // Both vectors run parallel to roots_ and are indexed by the same root number.
    shared_.assign(roots_.size(), false);
    held_.resize(roots_.size());
}

bool Planner::takes_part(const Job &job) const {
    // A job not yet identified, or whose identification failed, counts as a participant, so that a
    // possible clash is not overlooked.
    if (o_.force || !job.identity) return true;
    return job.identity->document && (!o_.certainOnly || job.identity->confidence == vw3::Confidence::Certain);
}

std::string Planner::output_for(const std::string &dir, const std::string &rel, bool whole) const {
    // With the extension ".txt", letter.vw3 becomes letter.vw3.txt when whole and letter.txt
    // otherwise. The format is dereferenced here, so callers check it for null first.
    return join(dir, whole ? rel + std::string(c_.format->extension) : with_extension(rel, c_.format->extension));
}

// Inputs whose outputs under DIR may meet: their names agree up to the
// first dot (the tree t, the files t.vw3 and t.bak).
std::string Planner::top_group(const Root &r) const { return r.name.substr(0, r.name.find('.')); }

void Planner::run(const std::function<void(Job)> &emit, const std::function<bool()> &stop) {
    const Emit numbered = [&](Job job) {
        // Numbers are given as jobs leave, not as they are planned, so held jobs still fall into
        // sequence.
        job.seq = seq_++;
        emit(std::move(job));
    };
    if (!o_.filesFrom.empty()) {
        files_from_jobs(numbered, stop);
        return;
    }
    if (c_.format != nullptr && c_.toDirectory && roots_.size() > 1) plan_shared(stop);
    for (size_t i = 0; i < roots_.size(); ++i) {
        if (stop()) return;
        if (roots_[i].duplicate) continue;
        if (!shared_[i]) {
            input_jobs(i, numbered, stop);
            continue;
        }
        // Held jobs go out at their own root's turn, which keeps the command-line order even
        // though they were planned earlier.
        std::vector<Job> jobs = std::move(held_[i]);
        for (Job &job : jobs) {
            if (stop()) return;
            numbered(std::move(job));
        }
    }
}

void Planner::plan_shared(const std::function<bool()> &stop) {
    // The count over the roots must be complete before any root is judged. For t, x.vw3 and t.vw3
    // the groups are t: 2 and x: 1, so the first and third are held and settled together, while
    // x.vw3 is emitted directly.
    std::map<std::string, size_t> groups;
    for (const Root &r : roots_)
        if (!r.duplicate) ++groups[top_group(r)];
    std::vector<Job> all;
    std::vector<size_t> owner;
    for (size_t i = 0; i < roots_.size(); ++i) {
        if (roots_[i].duplicate || groups[top_group(roots_[i])] < 2) continue;
        shared_[i] = true;
        input_jobs(i, [&](Job job) {
            all.push_back(std::move(job));
            owner.push_back(i);
        }, stop);
    }
    resolve(all);
    // resolve() changes jobs in place without moving or removing them, so owner[k] still names the
    // root of all[k].
    for (size_t k = 0; k < all.size(); ++k) held_[owner[k]].push_back(std::move(all[k]));
}

void Planner::input_jobs(size_t i, const Emit &emit, const std::function<bool()> &stop) {
    const Root &r = roots_[i];
    if (r.tree) {
        tree_jobs(r, emit, stop);
        return;
    }
    Job job;
    job.input = r.input;
    if (c_.toDirectory && c_.format != nullptr) {
        // Standard input is named "stdin" here and so gets an output such as stdin.txt in the
        // directory.
        job.output = output_for(o_.output, r.name, o_.keepExtension);
        job.whole = output_for(o_.output, r.name, true);
    } else if (!c_.toStdout && c_.format != nullptr) {
        job.output = o_.output;
    }
    emit(std::move(job));
}

Job Planner::file_job(const std::string &path, const std::string &outDir, const std::string &rel, const TreeEntry &e) const {
    Job job;
    job.input = path;
    job.fromTree = true;
    job.kind = e.kind;
    job.note = e.note;
    // Entries that are not files keep an empty output, which leaves them out of resolve(); their
    // kind and note travel with the job.
    if (e.kind == TreeEntry::Kind::File && c_.format != nullptr) {
        job.output = output_for(outDir, rel, o_.keepExtension);
        job.whole = output_for(outDir, rel, true);
    }
    return job;
}

void Planner::tree_jobs(const Root &root, const Emit &emit, const std::function<bool()> &stop) {
    // With several inputs each tree gets a subdirectory of its own name; a single tree is laid out
    // directly under the output directory.
    const std::string outRoot = o_.inputs.size() > 1 ? join(o_.output, root.name) : o_.output;
    WalkOptions walk{o_.followLinks, c_.leaveOut, {}};
    if (!filter_.empty()) walk.excluded = [this](const std::string &rel, bool dir) { return filter_.excluded(rel, dir); };
    walk_tree(root.input, walk, [&](std::vector<TreeEntry> &entries) {
        std::vector<Job> jobs;
        jobs.reserve(entries.size());
        for (const TreeEntry &e : entries) jobs.push_back(file_job(e.path, outRoot, e.rel, e));
        // Names are settled within each batch the walk delivers, so its jobs can be emitted before
        // the rest of the tree has been read.
        resolve(jobs);
        for (Job &job : jobs) emit(std::move(job));
    }, stop);
}

// --files-from: the listed paths under the one base directory, each where
// the list puts it; held, since any two lines may clash.
void Planner::files_from_jobs(const Emit &emit, const std::function<bool()> &stop) {
    const std::string &base = o_.inputs.front();
    FILE *list = o_.filesFrom == "-" ? stdin : std::fopen(o_.filesFrom.c_str(), "re");
    if (list == nullptr) throw std::runtime_error(o_.filesFrom + ": " + std::strerror(errno));
    const int separator = o_.nullSeparated ? '\0' : '\n';
    std::vector<Job> jobs;
    std::string line;
    WalkOptions walk{o_.followLinks, c_.leaveOut, {}};
    if (!filter_.empty()) walk.excluded = [this](const std::string &rel, bool dir) { return filter_.excluded(rel, dir); };
    auto take = [&] {
        bool leadsOut = false;
        const std::string rel = plain_relative(line, leadsOut);
        const std::string path = join(base, leadsOut ? line : rel);
        // Cleared before the first return, so that each way out leaves an empty line for the next
        // path; path and rel are already built from it.
        line.clear();
        if (leadsOut) {
            // A refused or unreadable path becomes a failed job instead of an exception, so the
            // remaining lines are still planned.
            TreeEntry e{path, {}, TreeEntry::Kind::Failed, "leads out of " + base + " (a '..' in --files-from)"};
            jobs.push_back(file_job(path, o_.output, {}, e));
            return;
        }
        // Blank lines end here, as do "." and "/", which name the base itself.
        if (rel.empty()) return;
        struct stat st {};
        TreeEntry e{path, rel, TreeEntry::Kind::File, {}};
        if (stat(path.c_str(), &st) != 0) {
            e.kind = TreeEntry::Kind::Failed;
            e.note = std::strerror(errno);
        } else if (std::find(c_.leaveOut.begin(), c_.leaveOut.end(), FileId{st.st_dev, st.st_ino}) != c_.leaveOut.end()) {
            return;
        } else if (!filter_.empty() && filter_.excluded(rel, S_ISDIR(st.st_mode))) {
            return;
        } else if (S_ISDIR(st.st_mode)) {
            if (!o_.recursive) {
                e.kind = TreeEntry::Kind::Skipped;
                e.note = "a directory (-r walks it)";
            } else {
                walk_tree(path, walk, [&](std::vector<TreeEntry> &entries) {
                    // Joining rel puts the entries below the listed directory's own place in the
                    // output, not at its top.
                    for (const TreeEntry &sub : entries)
                        jobs.push_back(file_job(sub.path, o_.output, join(rel, sub.rel), sub));
                }, stop);
                return;
            }
        } else if (!S_ISREG(st.st_mode)) {
            e.kind = TreeEntry::Kind::Special;
            e.note = vw3::file_type_name(st.st_mode);
        }
        jobs.push_back(file_job(path, o_.output, rel, e));
    };
    for (int ch; !stop() && (ch = std::getc(list)) != EOF;) {
        if (ch == separator) take();
        else line += static_cast<char>(ch);
    }
    // The error flag has to be read before fclose(), after which the stream may not be used.
    const bool failed = std::ferror(list) != 0;
    // The last path may lack its separator.
    if (!line.empty()) take();
    if (list != stdin) std::fclose(list);
    if (failed) throw std::runtime_error(o_.filesFrom + ": read error");
    resolve(jobs);
    for (Job &job : jobs) {
        if (stop()) return;
        emit(std::move(job));
    }
}

// Outputs that several jobs would write: the non-documents among them
// (identified now) drop out, the others go to their whole names; what
// still meets is a clash for each.
void Planner::resolve(std::vector<Job> &jobs) const {
    if (c_.format == nullptr) return;
    auto participants = [&] {
        // The keys are views into the jobs' outputs and would dangle once an output is reassigned.
        // What is returned holds indices alone, so the caller may rename jobs while looping over
        // the groups.
        std::unordered_map<std::string_view, std::vector<size_t>> at;
        for (size_t i = 0; i < jobs.size(); ++i)
            if (jobs[i].kind == TreeEntry::Kind::File && !jobs[i].output.empty() && jobs[i].clash.empty())
                at[jobs[i].output].push_back(i);
        std::vector<std::vector<size_t>> groups;
        for (auto &[output, members] : at)
            if (members.size() > 1) groups.push_back(std::move(members));
        return groups;
    };
    auto documents = [&](const std::vector<size_t> &members) {
        std::vector<size_t> docs;
        for (size_t i : members) {
            Job &job = jobs[i];
            // Files are read only when their names meet, and the result stays in the job for later
            // rounds. With force there is nothing to decide, since each job takes part.
            if (!o_.force && !job.identity && job.input != "-") {
                try {
                    job.identity = vw3::identify(job.input);
                } catch (const std::exception &) {
                    // Unreadable: its own conversion says why; it keeps its part.
                }
            }
            if (takes_part(job)) docs.push_back(i);
        }
        return docs;
    };
    // A whole name can meet another's short one: a second round, and more.
    for (int round = 0; round < 4; ++round) {
        // Take a.vw3, a.bak and a.bak.vw3 with ".txt". Round one moves the first two from a.txt to
        // a.vw3.txt and a.bak.txt; the latter is the third file's short name, so round two moves
        // that one to a.bak.vw3.txt. Round three finds no group and ends the loop.
        bool moved = false;
        for (const std::vector<size_t> &members : participants()) {
            const std::vector<size_t> docs = documents(members);
            if (docs.size() < 2) continue;
            for (size_t i : docs) {
                Job &job = jobs[i];
                // A job moves at most once, and not when its output is already the whole name.
                if (!job.wholeName.empty() || job.whole == job.output) continue;
                // Records the input it met: the first member names the second, the others name the
                // first.
                job.wholeName = jobs[docs[0] == i ? docs[1] : docs[0]].input;
                job.output = job.whole;
                moved = true;
            }
        }
        if (!moved) break;
    }
    // The same document listed twice ends here: both jobs moved to the same whole name and have no
    // other to try. The groups are collected before a clash is written, so marking one member does
    // not hide the rest.
    for (const std::vector<size_t> &members : participants()) {
        const std::vector<size_t> docs = documents(members);
        if (docs.size() < 2) continue;
        for (size_t i : docs) jobs[i].clash = jobs[docs[0] == i ? docs[1] : docs[0]].input;
    }
}

} // namespace vw3conv
