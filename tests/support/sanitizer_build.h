// What a test needs to know of the sanitizer build (-DOMBREL_SANITIZE=ON), where the test and
// every program it runs are built with AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)  // gcc
inline constexpr bool addressSanitizer = true;
#elif defined(__has_feature)  // clang
inline constexpr bool addressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool addressSanitizer = false;
#endif

}  // namespace testsupport

// AddressSanitizer maps terabytes of shadow memory when a program starts, more than any
// address-space limit (ulimit -v, RLIMIT_AS) lets through: under a limit no program of that
// build gets to main, so a test of what a program does when such a limit runs out cannot run.
#define SKIP_UNDER_ADDRESS_SANITIZER_WITH_LIMITS()                                                \
    do {                                                                                          \
        if (testsupport::addressSanitizer)                                                        \
            GTEST_SKIP() << "AddressSanitizer's shadow memory exceeds every address-space limit"; \
    } while (false)
