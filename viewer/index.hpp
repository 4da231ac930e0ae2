// index.hpp - the sparse index of resume points: where every K-th chunk
// starts, with the page it is on and the headers and footers in force
// there. Filled by the viewer as it moves and by the background pass;
// safe to use from both threads.
#ifndef VW3VIEW_INDEX_HPP
#define VW3VIEW_INDEX_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vw3render.hpp"

namespace vw3view {

// The printed pages at a point: the page, its lines so far and the
// headers and footers in force, as the render library's pagination keeps
// them (the PDF's pages). The furniture is shared between the points it
// did not change across.
using PageState = vw3::Pagination;

struct IndexEntry {
    uint64_t chunk = 0;       // chunks converted before this point
    vw3::ReaderPoint point;
    PageState state;
    bool fromViewer = false;  // made by the viewer's own instance
};

class SparseIndex {
public:
    // Keeps fewer than `maxEntries` points: when full, every other one is
    // dropped and the stride doubles. 2^15 points of 72 bytes are about
    // 2 MiB; at 1 GiB of prose (two million paragraphs) the stride is 64.
    explicit SparseIndex(std::size_t maxEntries = 1u << 15);

    uint64_t stride() const;
    bool wants(uint64_t chunk) const; // a point at this chunk belongs in the index
    // A point that must stay whatever the stride (after a long chunk).
    void add(IndexEntry entry, bool keep = false);
    // The last point at or before `chunk` (chunk 0 is always there once added).
    std::optional<IndexEntry> at_or_before(uint64_t chunk) const;
    // The last point whose page is below `page`, or the first point.
    std::optional<IndexEntry> before_page(uint32_t page) const;
    void drop_viewer_entries();

    // Progress of the background pass.
    struct Progress {
        uint64_t chunks = 0;   // chunks indexed
        uint64_t position = 0; // bytes
        uint32_t pages = 1;    // pages seen
        bool done = false;     // the whole document is indexed
        std::string error;     // why the pass stopped, if it failed
    };
    void set_progress(const Progress &p);
    Progress progress() const;
    // Wait up to `for_` for progress (or the end).
    Progress wait(std::chrono::milliseconds for_) const;

    std::size_t size() const;
    std::vector<uint64_t> chunks() const; // of the points, in order
    std::size_t memory_bytes() const; // entries and their furniture

private:
    struct Slot {
        IndexEntry entry;
        bool keep;
    };
    void thin(); // caller holds the lock
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Slot> slots_; // by chunk
    std::size_t maxEntries_;
    uint64_t stride_ = 8;
    Progress progress_;
};

} // namespace vw3view

#endif
