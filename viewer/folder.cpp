#include "folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vw3identify.hpp"
#include "vw3render.hpp"

namespace vw3view {

FolderList::FolderList(const std::string &path) : path_(path) {
    dirfd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd_ < 0) throw vw3::Error(vw3::printable_name(path) + ": " + std::strerror(errno));
    // The listing reads a descriptor of its own: dirfd_ stays for the lookups.
    const int listfd = ::openat(dirfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listfd < 0 ? nullptr : fdopendir(listfd);
    if (dir == nullptr) {
        const int err = errno;
        if (listfd >= 0) ::close(listfd);
        ::close(dirfd_);
        throw vw3::Error(vw3::printable_name(path) + ": " + std::strerror(err));
    }
    std::vector<std::string> names;
    names.emplace_back(".."); // the way up, first whatever the order
    for (;;) {
        errno = 0;
        const dirent *d = readdir(dir);
        if (d == nullptr) {
            if (errno != 0) readError_ = std::strerror(errno);
            break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        names.emplace_back(d->d_name);
    }
    closedir(dir);
    count_ = names.size();
    entries_ = std::make_unique<FolderEntry[]>(count_);
    for (std::size_t i = 0; i < count_; ++i) entries_[i].name = std::move(names[i]);
    types_.emplace_back();
    thread_ = std::thread([this] { run(); });
}

FolderList::~FolderList() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (dirfd_ >= 0) ::close(dirfd_);
}

std::string FolderList::type(uint32_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < types_.size() ? types_[i] : std::string();
}

std::string FolderList::entry_path(std::size_t i) const {
    const std::string &name = entries_[i].name;
    if (path_.empty() || path_.back() == '/') return path_ + name;
    return path_ + "/" + name;
}

void FolderList::want(const std::vector<uint32_t> &entries) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_.clear();
        for (uint32_t i : entries)
            if (i < count_ && entries_[i].stage.load(std::memory_order_acquire) < 2) wanted_.push_back(i);
        std::reverse(wanted_.begin(), wanted_.end()); // taken from the back: the top row first
    }
    wake_.notify_all();
}

uint32_t FolderList::intern(const std::string &type) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Few distinct types: the last ones are the likely ones again.
    for (std::size_t k = types_.size(); k-- > 1;)
        if (types_[k] == type) return static_cast<uint32_t>(k);
    types_.push_back(type);
    return static_cast<uint32_t>(types_.size() - 1);
}

std::size_t FolderList::memory_bytes() const {
    std::size_t bytes = count_ * sizeof(FolderEntry);
    for (std::size_t i = 0; i < count_; ++i)
        if (entries_[i].name.capacity() > 15) bytes += entries_[i].name.capacity() + 1;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string &t : types_) bytes += sizeof t + t.capacity();
    return bytes;
}

void FolderList::look(std::size_t i, bool identify) {
    FolderEntry &e = entries_[i];
    const int stage = e.stage.load(std::memory_order_relaxed);
    if (stage < 1) {
        struct stat st {};
        if (fstatat(dirfd_, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            e.kind = EntryKind::Error;
            e.type = intern(std::strerror(errno));
        } else {
            e.link = S_ISLNK(st.st_mode);
            // A link is shown as what it leads to; a loop or a dangling one
            // is an error with its cause.
            if (e.link && fstatat(dirfd_, e.name.c_str(), &st, 0) != 0) {
                e.kind = EntryKind::Error;
                e.type = intern(std::string("symbolic link: ") + std::strerror(errno));
            } else if (S_ISDIR(st.st_mode)) {
                e.kind = EntryKind::Folder;
            } else if (S_ISREG(st.st_mode)) {
                e.kind = EntryKind::File;
            } else {
                e.kind = EntryKind::Special;
                e.type = intern(vw3::file_type_name(st.st_mode));
            }
            if (e.kind != EntryKind::Error) {
                e.size = static_cast<uint64_t>(st.st_size);
                e.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
            }
        }
        e.stage.store(1, std::memory_order_release);
        stated_.fetch_add(1);
    }
    if (!identify || stage >= 2) return;
    if (e.kind == EntryKind::File) {
        // Never blocking: the name may have become a fifo since.
        const int fd = ::openat(dirfd_, e.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0) {
            e.ident = Ident::Error;
            e.identType = intern(std::strerror(errno));
        } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            e.ident = Ident::Error;
            e.identType = intern("changed since listed: now " + std::string(vw3::file_type_name(st.st_mode)));
        } else {
            try {
                const vw3::Identity id = vw3::Identifier::for_this_thread().identify_fd(fd);
                e.ident = id.document ? Ident::Document : Ident::Other;
                e.certain = id.document && id.confidence == vw3::Confidence::Certain;
                if (!id.document) e.identType = intern(id.short_type());
            } catch (const std::exception &x) {
                e.ident = Ident::Error;
                e.identType = intern(x.what());
            }
        }
        if (fd >= 0) ::close(fd);
    }
    e.stage.store(2, std::memory_order_release);
    identified_.fetch_add(1);
}

void FolderList::run() {
    std::size_t nextStat = 0, nextIdent = 0;
    for (;;) {
        std::size_t pick = count_;
        bool identify = true;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (stop_.load()) return;
                while (!wanted_.empty() && entries_[wanted_.back()].stage.load(std::memory_order_relaxed) >= 2)
                    wanted_.pop_back();
                if (!wanted_.empty()) {
                    pick = wanted_.back();
                    wanted_.pop_back();
                    break;
                }
                // Every status first, so that dates sort; then identification.
                while (nextStat < count_ && entries_[nextStat].stage.load(std::memory_order_relaxed) >= 1)
                    ++nextStat;
                if (nextStat < count_) {
                    pick = nextStat;
                    identify = false;
                    break;
                }
                while (nextIdent < count_ && entries_[nextIdent].stage.load(std::memory_order_relaxed) >= 2)
                    ++nextIdent;
                if (nextIdent < count_) {
                    pick = nextIdent;
                    break;
                }
                wake_.wait(lock); // all done: until the end
            }
        }
        look(pick, identify);
    }
}

} // namespace vw3view
