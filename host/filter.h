// --include and --exclude: which paths of a tree a run takes, as rsync's
// filter rules choose them.
#ifndef VW3CONV_FILTER_H
#define VW3CONV_FILTER_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vw3conv {

// `text` against a glob: * and ? match within a path component, ** across
// components, [abc], [a-z] and [!abc] one character, \x the character x.
bool glob_match(std::string_view pattern, std::string_view text);

class PathFilter {
public:
    // (include?, pattern) in the order given.
    explicit PathFilter(std::vector<std::pair<bool, std::string>> rules) : rules_(std::move(rules)) {}
    bool empty() const { return rules_.empty(); }
    // Whether `rel` (relative to its root, no leading slash) is left out:
    // the first rule that matches decides; none: taken. A pattern with a
    // slash (a trailing one aside) or ** matches the whole path, anchored
    // at the root when it starts with a slash, else at any directory; one
    // without matches the last component; a trailing slash matches only
    // directories.
    bool excluded(std::string_view rel, bool directory) const;

private:
    std::vector<std::pair<bool, std::string>> rules_;
};

} // namespace vw3conv

#endif
