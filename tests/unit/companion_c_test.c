/* A C host reads a companion file through the module: VwCharBlockOpen
 * over a memory block file, then the header's in-line fetch and push back
 * on the published stream record, with host reads of 1 and 2048 bytes.
 * Plain C11 against the shared module; exits non-zero on the first
 * mismatch, naming it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vw3filter.h"

typedef struct {
    VwBlockFile rtns; /* first, so the handle is the record's address */
    const unsigned char *data;
    uint32_t size;
    uint32_t pos;
    uint32_t maxRead;
    int closed;
} MemFile;

#define MEM(b) ((MemFile *)(void *)(b))

static int failures = 0;

#define CHECK(cond, ...)                                                        \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond);          \
            fprintf(stderr, __VA_ARGS__);                                       \
            fputc('\n', stderr);                                                \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

static int32_t m_close(VwBlockFile *b) {
    MEM(b)->closed = 1;
    return 0;
}
static int32_t m_read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
    MemFile *f = MEM(b);
    uint32_t n = f->pos < f->size ? f->size - f->pos : 0;
    if (n > wanted) n = wanted;
    if (n > f->maxRead) n = f->maxRead;
    if (n != 0) memcpy(dest, f->data + f->pos, n);
    f->pos += n;
    *got = n;
    return 0;
}
/* Mode 2: the position is a signed offset from the end. */
static int32_t m_seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
    MemFile *f = MEM(b);
    return VwSeekTarget(mode, pos, f->size, &f->pos);
}
static int32_t m_tell(VwBlockFile *b, uint32_t *pos) {
    *pos = MEM(b)->pos;
    return 0;
}

/* The one companion file the open routine knows, by its name as given. */
static unsigned char companion[5000];
static MemFile companionFile;
static uint32_t companionMaxRead;

static int32_t m_open(VwBlockFile **out, int32_t code, const void *spec, int32_t flags) {
    (void)flags;
    if (code != VW_OPEN_PATH || strcmp((const char *)spec, "side.dat") != 0) return -1;
    memset(&companionFile, 0, sizeof companionFile);
    companionFile.rtns = (VwBlockFile){m_close, m_read, NULL, m_seek, m_tell, NULL, m_open};
    companionFile.data = companion;
    companionFile.size = sizeof companion;
    companionFile.maxRead = companionMaxRead;
    *out = &companionFile.rtns;
    return 0;
}

static void read_whole(uint32_t maxRead) {
    static const unsigned char doc[] = "the open document";
    MemFile base = {{m_close, m_read, NULL, m_seek, m_tell, NULL, m_open},
                    doc, sizeof doc - 1, 0, maxRead, 0};
    VwCharFile *cs = VwBlockToChar(&base.rtns);
    VwCharFile *side;
    uint32_t i;
    int32_t c;
    CHECK(cs != NULL, "no stream");
    if (cs == NULL) return;
    companionMaxRead = maxRead;

    CHECK(VwCharBlockOpen(cs, "missing.dat", 0) == VW_NO_CHARFILE, "missing file opened");
    side = VwCharBlockOpen(cs, "side.dat", 0);
    CHECK(side != VW_NO_CHARFILE && side != NULL, "companion not opened");
    if (side == VW_NO_CHARFILE || side == NULL) return;
    CHECK(side->block == &companionFile.rtns, "stream over another handle");

    for (i = 0; i < sizeof companion; ++i) {
        c = VwCharFetch(side);
        CHECK(c == companion[i], "reads of %u: byte %u is %d, not %d", (unsigned)maxRead,
              (unsigned)i, (int)c, companion[i]);
        /* Every byte can be pushed back once and fetched again. */
        if (i % 7 == 0 || i % 2048 == 2047) {
            VwCharPushBack(side);
            CHECK(VwCharTell(side) == i, "reads of %u: pushed back to %u, not %u",
                  (unsigned)maxRead, (unsigned)VwCharTell(side), (unsigned)i);
            CHECK(VwCharFetch(side) == companion[i], "reads of %u: byte %u again",
                  (unsigned)maxRead, (unsigned)i);
        }
        /* The record's fields keep the position, as VwCharTell reports it. */
        CHECK((int64_t)side->bufPos + side->valid - side->count == (int64_t)i + 1 &&
                  VwCharTell(side) == i + 1,
              "reads of %u: position after byte %u", (unsigned)maxRead, (unsigned)i);
        if (failures > 20) return;
    }
    /* The end: -1, again after a push back, and again after that. */
    CHECK(VwCharFetch(side) == -1, "no end of data after %u bytes", (unsigned)i);
    VwCharPushBack(side);
    CHECK(VwCharTell(side) == sizeof companion, "push back after the end");
    CHECK(VwCharFetch(side) == -1, "data after the end");
    CHECK(VwCharFetch(side) == -1, "data after the end, twice");

    /* A seek back into the file and a mode-2 seek that counts back. */
    CHECK(VwCharSeek(side, 100, 0) == 0, "seek to 100");
    CHECK(VwCharFetch(side) == companion[100], "byte 100 after the seek");
    CHECK(VwCharSeek(side, (uint32_t)-3, 2) == 0, "seek to 3 before the end");
    CHECK(VwCharTell(side) == sizeof companion - 3, "mode-2 position %u",
          (unsigned)VwCharTell(side));
    CHECK(VwCharFetch(side) == companion[sizeof companion - 3], "third byte from the end");

    CHECK(companionFile.closed == 0, "closed early");
    CHECK(VwCharBlockClose(side) == 0, "close");
    CHECK(companionFile.closed == 1, "companion not closed");
    CHECK(base.closed == 0, "document closed");
    CHECK(VwCharToBlock(cs) == &base.rtns, "document handle");
}

int main(void) {
    uint32_t i;
    /* Every byte value, 0xFF and 0x00 among them, at every offset. */
    for (i = 0; i < sizeof companion; ++i) companion[i] = (unsigned char)((i * 7 + i / 256) & 0xFF);
    read_whole(1);
    read_whole(2048);
    read_whole(1000); /* short reads that do not divide the buffer */
    if (failures != 0) {
        fprintf(stderr, "%d failed checks\n", failures);
        return 1;
    }
    return 0;
}
