// The documents the hardening tests run: every golden-case document, every
// sample, and a few hostile ones of our own.
#ifndef VW3_TESTS_HARDENING_DOCUMENTS_H
#define VW3_TESTS_HARDENING_DOCUMENTS_H

#include <ostream>
#include <string>
#include <vector>

namespace vw3hard {

struct NamedDocument {
    std::string name;
    std::string bytes;
};

// gtest shows a document parameter by its name.
inline void PrintTo(const NamedDocument &d, std::ostream *out) { *out << d.name; }

std::vector<NamedDocument> all_documents();

// A name gtest accepts as a parameter name.
std::string test_name(const std::string &name);

} // namespace vw3hard

#endif
