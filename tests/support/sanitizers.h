// Whether this test binary runs under AddressSanitizer, for the few tests
// that cannot: memory limits it needs address space for, or work that
// takes minutes through instrumented code.
#ifndef VW3_TESTS_SANITIZERS_H
#define VW3_TESTS_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define VW3_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VW3_UNDER_ASAN 1
#endif
#endif

#endif
