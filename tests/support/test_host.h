// A small host for tests: a block file over memory that logs and can
// fail its calls, and a recorder for every output call.
#ifndef VW3_TESTS_TEST_HOST_H
#define VW3_TESTS_TEST_HOST_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vw3filter.h"

namespace vw3test {

// One call on the host's block file.
struct BlockCall {
    enum Kind { Read, Seek, Tell, Open, Close } kind;
    std::uint32_t a = 0; // read: bytes wanted; seek: mode; open: code
    std::uint32_t b = 0; // read: bytes placed; seek: position; tell: position
    std::string name;    // open: the name passed (code 1) or the bare name (code 9)
    bool failed = false;
};

// A VwBlockFile over a byte string. `block` must stay the first member so
// that the module's handle pointer is the record's address.
struct MemoryBlockFile {
    VwBlockFile block;
    std::string data;
    std::uint32_t pos = 0;
    std::uint32_t maxRead = 0xFFFFFFFFu; // short reads: at most this many bytes
    long failAt = -1;   // fail the Nth (0-based) read, seek or tell; -1 never
    long failFrom = -1; // fail every read, seek or tell from the Nth on
    long calls = 0;     // reads, seeks and tells so far
    bool log = true;
    std::vector<BlockCall> callLog;
    bool closed = false;

    explicit MemoryBlockFile(std::string bytes = {});
    MemoryBlockFile(const MemoryBlockFile &) = delete;
    MemoryBlockFile &operator=(const MemoryBlockFile &) = delete;

    std::size_t count(BlockCall::Kind kind) const;
    bool should_fail();
};

// The block-file log as short words, e.g. "tell:0 seek:0,100 read:2048->7";
// a failed call carries a '!' ("seek!:2,0").
std::string to_string(const std::vector<BlockCall> &log);

// What the open routine of every memory file finds. Code 1 passes no
// handle, so the files live here rather than in one MemoryBlockFile.
struct OpenRegistry {
    std::map<std::string, std::string> files; // by name as given, or bare name
    std::vector<BlockCall> log;                // every open, with code and name
    const VwBlockFile *lastSiblingHandle = nullptr;
    bool failAll = false;
    bool succeedWithoutHandle = false; // answer 0 but store no handle
    std::vector<std::unique_ptr<MemoryBlockFile>> opened;
    void clear() { *this = OpenRegistry{}; }
};
OpenRegistry &open_registry();

// One output call as the module made it.
struct Call {
    int id = 0;
    std::vector<std::int32_t> args;
    intptr_t user1 = 0, user2 = 0;
    bool operator==(const Call &o) const { return id == o.id && args == o.args; }
};

const char *so_name(int id);
std::string to_string(const Call &call);
std::string to_string(const std::vector<Call> &calls);

// How the host answers SOEmitBreak. `answers` are used in order; when they
// run out, `paragraph` answers kind 1 and `end` answers kind 2.
struct BreakScript {
    std::vector<std::int32_t> answers;
    std::int32_t paragraph = 0;
    std::int32_t end = VW_BREAK_END_CHUNK;
    static BreakScript always(std::int32_t answer) { return {{}, answer, answer}; }
};

// Records every call of the ten output IDs the module uses.
struct Recorder {
    std::vector<Call> calls;
    BreakScript script;
    std::size_t nextAnswer = 0;
    // Called after every recorded call; tests use it to look inside.
    std::function<void(const Call &)> onCall;

    // Install routines for all ten IDs, with this recorder as user word 1.
    void install(Vw3Proc *proc, intptr_t user2 = 0x5A5A);
    std::int32_t answer_break(std::int32_t kind);
};

// A whole instance over a memory document, driven directly.
struct Session {
    MemoryBlockFile file;
    Recorder recorder;
    VwCharFile *cs = nullptr;
    Vw3Proc *proc = nullptr;
    VwFileInfo info{};

    explicit Session(std::string document, std::uint32_t maxRead = 0xFFFFFFFFu);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void open();                     // VwStreamOpen + VwStreamSection
    std::vector<Call> read_chunk();  // one VwStreamRead; the calls it made
};

// Parse a document written as text with escapes: \xHH, \n (0x0A),
// \r (0x0D), \t, \\ and \0.
std::string unescape(const std::string &text);

} // namespace vw3test

#endif
