#pragma once

// A GCC build for any x86 processor still runs its hottest passes eight lanes wide on a processor
// that has AVX: those passes are built a second time for AVX (GCC's vector extensions in functions
// with the "avx" target) and chosen at run time. They do the same operations in the same order
// (AVX alone has no fused multiply-add), so they compute the same numbers in half the instructions.
#if defined(__GNUC__) && ! defined(__clang__) && (defined(__x86_64__) || defined(__i386__)) && ! defined(__AVX__)
# define KVELISTO_WIDE_REGISTERS 1

namespace kvelisto
{
// Read once, when the library loads: never a first-use guard on the audio thread.
inline const bool processorHasAvx = []
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx") != 0;
}();
} // namespace kvelisto
#else
# define KVELISTO_WIDE_REGISTERS 0
#endif
