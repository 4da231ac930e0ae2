/*
 * vw3filter.h - C interface of the Volkswriter 3 document filter module.
 *
 * A host loads libvw3filter, fetches the entry points with VwGetRtns, and
 * drives one instance per document:
 *
 *   VwAllocProc -> VwLocalUp -> VwSetSoRtn (each routine) -> VwSetUser
 *   -> VwStreamOpen -> VwStreamSection -> VwStreamRead (chunk by chunk)
 *   -> VwStreamClose -> VwLocalDown -> VwFreeProc
 *
 * The module never draws or stores anything: every result goes to the
 * host's output routines ("SO routines"), every file access through the
 * host's block-file handle.
 *
 * ABI choices of this build (they differ from a 32-bit original where
 * pointers are wider):
 *  - The two user words are pointer-sized (intptr_t) so that a 64-bit host
 *    can pass a context pointer. Every other output-routine argument is a
 *    32-bit integer.
 *  - Output routines are installed as one generic pointer type, SORtn, and
 *    the module calls each through its exact signature (the typedefs
 *    below), so a host must install for each ID a routine of that ID's
 *    type. A slot left at SODummy does nothing; in the SOEmitBreak slot it
 *    answers 1, so a host without a break routine still reaches the end of
 *    the document.
 *  - VwGetInfo code 2 reports the real offset of the output table inside
 *    this build's instance record; every other code answers the fixed
 *    values documented there.
 *  - VwAllocProc returns the save block cleared, so a save block taken
 *    before any conversion holds no uninitialised bytes, and the rest of
 *    the record ready for every entry point (see VwAllocProc).
 *  - The stream record VwCharFile is public (laid out with the stream
 *    routines, pointers at their natural width) and vxfilbuf is exported,
 *    so a host reads any stream with the in-line VwCharFetch.
 *  - Mode-2 seek positions are signed 32-bit offsets from the end.
 *  - VwGetRtns writes only the slots the host's table has; VwSetData takes
 *    out-of-range variants and flags as 0; an open routine that answers 0
 *    without a handle has failed.
 *
 * Threads: none of the module's own. One call at a time per instance; any
 * number of instances may be used side by side. An output routine may ask
 * for the position of the stream being read (VwStreamTell, VwCharTell) but
 * does not read or move that stream: VwStreamRead keeps its place in the
 * buffer across its calls of the output routines.
 */
#ifndef VW3FILTER_H
#define VW3FILTER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VW3FILTER_BUILDING)
#define VW3_API __attribute__((visibility("default")))
#else
#define VW3_API
#endif

#define VW3FILTER_VERSION_MAJOR 1
#define VW3FILTER_VERSION_MINOR 0
#define VW3FILTER_VERSION_PATCH 0
#define VW3FILTER_VERSION_STRING "1.0.0"

/* ------------------------------------------------------------------ */
/* Host block-file handle                                              */
/* ------------------------------------------------------------------ */

typedef struct VwBlockFile VwBlockFile;

/* Every routine returns 0 on success and any other value on failure. */
typedef int32_t (*VwBlockCloseRtn)(VwBlockFile *self);
/* Read up to `wanted` bytes into `dest`; store the number placed in *got
 * (0 at the end of the file). */
typedef int32_t (*VwBlockReadRtn)(VwBlockFile *self, void *dest,
                                  uint32_t wanted, uint32_t *got);
/* mode 0: `pos` counts from the start of the file. mode 2: `pos` is a
 * signed 32-bit offset (two's complement) from the end of the file, so 0
 * is the end and 0xFFFFFFFF (-1) the last byte; a place before the start
 * is a failure. The module itself only ever seeks with mode 0. */
typedef int32_t (*VwBlockSeekRtn)(VwBlockFile *self, int32_t mode,
                                  uint32_t pos);
/* Store the position, counted from the start of the file. */
typedef int32_t (*VwBlockTellRtn)(VwBlockFile *self, uint32_t *pos);
/* Open a further file. `code` VW_OPEN_PATH: `spec` is a NUL-terminated
 * name. `code` VW_OPEN_SIBLING: `spec` is a VwSiblingSpec naming a bare
 * file that belongs with the open handle spec->handle. `flags` is 1. On
 * success store the new handle in *out and return 0. */
typedef int32_t (*VwBlockOpenRtn)(VwBlockFile **out, int32_t code,
                                  const void *spec, int32_t flags);
typedef void (*VwBlockUnusedRtn)(void);

/* For hosts that write their own seek routine: the position a seek with
 * `mode` and `pos` asks for in a file of `size` bytes, stored in *target.
 * 0 on success; -1 for another mode, or a place before the start or past
 * 4 GiB. */
static inline int32_t VwSeekTarget(int32_t mode, uint32_t pos, uint64_t size, uint32_t *target) {
    int64_t at;
    if (mode == 0) {
        *target = pos;
        return 0;
    }
    if (mode != 2) return -1;
    at = (int64_t)size + (int32_t)pos;
    if (at < 0 || at > (int64_t)UINT32_MAX) return -1;
    *target = (uint32_t)at;
    return 0;
}

/* The seven routine slots at the head of a host's handle. A host embeds
 * this record at the start of its own and may keep anything after it; the
 * module never looks past these slots. */
struct VwBlockFile {
    VwBlockCloseRtn close;
    VwBlockReadRtn read;
    VwBlockUnusedRtn reserved2; /* not called */
    VwBlockSeekRtn seek;
    VwBlockTellRtn tell;
    VwBlockUnusedRtn reserved5; /* not called */
    VwBlockOpenRtn open;
};

enum {
    VW_OPEN_PATH = 1,    /* open a name as given */
    VW_OPEN_SIBLING = 9  /* open a bare name next to an open file */
};

#define VW_SIBLING_NAME_SIZE 256

/* What the open routine receives with VW_OPEN_SIBLING. */
typedef struct VwSiblingSpec {
    VwBlockFile *handle;               /* the file already open */
    char name[VW_SIBLING_NAME_SIZE];   /* bare name, NUL-terminated */
} VwSiblingSpec;

/* Failure results of the routines that return a handle or a stream. */
#define VW_NO_BLOCK ((VwBlockFile *)(intptr_t)-1)

/* ------------------------------------------------------------------ */
/* Module records                                                      */
/* ------------------------------------------------------------------ */

/* The buffered character stream over a block file (module-owned; laid out
 * below, with the stream routines). */
typedef struct VwCharFile VwCharFile;
/* One instance: the whole state of one document's conversion
 * (module-owned and opaque; allocated by VwAllocProc). */
typedef struct Vw3Proc Vw3Proc;

#define VW_NO_CHARFILE ((VwCharFile *)(intptr_t)-1)

/* Size of the save block that VwGetData and VwSetData exchange. */
#define VW3_SAVE_SIZE 20

/* ------------------------------------------------------------------ */
/* File information written by VwStreamOpen (host-owned)               */
/* ------------------------------------------------------------------ */

typedef struct VwFileInfo {
    uint16_t formatType;  /* 120 */
    uint16_t formatCount; /* 1 */
    char formatName[12];  /* "Volkswriter" and NUL */
} VwFileInfo;

/* ------------------------------------------------------------------ */
/* Identification                                                      */
/* ------------------------------------------------------------------ */

/* One record of VwVw3OverlayId: 44 bytes. `id` is in host byte order. */
typedef struct VwOverlayId {
    uint16_t id;
    uint8_t type;
    char name[41];
} VwOverlayId;

#define VW3_OVERLAY_COUNT 10

/* Ten records; only the first is filled (id 1020, type 120,
 * "Volkswriter"). */
VW3_API extern const VwOverlayId VwVw3OverlayId[VW3_OVERLAY_COUNT];

/* Answer question `code` into `answer` (the host provides the room).
 * Returns 1 for codes 1 to 12, 0 otherwise (nothing stored).
 *   1 u16 save block size (20)      2 u16 offset of the output table in
 *   3 u16 keyword table size (30)     the instance record of this build
 *   4 u16 400                       5 u16 identification table size (440)
 *   6 u16 records in use (1)        7 u16 per record in use: its id (1020)
 *   8 12 bytes: build date "Oct 12 1995"  9 9 bytes: build time "17:05:16"
 *  10 u16 0   11 u16 0   12 u32 0x12345678 */
VW3_API int32_t VwGetInfo(void *answer, uint16_t code, int32_t unused);

/* ------------------------------------------------------------------ */
/* Output routines, installed by ID with VwSetSoRtn                    */
/* ------------------------------------------------------------------ */

/* IDs of the output routines the module calls. */
enum {
    SOEmitChar = 1,      /* text character 32..255 */
    SOEmitCharKind = 2,  /* a byte of the document's own markup, kind 6 */
    SOEmitSpecial = 3,   /* special character: 6 (0x00), 3 (0x16), 4 page */
    SOSetAttr = 4,       /* attribute 2, 4, 8, 10, 11 or 12 on (1)/off (0) */
    SOSetAlign = 6,      /* 1 left, 2 right, 3 centred */
    SOSetIndents = 7,    /* left, right, first-line indent in twips */
    SOSetTextBounds = 11,/* always 0, 12240 twips */
    SOEmitBreak = 13,    /* 1 paragraph end, 2 end of text; answer 1 ends
                            the chunk */
    SOSetSection = 26,   /* always 0, once */
    SOSelectVariant = 44 /* variant 1..4, 0 before the first selection */
};

#define VW_SO_ID_MIN 1
#define VW_SO_ID_MAX 65

/* Kinds of SOEmitBreak (its second argument is always 0). */
enum {
    VW_BREAK_PARAGRAPH = 1, /* a paragraph end */
    VW_BREAK_END = 2        /* the end of the text, repeated until answered
                               with VW_BREAK_END_CHUNK */
};
/* The answer to SOEmitBreak that ends the chunk; any other goes on. */
#define VW_BREAK_END_CHUNK 1

/* The one section SOSetSection announces. */
#define VW_SECTION_ONLY 0

/* Attribute codes of SOSetAttr: what each switches on (state 1) or off. */
enum {
    VW_ATTR_BOLD = 2,              /* bold */
    VW_ATTR_UNDERLINE = 4,         /* single underline */
    VW_ATTR_DOUBLE_UNDERLINE = 8,  /* double underline */
    VW_ATTR_SUBSCRIPT = 10,        /* lowered (subscript) */
    VW_ATTR_SUPERSCRIPT = 11,      /* raised (superscript) */
    VW_ATTR_STRIKE = 12            /* struck through */
};
#define VW_ATTR_COUNT 6
/* The states SOSetAttr passes. */
#define VW_ATTR_OFF 0
#define VW_ATTR_ON 1

/* The six attributes in the order of their flags in the save block (bytes
 * 8 to 13), which is the order in which a chunk start sends again those
 * that are on and a paragraph-end byte (0x14) switches them off:
 *   static const int32_t order[VW_ATTR_COUNT] = {VW_ATTR_SAVE_ORDER}; */
#define VW_ATTR_SAVE_ORDER                                              \
    VW_ATTR_BOLD, VW_ATTR_STRIKE, VW_ATTR_UNDERLINE, VW_ATTR_SUPERSCRIPT, \
        VW_ATTR_SUBSCRIPT, VW_ATTR_DOUBLE_UNDERLINE
#define VW_SAVE_ATTR_OFFSET 8 /* save-block byte of the first flag */

/* Alignment codes of SOSetAlign. */
enum {
    VW_ALIGN_LEFT = 1,   /* normal: flush left */
    VW_ALIGN_RIGHT = 2,  /* flush right */
    VW_ALIGN_CENTER = 3  /* centred */
};

/* Codes of SOEmitSpecial (its second argument is always
 * VW_SPECIAL_ARGUMENT). */
#define VW_SPECIAL_ARGUMENT 1
enum {
    VW_SPECIAL_HARD_HYPHEN = 3, /* byte 0x16: a hyphen that is no place to
                                   break a line */
    VW_SPECIAL_PAGE_BREAK = 4,  /* a page-break dot command */
    VW_SPECIAL_HARD_SPACE = 6   /* byte 0x00: a space that is no place to
                                   break a line */
};

/* The kind SOEmitCharKind passes: a byte of the document's own markup
 * (layout keyword lines and dot commands). */
#define VW_KIND_MARKUP 6

/* Variants of SOSelectVariant: 0 until the first selection, then 1..4;
 * what each stands for is the host's. */
#define VW_VARIANT_NONE 0
#define VW_VARIANT_MIN 1
#define VW_VARIANT_MAX 4

/* The character that marks a layout line (a ruler): the module reads such
 * lines into its margin table and passes them on as text. */
#define VW3_LAYOUT_MARKER 0xFA

/* Horizontal measures, in twips. */
#define VW3_TWIPS_PER_COLUMN 144     /* one character column */
#define VW3_TEXT_BOUND_LEFT 0        /* SOSetTextBounds: always 0 .. */
#define VW3_TEXT_BOUND_RIGHT 12240   /* .. 12240 (85 columns) */
#define VW3_DEFAULT_RIGHT_MARGIN 9360 /* margin entry 0, 9360, 0: 65 columns */

/* The generic type under which routines are installed. Cast a routine
 * of the typedef for its ID to SORtn; the module casts it back. */
typedef void (*SORtn)(void);

typedef void (*SOEmitCharRtn)(int32_t ch, intptr_t user1, intptr_t user2);
typedef void (*SOEmitCharKindRtn)(int32_t ch, int32_t kind, intptr_t user1,
                                  intptr_t user2);
typedef void (*SOEmitSpecialRtn)(int32_t code, int32_t one, intptr_t user1,
                                 intptr_t user2);
typedef void (*SOSetAttrRtn)(int32_t attr, int32_t state, intptr_t user1,
                             intptr_t user2);
typedef void (*SOSetAlignRtn)(int32_t align, intptr_t user1, intptr_t user2);
typedef void (*SOSetIndentsRtn)(int32_t left, int32_t right,
                                int32_t firstLine, intptr_t user1,
                                intptr_t user2);
typedef void (*SOSetTextBoundsRtn)(int32_t left, int32_t right,
                                   intptr_t user1, intptr_t user2);
typedef int32_t (*SOEmitBreakRtn)(int32_t kind, int32_t zero, intptr_t user1,
                                  intptr_t user2);
typedef void (*SOSetSectionRtn)(int32_t section, intptr_t user1,
                                intptr_t user2);
typedef void (*SOSelectVariantRtn)(int32_t variant, intptr_t user1,
                                   intptr_t user2);

/* The do-nothing routine. Installing it (or null) for an ID restores that
 * slot's do-nothing behaviour; the module never calls it through a
 * mismatched type. */
VW3_API void SODummy(void);

/* ------------------------------------------------------------------ */
/* Entry points                                                        */
/* ------------------------------------------------------------------ */

/* Slots of the host's entry-point table. */
enum {
    VW_RTN_STREAM_OPEN = 0,
    VW_RTN_STREAM_SECTION = 1,
    VW_RTN_STREAM_READ = 2,
    VW_RTN_STREAM_TELL = 3,
    VW_RTN_STREAM_SEEK = 4,
    VW_RTN_GET_INFO = 5,
    VW_RTN_GET_DATA = 6,
    VW_RTN_SET_DATA = 7,
    VW_RTN_LOCAL_UP = 8,
    VW_RTN_LOCAL_DOWN = 9,
    VW_RTN_ALLOC_PROC = 10,
    VW_RTN_FREE_PROC = 11,
    VW_RTN_SET_USER = 12,
    VW_RTN_SET_SO_RTN = 13,
    VW_RTN_STREAM_CLOSE = 14,
    /* 15 and 16 are null */
    VW_RTN_STREAM_READ_RECORD = 17,
    VW_RTN_DO_SPECIAL = 18,
    VW_RTN_MIN_SLOTS = 18, /* the table must have room for at least this */
    VW_RTN_ALL_SLOTS = 19
};

/* Generic entry type of the table; cast each slot to the typedef below. */
typedef void (*VwRtn)(void);

typedef int32_t (*VwStreamOpenRtn)(VwCharFile *cs, int32_t ignored1,
                                   int32_t ignored2, VwFileInfo *fileInfo,
                                   Vw3Proc *proc);
typedef int32_t (*VwStreamSectionRtn)(VwCharFile *cs, Vw3Proc *proc);
typedef int32_t (*VwStreamReadRtn)(VwCharFile *cs, Vw3Proc *proc);
typedef int32_t (*VwStreamTellRtn)(VwCharFile *cs, uint32_t *pos);
typedef int32_t (*VwStreamSeekRtn)(VwCharFile *cs, const uint32_t *pos);
typedef int32_t (*VwGetInfoRtn)(void *answer, uint16_t code, int32_t unused);
typedef void (*VwGetDataRtn)(void *save, Vw3Proc *proc);
typedef void (*VwSetDataRtn)(const void *save, Vw3Proc *proc);
typedef void (*VwLocalUpRtn)(VwBlockFile *block, VwCharFile **cs,
                             Vw3Proc *proc);
typedef void (*VwLocalDownRtn)(VwCharFile *cs, VwBlockFile **block,
                               Vw3Proc *proc);
typedef Vw3Proc *(*VwAllocProcRtn)(void);
typedef void (*VwFreeProcRtn)(Vw3Proc *proc);
typedef void (*VwSetUserRtn)(intptr_t user1, intptr_t user2, Vw3Proc *proc);
typedef void (*VwSetSoRtnRtn)(int16_t id, SORtn rtn, Vw3Proc *proc);
typedef void (*VwStreamCloseRtn)(VwCharFile *cs, Vw3Proc *proc);
typedef void (*VwStreamReadRecordRtn)(VwCharFile *cs, int32_t unused,
                                      Vw3Proc *proc);
typedef void (*VwDoSpecialRtn)(VwCharFile *cs, int32_t a, int32_t b,
                               int32_t c, int32_t d, Vw3Proc *proc);

/* Fill the host's table: slots 0..17 (15 and 16 null), and slot 18 when
 * `slots` is 19 or more. A table of fewer than 18 slots gets only the
 * slots it has. */
VW3_API void VwGetRtns(VwRtn *table, uint16_t slots);

/* A new instance record, or null when memory is exhausted. The save block
 * and the user words are cleared; the keyword table, the default margins
 * and a do-nothing routine in every output slot are in place, so every
 * entry point is safe on it even before VwLocalUp and VwStreamOpen (a
 * host may resume a fresh record with VwSetData and VwStreamSeek, or use
 * a stream from VwBlockToChar). */
VW3_API Vw3Proc *VwAllocProc(void);
/* Release a record; null is ignored. Leaves stream and handle alone. */
VW3_API void VwFreeProc(Vw3Proc *proc);
/* Wrap `block` in a new character stream, stored in *cs (null when it
 * cannot be allocated: do not go on to VwStreamOpen then), and reset every
 * output slot to SODummy. Call it before VwSetSoRtn. */
VW3_API void VwLocalUp(VwBlockFile *block, VwCharFile **cs, Vw3Proc *proc);
/* Release the stream and hand its block handle, still open, back in
 * *block. */
VW3_API void VwLocalDown(VwCharFile *cs, VwBlockFile **block, Vw3Proc *proc);
/* Install the routine for output ID 1..65 (null means SODummy); any other
 * ID is ignored. */
VW3_API void VwSetSoRtn(int16_t id, SORtn rtn, Vw3Proc *proc);
/* Store the two user words passed last to every output routine. */
VW3_API void VwSetUser(intptr_t user1, intptr_t user2, Vw3Proc *proc);

/* Fill `fileInfo`, reset the conversion state, prescan the document's
 * layout lines into the margin table and rewind. Always 0. No output. */
VW3_API int32_t VwStreamOpen(VwCharFile *cs, int32_t ignored1,
                             int32_t ignored2, VwFileInfo *fileInfo,
                             Vw3Proc *proc);
/* Announce the single section: SOSetSection(0). Always 0. */
VW3_API int32_t VwStreamSection(VwCharFile *cs, Vw3Proc *proc);
/* Convert the next chunk: returns 0 right after an SOEmitBreak that the
 * host answered with 1. At the end of the text the end break (kind 2) is
 * repeated until the host answers it with 1. */
VW3_API int32_t VwStreamRead(VwCharFile *cs, Vw3Proc *proc);
/* Store the stream position (for a resume point). Returns 0. */
VW3_API int32_t VwStreamTell(VwCharFile *cs, uint32_t *pos);
/* Go to a position from VwStreamTell. 0, or -1 when the host's seek
 * failed. */
VW3_API int32_t VwStreamSeek(VwCharFile *cs, const uint32_t *pos);
/* Copy the 20-byte save block out of / into the record. VwSetData takes
 * the block as given, except that a variant (bytes 6-7) outside 0..4 and
 * an attribute or centring flag (bytes 8-13, 16) other than 0 or 1 are
 * taken as 0, so the host is only ever sent values that a conversion
 * sends. An index of the margin entry (bytes 4-5) outside the table is
 * kept, and reads the default entry. */
VW3_API void VwGetData(void *save, Vw3Proc *proc);
VW3_API void VwSetData(const void *save, Vw3Proc *proc);

/* Entry points that accept their arguments and do nothing. */
VW3_API void VwStreamClose(VwCharFile *cs, Vw3Proc *proc);
VW3_API void VwStreamReadRecord(VwCharFile *cs, int32_t unused,
                                Vw3Proc *proc);
VW3_API void VwDoSpecial(VwCharFile *cs, int32_t a, int32_t b, int32_t c,
                         int32_t d, Vw3Proc *proc);
VW3_API void VwGetSectionData(void *data, Vw3Proc *proc);
VW3_API void VwSetSectionData(const void *data, Vw3Proc *proc);

/* `size` bytes cleared to zero, or null. Release with free(). The module
 * itself never calls it. */
VW3_API void *SUAlloc(uint32_t size, int32_t unused);

/* ------------------------------------------------------------------ */
/* Character stream record and its in-line fetch                       */
/* ------------------------------------------------------------------ */

#define VW_CHARFILE_BUFFER_SIZE 2048

/* A character stream: a 2048-byte buffer over a host block file. Streams
 * come from VwLocalUp, VwBlockToChar and VwCharBlockOpen and are released
 * by VwLocalDown, VwCharToBlock and VwCharBlockClose. A host reads one
 * byte at a time with VwCharFetch and VwCharPushBack below, the in-line
 * steps the module itself uses, and moves it with VwCharSeek; it does not
 * write the fields itself.
 *
 * The position of the next byte a fetch returns is always
 * bufPos + valid - count, with count taken as signed (VwCharTell). While
 * count is 0 or more, next points at buf + (valid - count). */
struct VwCharFile {
    int16_t count;       /* bytes of buf not yet taken; below 0 once a
                            fetch has found the buffer used up */
    uint32_t valid;      /* bytes the last refill placed in buf, 0..2048 */
    uint32_t bufPos;     /* file position of buf[0] */
    uint8_t buf[VW_CHARFILE_BUFFER_SIZE];
    uint8_t *next;       /* the next byte to take from buf */
    VwBlockFile *block;  /* the host's handle under the stream */
};

/* The record is laid out field by field in this order: 2068 bytes where
 * pointers are 32-bit; where they are wider, next and block sit at the
 * next multiple of their size after buf (2064 and 2072 on 64-bit, 2080
 * bytes in all). */
#if defined(__cplusplus)
#define VW3_STATIC_ASSERT(expr, what) static_assert(expr, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VW3_STATIC_ASSERT(expr, what) _Static_assert(expr, what)
#endif
#ifdef VW3_STATIC_ASSERT
VW3_STATIC_ASSERT(offsetof(VwCharFile, count) == 0, "VwCharFile.count at 0");
VW3_STATIC_ASSERT(offsetof(VwCharFile, valid) == 4, "VwCharFile.valid at 4");
VW3_STATIC_ASSERT(offsetof(VwCharFile, bufPos) == 8, "VwCharFile.bufPos at 8");
VW3_STATIC_ASSERT(offsetof(VwCharFile, buf) == 12, "VwCharFile.buf at 12");
VW3_STATIC_ASSERT(offsetof(VwCharFile, next) ==
                      (12 + VW_CHARFILE_BUFFER_SIZE + sizeof(uint8_t *) - 1) /
                          sizeof(uint8_t *) * sizeof(uint8_t *),
                  "VwCharFile.next right after buf");
VW3_STATIC_ASSERT(offsetof(VwCharFile, block) ==
                      offsetof(VwCharFile, next) + sizeof(uint8_t *),
                  "VwCharFile.block right after next");
VW3_STATIC_ASSERT(sizeof(VwCharFile) ==
                      offsetof(VwCharFile, block) + sizeof(VwBlockFile *),
                  "VwCharFile ends with block");
VW3_STATIC_ASSERT(sizeof(void *) != 4 || sizeof(VwCharFile) == 2068,
                  "VwCharFile is 2068 bytes with 32-bit pointers");
#undef VW3_STATIC_ASSERT
#endif

/* Refill a stream whose buffer is used up (count below 0) from the
 * position just after it, and return the first new byte (0..255), or -1
 * when no byte could be read (the end of the data, or a failed host read).
 * Called by VwCharFetch; a host has no other reason to call it. */
VW3_API int32_t vxfilbuf(VwCharFile *cs);

/* Fetch one byte: 0..255, or -1 when no more data is left (a byte 0xFF is
 * 255). Once the data is exhausted every further fetch returns -1 again
 * and asks the host to read again. */
static inline int32_t VwCharFetch(VwCharFile *cs) {
    if (--cs->count >= 0) return *cs->next++;
    return vxfilbuf(cs);
}

/* Push back the byte fetched last, so that the next fetch returns it
 * again. Only right after a fetch, and never twice in a row. After a fetch
 * that returned -1 it only moves the position back by one. */
static inline void VwCharPushBack(VwCharFile *cs) {
    ++cs->count;
    --cs->next;
}

/* ------------------------------------------------------------------ */
/* Character streams and block-file helpers                            */
/* ------------------------------------------------------------------ */

/* A new stream at position 0 over `block`, or null. */
VW3_API VwCharFile *VwBlockToChar(VwBlockFile *block);
/* Release the stream; returns its block handle, still open. */
VW3_API VwBlockFile *VwCharToBlock(VwCharFile *cs);
/* Position of the next byte a fetch returns. No host call. */
VW3_API uint32_t VwCharTell(VwCharFile *cs);
/* mode 0 absolute, 1 from the current position, 2 from the end of the
 * file. With modes 1 and 2 `pos` is a signed 32-bit offset in two's
 * complement: VwCharSeek(cs, (uint32_t)-1, 2) goes to the last byte. Mode 2
 * hands `pos` to the host's seek as it is and then asks its tell for the
 * position. 0, or -1 when the host's seek (or tell) failed; a failed mode-2
 * seek changes nothing. A position still inside the buffer costs no host
 * call. */
VW3_API int32_t VwCharSeek(VwCharFile *cs, uint32_t pos, int16_t mode);

/* Open `name` through `block`'s open routine: first as given
 * (VW_OPEN_PATH), then by its bare name beside `block` (VW_OPEN_SIBLING).
 * Returns the new handle, or VW_NO_BLOCK for an empty name, a bare name of
 * more than 255 characters, or a failed open. An open routine that returns
 * 0 but stores no handle has failed. */
VW3_API VwBlockFile *VwBlockOpen(VwBlockFile *block, const char *name,
                                 uint16_t unused);
/* Call the handle's close routine. Returns 0. */
VW3_API int32_t VwBlockClose(VwBlockFile *block);
/* Read up to `count` bytes; *got receives the count read (low 16 bits).
 * 0, or -1 when the host's read failed. */
VW3_API int32_t VwBlockRead(VwBlockFile *block, void *dest, uint16_t count,
                            uint16_t *got);
/* 0, or -1 when the host's seek failed. */
VW3_API int32_t VwBlockSeek(VwBlockFile *block, uint32_t pos, uint16_t mode);
/* The position, or 0xFFFFFFFF when the host's tell failed. */
VW3_API uint32_t VwBlockTell(VwBlockFile *block);
/* VwBlockOpen through the stream's handle, wrapped in a new stream (read
 * it with VwCharFetch). Returns the stream or VW_NO_CHARFILE (the new
 * handle is closed again when the stream cannot be allocated). */
VW3_API VwCharFile *VwCharBlockOpen(VwCharFile *cs, const char *name,
                                    uint16_t unused);
/* Release the stream and close its handle. Returns 0. */
VW3_API int32_t VwCharBlockClose(VwCharFile *cs);

#ifdef __cplusplus
}
#endif

#endif /* VW3FILTER_H */
