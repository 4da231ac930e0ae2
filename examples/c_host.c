/* c_host.c - print the text of a Volkswriter 3 document using only
 * vw3filter.h: a block file over stdio and two output routines. Linked
 * with the module; a host that dlopens it gets the same routines from
 * VwGetRtns. */
#include <stdio.h>
#include "vw3filter.h"

typedef struct { VwBlockFile rtns; FILE *fp; } StdioFile; /* rtns first */
#define FP(b) (((StdioFile *)(b))->fp)

static int32_t f_close(VwBlockFile *b) { return fclose(FP(b)) == 0 ? 0 : -1; }
static int32_t f_read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
    *got = (uint32_t)fread(dest, 1, wanted, FP(b));
    return ferror(FP(b)) ? -1 : 0;
}
/* Mode 0 counts from the start. Mode 2 counts from the end, and then the
 * position is a signed 32-bit offset: 0xFFFFFFFF (-1) is the last byte. */
static int32_t f_seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
    if (mode == 0) return fseek(FP(b), (long)pos, SEEK_SET) == 0 ? 0 : -1;
    if (mode == 2) return fseek(FP(b), (long)(int32_t)pos, SEEK_END) == 0 ? 0 : -1;
    return -1;
}
/* Positions are 32-bit: one beyond 4 GiB is a failure, not a wrap. */
static int32_t f_tell(VwBlockFile *b, uint32_t *pos) {
    long at = ftell(FP(b));
    if (at < 0 || (unsigned long)at > UINT32_MAX) return -1;
    *pos = (uint32_t)at;
    return 0;
}
static int32_t f_open(VwBlockFile **out, int32_t code, const void *spec, int32_t flags) {
    (void)out; (void)code; (void)spec; (void)flags; return -1; /* no further files */
}

/* Bytes above 127 are in the document's code page: shown as '?' here. */
static void emit_char(int32_t ch, intptr_t user1, intptr_t user2) {
    (void)user1; (void)user2;
    putchar(ch < 128 ? ch : '?');
}
static int32_t emit_break(int32_t kind, int32_t zero, intptr_t done, intptr_t user2) {
    (void)zero; (void)user2;
    putchar('\n');
    if (kind == VW_BREAK_END) *(int *)done = 1;
    return VW_BREAK_END_CHUNK;
}

int main(int argc, char **argv) {
    StdioFile file = {{f_close, f_read, NULL, f_seek, f_tell, NULL, f_open}, NULL};
    VwFileInfo info;
    VwCharFile *cs = NULL;
    VwBlockFile *block = NULL;
    int done = 0; /* set by emit_break at the end of the text */
    if (argc != 2 || (file.fp = fopen(argv[1], "rb")) == NULL) {
        fprintf(stderr, "usage: c_host FILE.vw3\n");
        return 2;
    }
    Vw3Proc *proc = VwAllocProc();
    if (proc != NULL) VwLocalUp(&file.rtns, &cs, proc);
    if (cs == NULL) return 1;
    VwSetSoRtn(SOEmitChar, (SORtn)emit_char, proc); /* after VwLocalUp */
    VwSetSoRtn(SOEmitBreak, (SORtn)emit_break, proc);
    VwSetUser((intptr_t)&done, 0, proc);
    VwStreamOpen(cs, 0, 0, &info, proc);
    VwStreamSection(cs, proc);
    while (!done) VwStreamRead(cs, proc); /* one paragraph per call */
    VwStreamClose(cs, proc);
    VwLocalDown(cs, &block, proc);
    VwFreeProc(proc);
    return block->close(block) == 0 ? 0 : 1;
}
