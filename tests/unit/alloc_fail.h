// Failure on demand for nothrow allocations, for one test program: include
// it in exactly one file of the program. The thread sanitizer's runtime
// defines these operators itself, so there they stay the runtime's and the
// tests that need failures skip.
#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define TEST_ALLOC_FAIL 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_ALLOC_FAIL 0
#endif
#endif
#ifndef TEST_ALLOC_FAIL
#define TEST_ALLOC_FAIL 1
#endif

namespace test
{

// Nothrow allocations that still succeed; -1: all of them.
inline int nothrow_allocs_left = -1;

inline bool nothrow_alloc_fails()
{
    if (nothrow_allocs_left < 0)
        return false;
    if (nothrow_allocs_left == 0)
        return true;
    --nothrow_allocs_left;
    return false;
}

} // namespace test

#if TEST_ALLOC_FAIL
// The memory comes from the ordinary operators, so the usual delete frees it.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    if (test::nothrow_alloc_fails())
        return nullptr;
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    if (test::nothrow_alloc_fails())
        return nullptr;
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}
#define SKIP_WITHOUT_ALLOC_FAIL()
#else
#define SKIP_WITHOUT_ALLOC_FAIL()                                                                  \
    GTEST_SKIP() << "allocation failures cannot be injected under this sanitizer"
#endif
