// An Output that throws stops the conversion wherever it happens: every
// format, a throw at each of the first writes, then the generator is
// destroyed mid-document. Nothing may crash or leak, and the exception
// the Output threw is the one the caller sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vw3render.hpp"

namespace {

struct OutputFailed : std::runtime_error {
    OutputFailed() : std::runtime_error("the output failed") {}
};

// Throws on write number `failAt` (1-based) and on every write after it.
class FailingOutput final : public vw3::Output {
public:
    explicit FailingOutput(uint64_t failAt) : failAt_(failAt) {}
    void write(std::string_view) override {
        if (++writes_ >= failAt_) throw OutputFailed();
    }
    uint64_t writes() const { return writes_; }

private:
    uint64_t failAt_;
    uint64_t writes_ = 0;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

uint64_t writes_of_whole(const vw3::Module &module, const std::string &doc, const vw3::FormatInfo &format) {
    FailingOutput counting(UINT64_MAX);
    vw3::MemorySource source(doc);
    vw3::render(module, source, format.name, vw3::RenderOptions{}, counting);
    return counting.writes();
}

TEST(OutputFailure, EveryFormatStopsCleanlyAtEveryWrite) {
    const vw3::Module module = vw3::Module::linked();
    for (const char *sample : {"letter.vw3", "report.vw3"}) {
        const std::string doc = read_file(std::string(VW3_SAMPLES_DIR) + "/" + sample);
        ASSERT_FALSE(doc.empty()) << sample;
        for (const vw3::FormatInfo &format : vw3::Registry::builtin().formats()) {
            const uint64_t total = writes_of_whole(module, doc, format);
            ASSERT_GT(total, 0u) << format.name;
            const uint64_t last = std::min<uint64_t>(total, 200);
            for (uint64_t failAt = 1; failAt <= last; ++failAt) {
                SCOPED_TRACE(std::string(format.name) + " " + sample + " write " + std::to_string(failAt));
                FailingOutput out(failAt);
                vw3::MemorySource source(doc);
                EXPECT_THROW(vw3::render(module, source, format.name, vw3::RenderOptions{}, out), OutputFailed);
                EXPECT_EQ(out.writes(), failAt) << "went on writing after the output failed";
            }
        }
    }
}

// Bytes in memory whose reads fail from byte `failFrom` on. Once the
// reader has been told (read_error()), the conversion is over: a write
// after that is output after a failure.
class FailingSource final : public vw3::Source {
public:
    FailingSource(std::string bytes, uint32_t failFrom) : file_{{}, std::move(bytes), 0, failFrom, false} {
        file_.block = VwBlockFile{close, read, nullptr, seek, tell, nullptr, open};
    }
    VwBlockFile *block() override { return &file_.block; }
    std::string read_error() const override {
        if (!file_.failed) return {};
        told_ = true;
        return "the disk went away";
    }
    bool told() const { return told_; }

private:
    struct File {
        VwBlockFile block;
        std::string data;
        uint32_t pos;
        uint32_t failFrom;
        bool failed;
    };
    static File *self(VwBlockFile *b) { return reinterpret_cast<File *>(b); }
    static int32_t close(VwBlockFile *) { return 0; }
    static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
        File *f = self(b);
        *got = 0;
        if (f->pos >= f->failFrom) {
            f->failed = true;
            return -1;
        }
        const uint32_t size = static_cast<uint32_t>(f->data.size());
        uint32_t n = std::min({wanted, f->failFrom - f->pos, f->pos < size ? size - f->pos : 0u});
        std::memcpy(dest, f->data.data() + f->pos, n);
        f->pos += n;
        *got = n;
        return 0;
    }
    static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
        File *f = self(b);
        return vw3::seek_target(mode, pos, f->data.size(), f->pos) ? 0 : -1;
    }
    static int32_t tell(VwBlockFile *b, uint32_t *pos) {
        *pos = self(b)->pos;
        return 0;
    }
    static int32_t open(VwBlockFile **, int32_t, const void *, int32_t) { return -1; }

    File file_;
    mutable bool told_ = false;
};

class WatchingOutput final : public vw3::Output {
public:
    explicit WatchingOutput(const FailingSource &source) : source_(source) {}
    void write(std::string_view) override {
        if (source_.told()) ++afterFailure;
    }
    uint64_t afterFailure = 0;

private:
    const FailingSource &source_;
};

// A read error ends the conversion with the error and nothing more
// written: a generator destroyed unfinished writes no trailer.
TEST(OutputFailure, NothingIsWrittenAfterAReadError) {
    const vw3::Module module = vw3::Module::linked();
    const std::string report = read_file(std::string(VW3_SAMPLES_DIR) + "/report.vw3");
    const std::string doc = report + report + report + report; // reads of 2 KiB: several
    ASSERT_GT(doc.size(), 6000u);
    for (const vw3::FormatInfo &format : vw3::Registry::builtin().formats()) {
        for (uint32_t failFrom : {0u, 100u, 2048u, static_cast<uint32_t>(doc.size() - 10)}) {
            SCOPED_TRACE(std::string(format.name) + " failing from byte " + std::to_string(failFrom));
            FailingSource source(doc, failFrom);
            WatchingOutput out(source);
            EXPECT_THROW(vw3::render(module, source, format.name, vw3::RenderOptions{}, out), vw3::Error);
            EXPECT_TRUE(source.told());
            EXPECT_EQ(out.afterFailure, 0u);
        }
    }
}

} // namespace
