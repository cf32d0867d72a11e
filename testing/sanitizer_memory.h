#pragma once
// Memory ceilings of tests that measure a process (its peak resident size, its anonymous memory)
// are set for the plain build. A sanitizer build's process holds more before it does anything,
// and more per block; the ceiling grows by that much, so a real growth still fails the test.

namespace velk::testing {

// KiB a sanitizer build adds to a ceiling of one of our processes' memory.
inline constexpr double kSanitizerMemoryKib =
#if defined(VELK_SANITIZE_ADDRESS)
    // The instrumented image: an ASan+UBSan velk-daemon reads 81 MiB of relocations at start and
    // dirties 92 MiB of data (the checks' source locations and type descriptors, the globals'
    // records), 230 MB resident before its first tick against 20 MB plain. Then up to 256 MiB of
    // freed blocks that ASan keeps back to catch a use after free.
    512.0 * 1024;
#elif defined(VELK_SANITIZE_THREAD)
    // The instrumented image (42 MB resident before the first tick, 20 MB plain), and TSan's shadow
    // of the memory in use, several times its size: a tunnel load that adds 60 MB plain adds 310 MB.
    256.0 * 1024;
#else
    0;
#endif

// How many times its plain size a load's growth takes in a sanitizer build: TSan shadows the memory
// in use several times over (60 MB plain, 310 MB under TSan), so a ceiling on a large load scales.
inline constexpr double kSanitizerMemoryScale =
#if defined(VELK_SANITIZE_THREAD)
    5.0;
#else
    1.0;
#endif

}  // namespace velk::testing
