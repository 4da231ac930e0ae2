/*
 * Decides whether a path of a tree is left out by trying the rules in order until one matches.
 * PathFilter::excluded chooses which part of the path a rule is held against, glob_match compares
 * the two, and bracket reads one bracket expression for it. Nothing here looks at the file system:
 * the caller supplies the relative path and says whether it is a directory.
 */
#include "filter.h"

namespace vw3conv {
namespace {

// One bracket expression at p[0] == '['; the length it takes, 0 if it is
// no expression (then '[' is itself), and whether `c` is in it.
size_t bracket(std::string_view p, char c, bool &in) {
    size_t i = 1;
    const bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negate) ++i;
    bool matched = false;
    const size_t first = i;
    // A ']' in first place is a member and not the end, so "[]a]" holds ']' and 'a'.
    for (; i < p.size() && (p[i] != ']' || i == first); ++i) {
        char lo = p[i];
        if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
        char hi = lo;
        // A '-' right before the closing ']' is a plain member: "[a-]" holds 'a' and '-', while
        // "[a-c]" holds 'a' to 'c'.
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
            hi = p[i + 2];
            i += 2;
        }
        if (c >= lo && c <= hi) matched = true;
    }
    // Without a closing ']' the result `in` stays unset, and the caller must look at the length
    // first.
    if (i >= p.size()) return 0;
    in = matched != negate && c != '/';
    return i + 1;
}

} // namespace

bool glob_match(std::string_view p, std::string_view t) {
    size_t pi = 0, ti = 0;
    while (pi < p.size()) {
        if (p[pi] == '*') {
            const bool any = pi + 1 < p.size() && p[pi + 1] == '*';
            while (pi < p.size() && p[pi] == '*') ++pi;
            // The star takes t[ti, k): the shortest first, never a slash
            // unless it is **.
            for (size_t k = ti;; ++k) {
                // The recursion matches all the rest, so this loop always ends in a return. "a*c"
                // against "abc" tries "c" on "bc", which fails, then on "c", which matches.
                if (glob_match(p.substr(pi), t.substr(k))) return true;
                if (k == t.size() || (!any && t[k] == '/')) return false;
            }
        }
        if (ti == t.size()) return false;
        size_t step = 1;
        bool ok = false;
        if (p[pi] == '?') {
            ok = t[ti] != '/';
        } else if (p[pi] == '[') {
            bool in = false;
            step = bracket(p.substr(pi), t[ti], in);
            ok = step != 0 ? in : t[ti] == '[';
            if (step == 0) step = 1;
        } else if (p[pi] == '\\' && pi + 1 < p.size()) {
            ok = p[pi + 1] == t[ti];
            step = 2;
        } else {
            ok = p[pi] == t[ti];
        }
        if (!ok) return false;
        pi += step;
        ++ti;
    }
    // The pattern must use up the whole text; a matching start is not enough.
    return ti == t.size();
}

bool PathFilter::excluded(std::string_view rel, bool directory) const {
    for (const auto &[include, rule] : rules_) {
        std::string_view pattern = rule;
        if (pattern.ends_with('/')) {
            // A rule for directories says nothing about other paths, so the next rule gets its
            // turn.
            if (!directory) continue;
            pattern.remove_suffix(1);
        }
        bool matched = false;
        if (pattern.starts_with('/')) {
            matched = glob_match(pattern.substr(1), rel);
        } else if (pattern.find('/') != std::string_view::npos || pattern.find("**") != std::string_view::npos) {
            // At the root or after any slash of the path.
            matched = glob_match(pattern, rel);
            for (size_t at = rel.find('/'); !matched && at != std::string_view::npos; at = rel.find('/', at + 1))
                matched = glob_match(pattern, rel.substr(at + 1));
        } else {
            const size_t slash = rel.rfind('/');
            matched = glob_match(pattern, slash == std::string_view::npos ? rel : rel.substr(slash + 1));
        }
        if (matched) return !include;
    }
    return false;
}

} // namespace vw3conv
