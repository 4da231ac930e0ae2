// A host that only dlopens the module: this program is not linked with
// it, so the last dlclose really unmaps the library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>

#include "recording.h"
#include "vw3filter.hpp"

namespace {

using namespace vw3apitest;

bool mapped(const char *path) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

TEST(CppApiDlopen, ModuleLoadsConvertsAndIdentifiesItself) {
    ASSERT_FALSE(mapped(VW3_LIBRARY_PATH)) << "this program must not be linked with the module";
    {
        const vw3::Module module = vw3::Module::load(VW3_LIBRARY_PATH);
        EXPECT_EQ(module.path(), VW3_LIBRARY_PATH);
        const vw3::Identification id = module.identification();
        EXPECT_EQ(id.formatName, "Volkswriter");
        EXPECT_EQ(id.formatId, 1020);
        EXPECT_EQ(id.formatType, 120);
        EXPECT_EQ(id.saveSize, VW3_SAVE_SIZE);

        vw3::FileSource file(sample("letter.vw3"));
        const Pass pass = convert(module, file);
        EXPECT_EQ(pass.open, std::vector<std::string>{"section 0"});
        EXPECT_GT(pass.chunks.size(), 10u);
        EXPECT_EQ(pass.chunks.back().back(), "end");
        const vw3::Module copy = module; // copies share the library
        EXPECT_TRUE(mapped(VW3_LIBRARY_PATH));
    }
    EXPECT_FALSE(mapped(VW3_LIBRARY_PATH)) << "the library stayed loaded after the last Module";
}

TEST(CppApiDlopen, DocumentKeepsTheLibraryLoaded) {
    const std::string bytes = read_file(sample("report.vw3"));
    vw3::MemorySource source(bytes);
    Recording sink;
    std::unique_ptr<vw3::Document> doc;
    Pass expected;
    {
        const vw3::Module module = vw3::Module::load(VW3_LIBRARY_PATH);
        vw3::MemorySource again(bytes);
        expected = convert(module, again);
        doc = std::make_unique<vw3::Document>(module, source, sink);
    } // the caller's Module is gone
    ASSERT_TRUE(mapped(VW3_LIBRARY_PATH));
    sink.calls.clear();
    const Pass pass = index_pass(*doc, sink);
    EXPECT_EQ(pass.chunks, expected.chunks);
    doc.reset();
    EXPECT_FALSE(mapped(VW3_LIBRARY_PATH));
}

TEST(CppApiDlopen, LoadFailuresThrowWithTheCause) {
    try {
        (void)vw3::Module::load("/nonexistent/libvw3filter.so.1");
        FAIL() << "loaded a library that does not exist";
    } catch (const vw3::Error &e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/libvw3filter.so.1"), std::string::npos) << e.what();
    }
    try {
        (void)vw3::Module::load("libm.so.6");
        FAIL() << "took libm for a filter module";
    } catch (const vw3::Error &e) {
        EXPECT_NE(std::string(e.what()).find("not a Volkswriter 3 filter module"), std::string::npos) << e.what();
    }
    // A bare name goes to the loader: the message says where it looked and
    // how to name the library instead.
    try {
        (void)vw3::Module::load("libno-such-vw3filter.so.1");
        FAIL() << "loaded a library that does not exist";
    } catch (const vw3::Error &e) {
        EXPECT_NE(std::string(e.what()).find("loader's search path"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("pass Module::load() a path"), std::string::npos) << e.what();
    }
}

// A library with both names but an entry point table left (partly) empty
// is refused at load, naming what is missing, before anything is called.
TEST(CppApiDlopen, IncompleteEntryPointTablesAreRefused) {
    struct Case {
        const char *path;
        const char *message;
    };
    const Case cases[] = {
        {VW3_FAKE_MODULE_NONE, " is not a Volkswriter 3 filter module (VwGetRtns filled no entry point)"},
        {VW3_FAKE_MODULE_SOME, ": the filter module lacks entry points: VwStreamSection, VwStreamTell, "
                               "VwStreamSeek, VwGetInfo, VwGetData, VwSetData, VwLocalUp, VwLocalDown, "
                               "VwAllocProc, VwFreeProc, VwSetUser, VwSetSoRtn, VwStreamClose"},
    };
    for (const Case &c : cases) {
        try {
            (void)vw3::Module::load(c.path);
            ADD_FAILURE() << "loaded " << c.path;
        } catch (const vw3::Error &e) {
            EXPECT_EQ(std::string(e.what()), c.path + std::string(c.message));
        }
    }
}

} // namespace
