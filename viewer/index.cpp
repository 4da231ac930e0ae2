#include "index.hpp"

#include <algorithm>
#include <unordered_set>

namespace vw3view {

SparseIndex::SparseIndex(std::size_t maxEntries) : maxEntries_(std::max<std::size_t>(maxEntries, 4)) {}

uint64_t SparseIndex::stride() const {
    std::lock_guard lock(mutex_);
    return stride_;
}

bool SparseIndex::wants(uint64_t chunk) const {
    std::lock_guard lock(mutex_);
    return chunk % stride_ == 0;
}

void SparseIndex::add(IndexEntry entry, bool keep) {
    std::lock_guard lock(mutex_);
    if (!keep && entry.chunk % stride_ != 0) return;
    auto at = std::lower_bound(slots_.begin(), slots_.end(), entry.chunk,
                               [](const Slot &s, uint64_t c) { return s.entry.chunk < c; });
    if (at != slots_.end() && at->entry.chunk == entry.chunk) {
        // The background's point wins: it was made with the whole
        // document's layout lines.
        if (at->entry.fromViewer && !entry.fromViewer) at->entry = std::move(entry);
        at->keep = at->keep || keep;
        return;
    }
    slots_.insert(at, Slot{std::move(entry), keep});
    // Thinned on reaching the limit, a power of two, so that the vector
    // never grows past it.
    if (slots_.size() >= maxEntries_) thin();
}

void SparseIndex::thin() {
    while (slots_.size() > maxEntries_ / 2 + 1) {
        stride_ *= 2;
        std::erase_if(slots_, [&](const Slot &s) { return !s.keep && s.entry.chunk % stride_ != 0; });
        if (stride_ >= (uint64_t{1} << 62)) break;
    }
}

std::optional<IndexEntry> SparseIndex::at_or_before(uint64_t chunk) const {
    std::lock_guard lock(mutex_);
    auto at = std::upper_bound(slots_.begin(), slots_.end(), chunk,
                               [](uint64_t c, const Slot &s) { return c < s.entry.chunk; });
    if (at == slots_.begin()) return std::nullopt;
    return std::prev(at)->entry;
}

std::optional<IndexEntry> SparseIndex::before_page(uint32_t page) const {
    std::lock_guard lock(mutex_);
    if (slots_.empty()) return std::nullopt;
    // Pages never decrease along the document.
    auto at = std::lower_bound(slots_.begin(), slots_.end(), page,
                               [](const Slot &s, uint32_t p) { return s.entry.state.page() < p; });
    if (at == slots_.begin()) return slots_.front().entry;
    return std::prev(at)->entry;
}

void SparseIndex::drop_viewer_entries() {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [](const Slot &s) { return s.entry.fromViewer; });
}

void SparseIndex::set_progress(const Progress &p) {
    {
        std::lock_guard lock(mutex_);
        progress_ = p;
    }
    changed_.notify_all();
}

SparseIndex::Progress SparseIndex::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

SparseIndex::Progress SparseIndex::wait(std::chrono::milliseconds for_) const {
    std::unique_lock lock(mutex_);
    const uint64_t before = progress_.chunks;
    changed_.wait_for(lock, for_, [&] { return progress_.done || progress_.chunks != before; });
    return progress_;
}

std::size_t SparseIndex::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::vector<uint64_t> SparseIndex::chunks() const {
    std::lock_guard lock(mutex_);
    std::vector<uint64_t> out;
    out.reserve(slots_.size());
    for (const Slot &s : slots_) out.push_back(s.entry.chunk);
    return out;
}

std::size_t SparseIndex::memory_bytes() const {
    std::lock_guard lock(mutex_);
    std::size_t bytes = slots_.capacity() * sizeof(Slot);
    std::unordered_set<const vw3::PageFurniture *> seen;
    for (const Slot &s : slots_) {
        for (const vw3::PageFurniture *f : {s.entry.state.current().furniture.get(), s.entry.state.latest().get()}) {
            if (!f || !seen.insert(f).second) continue;
            bytes += sizeof(vw3::PageFurniture) + 32 + f->heap_bytes(); // 32: the shared block's own count
        }
    }
    return bytes;
}

} // namespace vw3view
