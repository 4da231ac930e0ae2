/* floor_module.c - the floor of the module's cost per character, built as
 * a shared object of its own: one indirect call per byte into the host.
 *
 * The module is a shared object and every output call it makes crosses
 * into the host's program. On some processors such a call costs more than
 * one between two routines of one program (this loop took 1.45x the time
 * of the same loop inside the program, compare.py's (a)), so a floor that
 * the module can be held to makes its calls from a shared object too. */
#include <stddef.h>
#include <stdint.h>

#include "vw3filter.h"

__attribute__((visibility("default"))) void vw3_bench_floor(const unsigned char *bytes, size_t size,
                                                            SOEmitCharRtn routine, intptr_t user1,
                                                            intptr_t user2) {
    for (size_t i = 0; i < size; ++i) routine(bytes[i], user1, user2);
}
