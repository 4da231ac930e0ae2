/* The stdio block file of examples/c_host.c, as a host's seek and tell
 * must behave: a mode-2 position is a signed 32-bit offset from the end
 * (0xFFFFFFFF is the last byte), and a position beyond 32 bits is a
 * failure. The example is compiled in whole, its main renamed. */
#include <stdio.h>
#include <string.h>

#define main c_host_main
#include "c_host.c"
#undef main

static int failures = 0;

#define CHECK(cond)                                                             \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);          \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

int main(void) {
    static const char text[] = "0123456789";
    StdioFile file = {{f_close, f_read, NULL, f_seek, f_tell, NULL, f_open}, NULL};
    VwCharFile *cs;
    uint32_t pos = 0;
    file.fp = tmpfile();
    if (file.fp == NULL) {
        perror("tmpfile");
        return 1;
    }
    CHECK(fwrite(text, 1, 10, file.fp) == 10);

    /* The host routines themselves. */
    CHECK(f_seek(&file.rtns, 2, 0xFFFFFFFFu) == 0);
    CHECK(ftell(file.fp) == 9);
    CHECK(f_tell(&file.rtns, &pos) == 0 && pos == 9);
    CHECK(f_seek(&file.rtns, 2, 0) == 0 && ftell(file.fp) == 10);
    CHECK(f_seek(&file.rtns, 2, (uint32_t)-11) != 0); /* before the start */
    CHECK(f_seek(&file.rtns, 1, 0) != 0);             /* no such mode */
    if (sizeof(long) > 4 && fseek(file.fp, 0x140000000L, SEEK_SET) == 0)
        CHECK(f_tell(&file.rtns, &pos) != 0); /* 5 GiB does not fit */

    /* Through the module's stream. */
    cs = VwBlockToChar(&file.rtns);
    CHECK(cs != NULL);
    if (cs != NULL) {
        CHECK(VwCharSeek(cs, (uint32_t)-4, 2) == 0);
        CHECK(VwCharTell(cs) == 6);
        CHECK(VwCharFetch(cs) == '6');
        CHECK(VwCharSeek(cs, (uint32_t)-11, 2) == -1);
        CHECK(VwCharTell(cs) == 7); /* a failed mode-2 seek changes nothing */
        CHECK(VwCharFetch(cs) == '7');
        CHECK(VwCharToBlock(cs) == &file.rtns);
    }
    fclose(file.fp);
    if (failures != 0) {
        fprintf(stderr, "%d failed checks\n", failures);
        return 1;
    }
    return 0;
}
