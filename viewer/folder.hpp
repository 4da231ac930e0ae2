// folder.hpp - a folder's entries for the viewer's list: the names read at
// once, then each entry's status and identification filled in by a thread
// of its own, the entries on screen first.
#ifndef VW3VIEW_FOLDER_HPP
#define VW3VIEW_FOLDER_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vw3view {

// What the entry's status says (stage 1).
enum class EntryKind : uint8_t {
    Unknown,  // not looked at yet
    Folder,
    File,     // a regular file
    Special,  // a fifo, device or socket: listed, never opened
    Error,    // cannot be looked at: the cause is its type text
};

// What identification of a regular file says (stage 2).
enum class Ident : uint8_t { None, Document, Other, Error };

// An entry is written by the filling thread in two stages, each before
// `stage` rises to it; a reader looks only at what its stage holds.
struct FolderEntry {
    std::string name;                 // the bytes the folder holds
    std::atomic<uint8_t> stage{0};    // 0 named, 1 status known, 2 identified
    // Stage 1.
    EntryKind kind = EntryKind::Unknown;
    bool link = false;                // a symbolic link (followed)
    uint64_t size = 0;
    int64_t mtime = 0;                // seconds
    uint32_t type = 0;                // specials and errors: into FolderList::type()
    // Stage 2 (regular files).
    Ident ident = Ident::None;
    bool certain = false;             // a document for certain, not likely
    uint32_t identType = 0;           // others and errors
};

class FolderList {
public:
    // Reads the names; throws vw3::Error naming the folder and the cause.
    explicit FolderList(const std::string &path);
    ~FolderList(); // stops the filling thread
    FolderList(const FolderList &) = delete;
    FolderList &operator=(const FolderList &) = delete;

    const std::string &path() const { return path_; }
    std::size_t size() const { return count_; }
    const FolderEntry &entry(std::size_t i) const { return entries_[i]; }
    std::string type(uint32_t i) const;
    // The path of entry i, for opening it.
    std::string entry_path(std::size_t i) const;

    // Entries the screen shows: looked at before the others.
    void want(const std::vector<uint32_t> &entries);
    // Entries whose status (stage 1) or identification (stage 2) is known.
    std::size_t stated() const { return stated_.load(); }
    std::size_t identified() const { return identified_.load(); }
    bool done() const { return identified_.load() == count_; }
    // Reading the folder stopped early: why ("" it did not).
    const std::string &read_error() const { return readError_; }

    // Bytes held by the list: names, entries and type texts.
    std::size_t memory_bytes() const;

private:
    void run();
    void look(std::size_t i, bool identify);
    uint32_t intern(const std::string &type);

    std::string path_;
    int dirfd_ = -1;
    std::unique_ptr<FolderEntry[]> entries_;
    std::size_t count_ = 0;
    std::string readError_;
    std::atomic<std::size_t> stated_{0}, identified_{0};

    mutable std::mutex mutex_; // guards the wanted list and the types
    std::condition_variable wake_;
    std::vector<uint32_t> wanted_;
    std::vector<std::string> types_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vw3view

#endif
