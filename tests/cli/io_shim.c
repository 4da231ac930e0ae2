/* Preloaded into vw3conv by the CLI tests: acts on reads of the one file
 * whose name ends in "/$VW3_SHIM_NAME".
 *   VW3_SHIM_FAIL_READ=N  that file's Nth read and later ones fail (EIO)
 *   VW3_SHIM_GROW=BYTES   at its first read the file grows (sparse) to BYTES
 *   VW3_SHIM_SIGNAL=SIG   at its first read the process gets SIG and the
 *                         reading thread waits for ever */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The next definition of `name`; through memcpy, since ISO C has no cast
 * from an object pointer to a function pointer. */
static void next_symbol(const char *name, void *fn, size_t size) {
    void *p = dlsym(RTLD_NEXT, name);
    memcpy(fn, &p, size);
}

static long env_number(const char *name) {
    const char *v = getenv(name);
    return v != NULL ? atol(v) : 0;
}

static int is_target(int fd) {
    const char *name = getenv("VW3_SHIM_NAME");
    if (name == NULL || *name == '\0') return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    const size_t len = strlen(name), plen = (size_t)n;
    return plen > len && path[plen - len - 1] == '/' && strcmp(path + plen - len, name) == 0;
}

/* 0: go on with the real read; -1: fail it. */
static int act(int fd) {
    static int reads;
    const int nth = __atomic_add_fetch(&reads, 1, __ATOMIC_SEQ_CST);
    if (nth == 1) {
        const long grow = env_number("VW3_SHIM_GROW");
        if (grow > 0) {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const int w = open(link, O_WRONLY);
            if (w >= 0) {
                if (ftruncate(w, (off_t)grow) != 0) perror("shim: ftruncate");
                close(w);
            }
        }
        const long sig = env_number("VW3_SHIM_SIGNAL");
        if (sig > 0) {
            kill(getpid(), (int)sig);
            for (;;) pause();
        }
    }
    const long fail = env_number("VW3_SHIM_FAIL_READ");
    if (fail > 0 && nth >= fail) {
        errno = EIO;
        return -1;
    }
    return 0;
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (real == NULL) next_symbol("pread", &real, sizeof real);
    if (is_target(fd) && act(fd) != 0) return -1;
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real)(int, void *, size_t);
    if (real == NULL) next_symbol("read", &real, sizeof real);
    if (is_target(fd) && act(fd) != 0) return -1;
    return real(fd, buf, count);
}
