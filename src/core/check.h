// Invariant checks: on in debug builds and in the checked (sanitizer)
// builds, where a broken ownership rule aborts at once with its place;
// compiled out of release builds.
#pragma once

#if !defined(NDEBUG) || defined(RAZOVA_CHECKS)
#include <cstdio>
#include <cstdlib>
#define RAZOVA_ASSERT(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition);                     \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
#else
#define RAZOVA_ASSERT(condition) ((void)0)
#endif
