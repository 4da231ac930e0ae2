// package.cpp - XML parts in temporary files and the zip archive over them.
#include "package.hpp"

#include "../option_check.hpp"

#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "vw3hostfiles.hpp"

namespace vw3::generators {

namespace {
// The block of the temporary files' reads and writes.
constexpr std::size_t kIoBlock = 256 * 1024;
} // namespace

void append_xml_char(std::string &out, char32_t cp) {
    switch (cp) {
    case U'&': out += "&amp;"; return;
    case U'<': out += "&lt;"; return;
    case U'>': out += "&gt;"; return;
    case U'"': out += "&quot;"; return;
    default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFE || cp == 0xFFFF) cp = 0xFFFD;
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else vw3::append_utf8(out, cp);
}

void append_xml_text(std::string &out, std::u32string_view text) {
    for (char32_t cp : text) append_xml_char(out, cp);
}

void append_xml_utf8(std::string &out, std::string_view utf8) {
    while (!utf8.empty()) {
        char32_t cp = 0xFFFD;
        const std::size_t n = utf8_sequence(utf8, cp);
        append_xml_char(out, cp); // a broken byte as U+FFFD
        utf8.remove_prefix(n == 0 ? 1 : n);
    }
}

// Deflate's fastest level: deflating the body is the longest part of the
// work of these formats, and the next level writes 2 to 4 % fewer bytes
// for a tenth more of it.
//
// The part is deflated in chunks of kChunk bytes, each a deflate stream of
// its own primed with the kWindow bytes before it and ended on a byte
// boundary (a sync flush; the last one finishes the stream), so that the
// chunks joined are one stream. A chunk costs a few bytes more than one
// long stream would, and chunks need nothing of each other's deflating:
// threads of the part deflate several at once while the generator fills
// the next, and the bytes are the same for any number of threads. Where no
// thread can be started, or the machine has one core, each chunk is
// deflated in place.
namespace {
constexpr int kLevel = 1;
constexpr std::size_t kWindow = 32 * 1024; // deflate's window
constexpr unsigned kMaxDeflaters = 4;
static_assert(PartFile::kChunk >= kWindow);

// The cores this thread may run on, at most kMaxDeflaters.
unsigned deflaters_wanted() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(std::clamp(cores, 1, static_cast<int>(kMaxDeflaters)));
}
} // namespace

// zlib's memory for one thread's chunks: each chunk's stream asks for the
// same blocks, which are kept from one to the next rather than given back
// to the heap and faulted in again. A new stream zeroes what it reads of
// them before it reads it, so what earlier chunks left there changes
// nothing.
class DeflateMemory {
public:
    DeflateMemory() = default;
    DeflateMemory(const DeflateMemory &) = delete;
    DeflateMemory &operator=(const DeflateMemory &) = delete;
    ~DeflateMemory() {
        for (Block &b : blocks_) std::free(b.memory);
    }
    void attach(z_stream &z) {
        z.zalloc = &DeflateMemory::take;
        z.zfree = &DeflateMemory::give_back;
        z.opaque = this;
    }

private:
    struct Block {
        void *memory;
        std::size_t size;
        bool used;
    };
    static voidpf take(voidpf self, uInt items, uInt size) {
        auto &blocks = static_cast<DeflateMemory *>(self)->blocks_;
        const std::size_t bytes = static_cast<std::size_t>(items) * size;
        for (Block &b : blocks)
            if (!b.used && b.size == bytes) {
                b.used = true;
                return b.memory;
            }
        void *memory = std::malloc(bytes);
        if (memory == nullptr) return Z_NULL;
        try {
            blocks.push_back(Block{memory, bytes, true});
        } catch (const std::bad_alloc &) {
            std::free(memory);
            return Z_NULL;
        }
        return memory;
    }
    static void give_back(voidpf self, voidpf memory) {
        for (Block &b : static_cast<DeflateMemory *>(self)->blocks_)
            if (b.memory == memory) b.used = false;
    }
    std::vector<Block> blocks_;
};

struct PartFile::Stream {
    struct Chunk {
        std::string input; // the part's bytes
        std::array<Bytef, kWindow> dictionary{};
        std::size_t dictionaryLength = 0;
        bool last = false;
        std::vector<Bytef> output;
        std::size_t outputLength = 0;
    };

    std::FILE *file = nullptr;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint32_t crc = 0;
    std::size_t counted = 0; // of the generator's buffer, in `size` and `crc`
    DeflateMemory memory; // for chunks deflated in place
    std::vector<char> block = std::vector<char>(kIoBlock); // deflated bytes not yet written
    std::size_t held = 0;                                  // of them

    // Chunk n lives in ring[n % ring.size()] from when the generator fills
    // it until it is written. The generator is the only one to change a
    // chunk's input; a deflater deflates chunk `deflated` onwards, and
    // whichever deflater finishes chunk `written` writes it and the done
    // ones after it, in order. The first failure is kept in `error` and
    // reported to the generator by the next flush or release.
    std::vector<Chunk> ring = std::vector<Chunk>(2);
    std::vector<bool> done = std::vector<bool>(2);
    uint64_t submitted = 0, deflated = 0, written = 0;
    bool writing = false;
    bool stop = false;
    bool started = false; // the deflaters, once a part outgrows one chunk
    std::string error;
    std::mutex mutex;
    std::condition_variable work;     // for the deflaters
    std::condition_variable progress; // for the generator
    std::vector<std::thread> deflaters;

    ~Stream() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        work.notify_all();
        for (std::thread &t : deflaters) t.join();
    }

    // One chunk as a stream of its own (a new one each time: a reused
    // stream's window would hold the last chunk's bytes, which its matches
    // could reach past the end of the input, so the bytes would depend on
    // which thread deflated what).
    static void deflate_chunk(Chunk &c, DeflateMemory &memory) {
        z_stream z{};
        memory.attach(z);
        if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
        struct End {
            z_stream &z;
            ~End() { deflateEnd(&z); }
        } end{z};
        if (c.dictionaryLength != 0 &&
            deflateSetDictionary(&z, c.dictionary.data(), static_cast<uInt>(c.dictionaryLength)) != Z_OK)
            throw Error("cannot compress a part");
        // A sync flush adds an empty stored block to what deflateBound counts.
        const std::size_t bound = deflateBound(&z, static_cast<uLong>(c.input.size())) + 16;
        if (c.output.size() < bound) c.output.resize(bound);
        z.next_in = reinterpret_cast<Bytef *>(c.input.data());
        z.avail_in = static_cast<uInt>(c.input.size());
        const int flush = c.last ? Z_FINISH : Z_SYNC_FLUSH;
        std::size_t at = 0;
        for (;;) {
            z.next_out = c.output.data() + at;
            z.avail_out = static_cast<uInt>(c.output.size() - at);
            const int status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR) throw Error("cannot compress a part");
            at = c.output.size() - z.avail_out;
            if (c.last ? status == Z_STREAM_END : z.avail_out != 0) break;
            c.output.resize(c.output.size() * 2);
        }
        c.outputLength = at;
    }

    // Deflated bytes go to the file in blocks: whoever writes a chunk
    // holds the right to (the writer, or the generator where there are no
    // deflaters).
    void write_held() {
        if (held != 0 && std::fwrite(block.data(), 1, held, file) != held)
            throw Error(std::string("cannot write a temporary file: ") + std::strerror(errno));
        compressedSize += held;
        held = 0;
    }
    void write_chunk(const Chunk &c) {
        for (std::size_t at = 0; at < c.outputLength;) {
            if (held == block.size()) write_held();
            const std::size_t n = std::min(block.size() - held, c.outputLength - at);
            std::memcpy(block.data() + held, c.output.data() + at, n);
            held += n;
            at += n;
        }
    }

    // Deflater: the chunks in turn; writes what is done in order.
    void run() {
        DeflateMemory own;
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return deflated < submitted || stop; });
            if (stop) return;
            const uint64_t n = deflated++;
            Chunk &c = ring[n % ring.size()];
            const bool skip = !error.empty();
            lock.unlock();
            std::string failure;
            try {
                if (!skip) deflate_chunk(c, own);
            } catch (const std::exception &e) {
                failure = e.what();
            }
            lock.lock();
            if (!failure.empty() && error.empty()) error = std::move(failure);
            done[n % ring.size()] = true;
            if (writing) continue; // the writer takes it in turn
            writing = true;
            while (written < deflated && done[written % ring.size()] && !stop) {
                const std::size_t slot = written % ring.size();
                const bool write = error.empty();
                lock.unlock();
                try {
                    if (write) write_chunk(ring[slot]);
                } catch (const std::exception &e) {
                    failure = e.what();
                }
                lock.lock();
                if (!failure.empty() && error.empty()) error = std::move(failure);
                done[slot] = false;
                ++written;
            }
            writing = false;
            progress.notify_all();
        }
    }

    // Up to one deflater a core; with fewer than two, chunks are deflated
    // in place. Room for a chunk being filled and one waiting to be
    // written besides those being deflated.
    void start() {
        started = true;
        const unsigned wanted = deflaters_wanted();
        if (wanted < 2) return;
        ring.resize(wanted + 2);
        done.assign(ring.size(), false);
        for (unsigned i = 0; i < wanted; ++i) {
            try {
                deflaters.emplace_back([this] { run(); });
            } catch (const std::system_error &) {
                break; // fewer threads, or none: in place
            }
        }
        if (deflaters.empty()) {
            ring.resize(2);
            done.assign(2, false);
        }
    }

    void throw_error() {
        if (!error.empty()) throw Error(error);
    }

    // The chunk to fill as number `submitted`, primed with the end of the
    // one before; waits for its slot to be written.
    Chunk &next_chunk() {
        const uint64_t n = submitted;
        if (!deflaters.empty()) {
            std::unique_lock lock(mutex);
            progress.wait(lock, [&] { return !error.empty() || written + ring.size() > n; });
            throw_error();
        }
        Chunk &c = ring[n % ring.size()];
        c.dictionaryLength = 0;
        if (n != 0) {
            const std::string &before = ring[(n - 1) % ring.size()].input;
            c.dictionaryLength = std::min(before.size(), kWindow);
            std::memcpy(c.dictionary.data(), before.data() + before.size() - c.dictionaryLength, c.dictionaryLength);
        }
        return c;
    }

    void submit(Chunk &c, bool last) {
        c.last = last;
        if (deflaters.empty()) {
            deflate_chunk(c, memory);
            write_chunk(c);
            ++submitted;
            return;
        }
        {
            std::lock_guard lock(mutex);
            ++submitted;
        }
        work.notify_one();
    }

    // The buffer's bytes cut into chunks; what is left of the last chunk
    // stays in `buffer` unless the part is finished. The CRC is the
    // generator's: deflating is the longer half of the work.
    void take(std::string &buffer, bool finish) {
        crc = static_cast<uint32_t>(
            crc32_z(crc, reinterpret_cast<const Bytef *>(buffer.data()) + counted, buffer.size() - counted));
        size += buffer.size() - counted;
        std::size_t at = 0;
        while (buffer.size() - at >= kChunk) {
            if (!started) start();
            Chunk &c = next_chunk();
            if (at == 0 && buffer.size() < 2 * kChunk) {
                // The buffer becomes the chunk; the rest moves to the emptied one.
                c.input.swap(buffer);
                buffer.assign(c.input, kChunk);
                c.input.resize(kChunk);
            } else {
                c.input.assign(buffer, at, kChunk);
                at += kChunk;
            }
            submit(c, false);
        }
        if (at != 0) buffer.erase(0, at);
        counted = buffer.size();
        if (!finish) return;
        Chunk &c = next_chunk();
        c.input.swap(buffer);
        buffer.clear();
        submit(c, true);
        if (!deflaters.empty()) {
            std::unique_lock lock(mutex);
            progress.wait(lock, [&] { return written == submitted; });
        }
        throw_error();
        write_held();
    }
};

PartFile::PartFile() : stream_(std::make_unique<Stream>()) {
    const int fd = open_anonymous_file();
    stream_->file = ::fdopen(fd, "w+b");
    if (!stream_->file) {
        const int err = errno;
        ::close(fd);
        throw Error(std::string("cannot create a temporary file: ") + std::strerror(err));
    }
    buffer_.reserve(kChunk + 4096);
}

PartFile::~PartFile() {
    std::FILE *file = stream_->file;
    stream_.reset(); // the deflaters end before their file is closed
    if (file) std::fclose(file);
}

void PartFile::flush() {
    if (!buffer_.empty()) stream_->take(buffer_, false);
}

PartFile::Deflated PartFile::release() {
    stream_->take(buffer_, true);
    Stream &s = *stream_;
    if (std::fflush(s.file) != 0 || std::fseek(s.file, 0, SEEK_SET) != 0)
        throw Error(std::string("cannot write a temporary file: ") + std::strerror(errno));
    return Deflated{std::exchange(s.file, nullptr), s.size, s.compressedSize, s.crc};
}

// A part deflated already: its stat says so, and libzip copies the bytes
// as they are.
struct ZipPackage::DeflatedSource {
    PartFile::Deflated part;
    zip_error_t error;
    // libzip reads the part 8 KiB at a time; the file is read in blocks.
    std::string block;
    std::size_t blockAt = 0, blockEnd = 0;
    uint64_t readAt = 0;

    explicit DeflatedSource(PartFile::Deflated p) : part(p) { zip_error_init(&error); }
    ~DeflatedSource() {
        std::fclose(part.file);
        zip_error_fini(&error);
    }
    DeflatedSource(const DeflatedSource &) = delete;
    DeflatedSource &operator=(const DeflatedSource &) = delete;

    static zip_int64_t callback(void *self, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<DeflatedSource *>(self)->command(data, len, cmd);
    }
    zip_int64_t command(void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        case ZIP_SOURCE_STAT: {
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = part.size;
            st->comp_size = part.compressedSize;
            st->crc = part.crc;
            st->comp_method = ZIP_CM_DEFLATE;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_OPEN:
            readAt = 0;
            blockAt = blockEnd = 0;
            block.resize(kIoBlock);
            return 0;
        case ZIP_SOURCE_READ: {
            if (blockAt == blockEnd) {
                ssize_t n;
                do n = pread(fileno(part.file), block.data(), block.size(), static_cast<off_t>(readAt));
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    zip_error_set(&error, ZIP_ER_READ, errno);
                    return -1;
                }
                readAt += static_cast<uint64_t>(n);
                blockAt = 0;
                blockEnd = static_cast<std::size_t>(n);
            }
            const std::size_t n = std::min(blockEnd - blockAt, static_cast<std::size_t>(len));
            std::memcpy(data, block.data() + blockAt, n);
            blockAt += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_FREE: return 0; // the package owns this
        default: zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }
};

// The archive itself, as libzip writes it: an anonymous file, so that
// nothing of it has a name that could outlive the process. libzip writes a
// new archive through begin, write, seek and commit; reads are of the
// committed file.
struct ZipPackage::ArchiveFile {
    int fd = -1;      // committed
    int writing = -1; // between begin and commit
    uint64_t readAt = 0;
    zip_error_t error;
    // What libzip wrote since the last seek, tell or commit: it writes the
    // big parts 8 KiB at a time.
    std::string pending;

    ArchiveFile() { zip_error_init(&error); }
    ~ArchiveFile() {
        if (fd >= 0) ::close(fd);
        if (writing >= 0) ::close(writing);
        zip_error_fini(&error);
    }
    ArchiveFile(const ArchiveFile &) = delete;
    ArchiveFile &operator=(const ArchiveFile &) = delete;

    zip_int64_t failed(int code, int err) {
        zip_error_set(&error, code, err);
        return -1;
    }
    bool write_pending() {
        for (std::size_t done = 0; done < pending.size();) {
            const ssize_t n = ::write(writing, pending.data() + done, pending.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            done += static_cast<std::size_t>(n);
        }
        pending.clear();
        return true;
    }
    zip_int64_t size() const {
        struct stat st {};
        return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<zip_int64_t>(st.st_size) : 0;
    }

    static zip_int64_t callback(void *self, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<ArchiveFile *>(self)->command(data, len, cmd);
    }
    zip_int64_t command(void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_STAT: {
            auto *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(size());
            st->valid |= ZIP_STAT_SIZE;
            return sizeof *st;
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_OPEN: readAt = 0; return 0;
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_READ: {
            if (fd < 0) return 0;
            for (;;) {
                const ssize_t n = pread(fd, data, len, static_cast<off_t>(readAt));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return failed(ZIP_ER_READ, errno);
                readAt += static_cast<uint64_t>(n);
                return n;
            }
        }
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t at = zip_source_seek_compute_offset(readAt, static_cast<zip_uint64_t>(size()), data,
                                                                  len, &error);
            if (at < 0) return -1;
            readAt = static_cast<uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(readAt);
        case ZIP_SOURCE_BEGIN_WRITE:
            try {
                writing = open_anonymous_file();
            } catch (const FileError &e) {
                return failed(ZIP_ER_TMPOPEN, e.code());
            }
            pending.clear();
            pending.reserve(kIoBlock);
            return 0;
        case ZIP_SOURCE_WRITE: {
            const auto *bytes = static_cast<const char *>(data);
            if (pending.size() + len > kIoBlock && !write_pending()) return failed(ZIP_ER_WRITE, errno);
            pending.append(bytes, static_cast<std::size_t>(len));
            if (pending.size() >= kIoBlock && !write_pending()) return failed(ZIP_ER_WRITE, errno);
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error);
            if (args == nullptr) return -1;
            if (!write_pending()) return failed(ZIP_ER_WRITE, errno);
            if (lseek(writing, static_cast<off_t>(args->offset), args->whence) < 0) return failed(ZIP_ER_SEEK, errno);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            if (!write_pending()) return failed(ZIP_ER_WRITE, errno);
            const off_t at = lseek(writing, 0, SEEK_CUR);
            return at < 0 ? failed(ZIP_ER_TELL, errno) : static_cast<zip_int64_t>(at);
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            if (!write_pending()) return failed(ZIP_ER_WRITE, errno);
            if (fd >= 0) ::close(fd);
            fd = std::exchange(writing, -1);
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            pending.clear();
            if (writing >= 0) ::close(std::exchange(writing, -1));
            return 0;
        case ZIP_SOURCE_REMOVE:
            if (fd >= 0) ::close(std::exchange(fd, -1));
            return 0;
        case ZIP_SOURCE_FREE: return 0; // the package owns this
        default: return failed(ZIP_ER_OPNOTSUPP, 0);
        }
    }
};

ZipPackage::ZipPackage(Output &out) : out_(out), file_(std::make_unique<ArchiveFile>()) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(&ArchiveFile::callback, file_.get(), &error);
    if (source != nullptr) {
        // libzip (1.7) sets the two support masks an open checks on its
        // first open in the process, one after the other and without a
        // lock: a second first open at the same time can see one set and
        // the other not, and refuse the archive as read-only. Opens go one
        // at a time (one per document; parts are added outside).
        static std::mutex opening;
        {
            const std::lock_guard<std::mutex> one(opening);
            archive_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
        }
        if (!archive_) zip_source_free(source);
    }
    if (!archive_) {
        std::string message = std::string("cannot start a zip archive: ") + zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error(message);
    }
    zip_error_fini(&error);
}

ZipPackage::~ZipPackage() {
    if (archive_) zip_discard(archive_);
}

void ZipPackage::fail(const char *what) {
    std::string message = std::string(what) + ": " + zip_strerror(archive_);
    throw Error(message);
}

// method: ZIP_CM_STORE, ZIP_CM_DEFLATE at `level` (deflate's 1..9, 0 for
// its default), or ZIP_CM_DEFAULT for what the source holds.
void ZipPackage::add_source(std::string_view name, zip_source_t *source, int32_t method, uint32_t level) {
    if (!source) fail("cannot add a part to the zip archive");
    const std::string n(name);
    const zip_int64_t index = zip_file_add(archive_, n.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        fail("cannot add a part to the zip archive");
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (method != ZIP_CM_DEFAULT && zip_set_file_compression(archive_, i, method, level) != 0)
        fail("cannot set a part's compression");
    // Fixed times make the same document give the same bytes.
    zip_file_set_dostime(archive_, i, 0, (1u << 5) | 1u, 0);
}

void ZipPackage::add(std::string_view name, std::string content, bool stored) {
    buffers_.push_back(std::make_unique<std::string>(std::move(content)));
    const std::string &b = *buffers_.back();
    add_source(name, zip_source_buffer(archive_, b.data(), b.size(), 0), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
}

void ZipPackage::add(std::string_view name, PartFile &part) {
    deflated_.push_back(std::make_unique<DeflatedSource>(part.release()));
    add_source(name, zip_source_function(archive_, &DeflatedSource::callback, deflated_.back().get()),
               ZIP_CM_DEFAULT, 0);
}

void ZipPackage::finish() {
    // libzip compresses the small parts as it writes the archive and
    // copies the deflated ones in blocks.
    if (zip_close(archive_) != 0) fail("cannot write the zip archive");
    archive_ = nullptr;
    std::string block(kIoBlock, '\0');
    for (off_t at = 0;;) {
        const ssize_t n = pread(file_->fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read the zip archive back: " + std::string(std::strerror(errno)));
        if (n == 0) break;
        out_.write(std::string_view(block.data(), static_cast<size_t>(n)));
        at += n;
    }
    file_.reset();
    buffers_.clear();
    deflated_.clear();
}

} // namespace vw3::generators
