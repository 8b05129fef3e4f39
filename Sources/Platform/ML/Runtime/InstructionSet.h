#pragma once

// The processor instructions the runtime's kernels are written for, which of them are in use,
// and what every kernel file needs to write a variant for them: the x86 guard
// (RUNTIME_KERNELS_X86, under which the variants and their intrinsics exist), the target
// attributes of each variant, the warnings the AVX-512 intrinsics trip, the horizontal sums
// and the choice of the variant to run.

#include <cstddef>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define RUNTIME_KERNELS_X86 1
#endif

namespace platform::runtime::kernels {

// Instruction sets of the kernels, each a superset of the one before. The best one the
// processor offers is used unless limited to a lower one (tests limit it to prove every path;
// MURMEX_KERNELS=generic|avx2|avx512 limits it for a whole process, the bulk half-precision
// conversions included).
enum class InstructionSet { generic, avx2, avx512 };
const char* instructionSetName(InstructionSet set);
InstructionSet bestInstructionSet();
InstructionSet activeInstructionSet();
// Uses `set`, or the best one available below it; returns the set now in use.
InstructionSet useInstructionSet(InstructionSet set);

// Whether the processor sums four byte products in one instruction (AVX-512 VNNI), and
// whether it also moves bytes anywhere in a register (AVX-512 VBMI): what the integer
// products of compressed weights use beyond the AVX-512 instruction set above.
bool hasByteDotProducts();
bool hasBytePermutes();
// Uses those two where the processor has them, or else the AVX-512 paths that do without
// (as on the first AVX-512 processors, and as tests do to prove those paths); returns
// whether they are now in use.
bool useByteInstructions(bool use);

namespace detail {
template <class Variant>
inline bool ran(Variant& variant) {
    if constexpr (std::is_void_v<std::invoke_result_t<Variant&>>) {
        variant();
        return true;
    } else {
        return static_cast<bool>(variant());
    }
}
}  // namespace detail

// Runs the variant written for the instruction set in use: `avx512` or `avx2`, each
// returning nothing when it does the work, or whether it did (a variant may take only some
// shapes; the other set's variant is then not tried). Returns false when the caller's
// generic code is to do the work: the generic set is in use, or the variant declined.
template <class Avx512, class Avx2>
inline bool runVariant(Avx512&& avx512, Avx2&& avx2) {
    switch (activeInstructionSet()) {
        case InstructionSet::avx512: return detail::ran(avx512);
        case InstructionSet::avx2: return detail::ran(avx2);
        case InstructionSet::generic: break;
    }
    return false;
}

}  // namespace platform::runtime::kernels

#ifdef RUNTIME_KERNELS_X86

// The target of each variant: the AVX2 set (with fused multiply-add and half-precision
// conversions), the AVX-512 set (with byte and word lanes and the narrower vector lengths),
// and the AVX-512 set with the byte dot products (VNNI), and also the byte permutes (VBMI),
// for code that only runs where `hasByteDotProducts()` (and `hasBytePermutes()`) hold.
// Single-precision code of the AVX-512 set needs its foundation alone (KERNELS_AVX512F),
// which keeps the compiler to full-width registers there.
#define KERNELS_AVX2 __attribute__((target("avx2,fma,f16c")))
#define KERNELS_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))
#define KERNELS_AVX512F __attribute__((target("avx512f,avx2,fma")))
#define KERNELS_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))
#define KERNELS_AVX512_VBMI_VNNI \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni,avx2,fma,f16c")))

// Around AVX-512 code: its intrinsics start from "undefined" registers, which this compiler
// reports as possibly uninitialised values once inlined; none is read.
#if defined(__GNUC__) && !defined(__clang__)
#define KERNELS_AVX512_CODE_BEGIN                                                              \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
        _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define KERNELS_AVX512_CODE_END _Pragma("GCC diagnostic pop")
#else
#define KERNELS_AVX512_CODE_BEGIN
#define KERNELS_AVX512_CODE_END
#endif

namespace platform::runtime::kernels {

// The sum of a vector's lanes.
KERNELS_AVX2 inline float horizontalSum(__m256 v) {
    __m128 low = _mm256_castps256_ps128(v);
    low = _mm_add_ps(low, _mm256_extractf128_ps(v, 1));
    __m128 shuffled = _mm_movehdup_ps(low);
    low = _mm_add_ps(low, shuffled);
    shuffled = _mm_movehl_ps(shuffled, low);
    low = _mm_add_ss(low, shuffled);
    return _mm_cvtss_f32(low);
}

// (The zero-masking extracts compile to the plain ones; the unmasked intrinsics trip the
// false uninitialised-value warning.)
KERNELS_AVX512 inline float horizontalSum(__m512 v) {
    const __m512d bits = _mm512_castps_pd(v);
    const __m256 low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(static_cast<__mmask8>(0xF), bits, 0));
    const __m256 high = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(static_cast<__mmask8>(0xF), bits, 1));
    return horizontalSum(_mm256_add_ps(low, high));
}

}  // namespace platform::runtime::kernels

#endif
