/* whole_host.c - a whole-process measurement for compare.py: the smallest
 * host there is, or its floor.
 *
 *   vw3_bench_whole module FILE   map FILE, serve the module's reads with
 *                                 memcpy, count every output call, one
 *                                 chunk per paragraph
 *   vw3_bench_whole floor FILE    map FILE, one indirect call per byte
 *                                 into a counter
 *
 * Both print what they counted, so that neither can skip the work. Timed
 * from outside, start-up, mapping and page faults included. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vw3filter.h"

/* A read-only block file over bytes already in memory. The read, seek and tell routines share pos
   as the cursor; data stays NULL for an empty file. */
typedef struct {
    VwBlockFile rtns; /* first: the module's handle is this record */
    const unsigned char *data;
    uint32_t size;
    uint32_t pos;
} MappedFile;

/* The tally both modes fill. Only count_break sets ended, which stops the read loop in convert. */
typedef struct {
    uint64_t chars, sum, other, breaks;
    int ended;
} Counts;

/* The cast holds only while rtns is the first member, so that both addresses are the same. */
static MappedFile *file_of(VwBlockFile *b) { return (MappedFile *)b; }
static Counts *counts_of(intptr_t u) { return (Counts *)u; }

static int32_t m_close(VwBlockFile *b) { (void)b; return 0; }
/* Copies what is left, up to wanted. With size 10, pos 8 and wanted 5 it gives 2 bytes and moves
   pos to 10; the next call reports 0 bytes and still returns success, which is how the end shows. */
static int32_t m_read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
    MappedFile *f = file_of(b);
    /* Comparing before subtracting keeps the unsigned difference from wrapping when pos is at or
       past the end. */
    uint32_t n = f->pos < f->size ? f->size - f->pos : 0;
    if (n > wanted) n = wanted;
    if (n != 0) memcpy(dest, f->data + f->pos, n);
    f->pos += n;
    *got = n;
    return 0;
}
static int32_t m_seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
    MappedFile *f = file_of(b);
    return VwSeekTarget(mode, pos, f->size, &f->pos);
}
static int32_t m_tell(VwBlockFile *b, uint32_t *pos) { *pos = file_of(b)->pos; return 0; }
static int32_t m_open(VwBlockFile **out, int32_t code, const void *spec, int32_t flags) {
    (void)out; (void)code; (void)spec; (void)flags; return -1;
}

static void count_char(int32_t ch, intptr_t u, intptr_t u2) {
    (void)u2;
    counts_of(u)->chars++;
    /* Adding the values makes the result depend on each character: 'A' then 'B' leaves chars at 2
       and sum at 131. */
    counts_of(u)->sum += (uint32_t)ch;
}
static void count_kind(int32_t a, int32_t b, intptr_t u, intptr_t u2) {
    (void)a; (void)b; (void)u2; counts_of(u)->other++;
}
static void count_two(int32_t a, int32_t b, intptr_t u, intptr_t u2) {
    (void)a; (void)b; (void)u2; counts_of(u)->other++;
}
static void count_one(int32_t a, intptr_t u, intptr_t u2) {
    (void)a; (void)u2; counts_of(u)->other++;
}
static void count_indents(int32_t a, int32_t b, int32_t c, intptr_t u, intptr_t u2) {
    (void)a; (void)b; (void)c; (void)u2; counts_of(u)->other++;
}
/* Gives the same answer to every break, so each VwStreamRead stops after one paragraph and the
   loop in convert has to call again. */
static int32_t count_break(int32_t kind, int32_t zero, intptr_t u, intptr_t u2) {
    (void)zero; (void)u2;
    counts_of(u)->breaks++;
    if (kind == VW_BREAK_END) counts_of(u)->ended = 1;
    return VW_BREAK_END_CHUNK;
}

/* Runs one full conversion with counts as the callbacks' target. Returns 1 if the module could not
   be set up, otherwise 0 once the end break has been seen. */
static int convert(const unsigned char *data, uint32_t size, Counts *counts) {
    MappedFile file = {{m_close, m_read, NULL, m_seek, m_tell, NULL, m_open}, data, size, 0};
    VwCharFile *cs = NULL;
    VwBlockFile *block = NULL;
    VwFileInfo info;
    Vw3Proc *proc = VwAllocProc();
    if (proc != NULL) VwLocalUp(&file.rtns, &cs, proc);
    /* Since cs starts as NULL, this one test covers both a failed VwAllocProc and a failed
       VwLocalUp. */
    if (cs == NULL) return 1;
    VwSetSoRtn(SOEmitChar, (SORtn)count_char, proc);
    VwSetSoRtn(SOEmitCharKind, (SORtn)count_kind, proc);
    VwSetSoRtn(SOEmitSpecial, (SORtn)count_two, proc);
    VwSetSoRtn(SOSetAttr, (SORtn)count_two, proc);
    VwSetSoRtn(SOSetAlign, (SORtn)count_one, proc);
    VwSetSoRtn(SOSetIndents, (SORtn)count_indents, proc);
    VwSetSoRtn(SOSetTextBounds, (SORtn)count_two, proc);
    VwSetSoRtn(SOEmitBreak, (SORtn)count_break, proc);
    VwSetSoRtn(SOSetSection, (SORtn)count_one, proc);
    VwSetSoRtn(SOSelectVariant, (SORtn)count_one, proc);
    /* The first user value comes back to every routine above as u, so counts must stay alive until
       the last read. */
    VwSetUser((intptr_t)counts, 0, proc);
    VwStreamOpen(cs, 0, 0, &info, proc);
    VwStreamSection(cs, proc);
    while (!counts->ended) VwStreamRead(cs, proc);
    VwStreamClose(cs, proc);
    VwLocalDown(cs, &block, proc);
    VwFreeProc(proc);
    return 0;
}

/* Set once and read through a volatile pointer, so the compiler can
 * neither inline the call nor make it direct. */
static void (*volatile g_floor_rtn)(int32_t, intptr_t, intptr_t) = count_char;

static void floor_loop(const unsigned char *data, uint32_t size, Counts *counts) {
    /* Reading the volatile pointer once keeps a reload out of the loop, leaving just the indirect
       call per byte. */
    void (*rtn)(int32_t, intptr_t, intptr_t) = g_floor_rtn;
    for (uint32_t i = 0; i < size; ++i) rtn(data[i], (intptr_t)counts, 0);
}

int main(int argc, char **argv) {
    struct stat st;
    int fd;
    const unsigned char *data = NULL;
    uint32_t size;
    Counts counts = {0, 0, 0, 0, 0};
    int module;
    if (argc != 3 || (strcmp(argv[1], "module") != 0 && strcmp(argv[1], "floor") != 0)) {
        fprintf(stderr, "usage: vw3_bench_whole module|floor FILE\n");
        return 2;
    }
    module = strcmp(argv[1], "module") == 0;
    fd = open(argv[2], O_RDONLY);
    /* Sizes and positions are 32-bit throughout, so a longer file is refused rather than truncated
       by the cast below. */
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size > (off_t)UINT32_MAX) {
        perror(argv[2]);
        return 1;
    }
    size = (uint32_t)st.st_size;
    /* mmap rejects a zero length, so an empty file skips it and is passed on as NULL with size 0. */
    if (size != 0) {
        void *map = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
        data = map;
    }
    if (module) {
        if (convert(data, size, &counts) != 0) return 1;
    } else {
        floor_loop(data, size, &counts);
    }
    printf("{\"chars\": %llu, \"sum\": %llu, \"other\": %llu, \"breaks\": %llu}\n",
           (unsigned long long)counts.chars, (unsigned long long)counts.sum,
           (unsigned long long)counts.other, (unsigned long long)counts.breaks);
    return 0;
}
