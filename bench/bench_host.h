// What the benchmarks share: a block file over bytes in memory, a host
// that counts the module's output calls, the one-indirect-call-per-byte
// floor, and whole-document conversion through the C interface.
#ifndef VW3_BENCH_BENCH_HOST_H
#define VW3_BENCH_BENCH_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vw3filter.h"

namespace vw3bench {

// A host block file over bytes that stay in memory; reads copy.
struct MemoryFile {
    VwBlockFile block; // first: the module's handle is this record
    const unsigned char *data;
    std::uint32_t size;
    std::uint32_t pos;
};

void init_memory_file(MemoryFile &file, const std::string &bytes);

// What the counting host saw.
struct Counts {
    std::uint64_t chars = 0;    // SOEmitChar calls
    std::uint64_t checksum = 0; // sum of the characters passed
    std::uint64_t other = 0;    // every other output call
    std::uint64_t breaks = 0;
    std::int32_t paragraphAnswer = VW_BREAK_END_CHUNK; // answer to paragraph breaks
    // append_char's buffer: folded into chars and checksum when full.
    std::uint32_t used = 0;
    unsigned char buffer[4096];
};

// The routine that both the floor and the module's SOEmitChar slot call.
void count_char(std::int32_t ch, intptr_t user1, intptr_t user2);

// The floor's other callee: appends the character to a buffer, as an
// output routine would. count_char updates two adjacent counters, which
// the compiler merges into one 16-byte load and store, so each call waits
// on the store of the one before it: a floor slower than any real host.
void append_char(std::int32_t ch, intptr_t user1, intptr_t user2);
// What append_char has left in the buffer, into chars and checksum.
void drain(Counts &counts);

// One indirect call of count_char per byte. The routine is fetched at
// run time from a volatile pointer, so the call cannot be made direct or
// inlined.
void floor_loop(const unsigned char *bytes, std::size_t size, Counts &counts);
// The same with append_char, drained at the end.
void append_floor_loop(const unsigned char *bytes, std::size_t size, Counts &counts);
// The same loop in a shared object of its own (floor_module.c), whose
// calls cross into this program as the module's do: the floor that the
// module is measured against.
void module_floor_loop(const unsigned char *bytes, std::size_t size, Counts &counts);

// One document's lifetime through the C interface with the counting host:
// allocate, bind, open (prescan), section, every chunk, release. With
// `append`, the host's SOEmitChar is append_char (drained at the end).
void convert_document(MemoryFile &file, Counts &counts, bool append = false);

// Only the open step (prescan) of a bound instance.
void open_document(MemoryFile &file, Counts &counts);

// Read a whole file; empty on failure (and `ok` false).
std::string read_file(const char *path, bool &ok);

} // namespace vw3bench

#endif
