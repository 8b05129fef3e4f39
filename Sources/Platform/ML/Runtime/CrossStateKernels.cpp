#include "Platform/ML/Runtime/CrossStateKernels.h"

#include "Platform/ML/Runtime/Kernels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define CROSS_STATE_X86 1
#endif

namespace platform::runtime::kernels {

namespace {

// The largest code of each kind.
constexpr float largestCode(CrossCodes codes) { return codes == CrossCodes::eightBit ? 127.0f : 31.0f; }

// One row's scale, and its codes (−levels…levels) through `code(index, value)`.
template <class Code>
inline float quantizeRow(const float* row, std::size_t width, float levels, Code&& code) {
    float largest = 0.0f;
    for (std::size_t c = 0; c < width; ++c) largest = std::max(largest, std::fabs(row[c]));
    if (!(largest > 0.0f) || !std::isfinite(largest)) {
        for (std::size_t c = 0; c < width; ++c) code(c, std::int8_t{0});
        return 0.0f;
    }
    const float inverse = levels / largest;
    for (std::size_t c = 0; c < width; ++c) {
        const float scaled = std::min(levels, std::max(-levels, std::nearbyint(row[c] * inverse)));
        code(c, static_cast<std::int8_t>(scaled));
    }
    return largest / levels;
}

// Six-bit groups: 64 codes (−32…31) to 48 bytes, and back.
void packSixBitGroups(const std::int8_t* codes, std::size_t count, std::uint8_t* out) {
    for (std::size_t g = 0; g < count / sixBitGroup; ++g, codes += sixBitGroup, out += sixBitGroupBytes) {
        auto biased = [&](std::size_t k) { return static_cast<unsigned>(codes[k] + 32); };
        for (std::size_t k = 0; k < 32; ++k)
            out[k] = static_cast<std::uint8_t>((biased(k) & 15u) | ((biased(k + 32) & 15u) << 4));
        for (std::size_t j = 0; j < 16; ++j) {
            unsigned high = 0;
            for (unsigned part = 0; part < 4; ++part) high |= ((biased(j + 16 * part) >> 4) & 3u) << (2 * part);
            out[32 + j] = static_cast<std::uint8_t>(high);
        }
    }
}

inline int sixBitCode(const std::uint8_t* group, std::size_t k) {
    const unsigned low = (group[k % 32] >> (4 * (k / 32))) & 15u;
    const unsigned high = (group[32 + k % 16] >> (2 * (k / 16))) & 3u;
    return static_cast<int>(low | (high << 4)) - 32;
}

inline void unpackSixBitGroup(const std::uint8_t* group, std::int8_t* codes) {
    for (std::size_t k = 0; k < sixBitGroup; ++k) codes[k] = static_cast<std::int8_t>(sixBitCode(group, k));
}

inline void quantizeKeysGeneric(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                float levels, std::int8_t* codes, float* scales) {
    const std::size_t padded = paddedKeyFrames(frames);
    for (std::size_t t = 0; t < padded; ++t) {
        std::int8_t* block = codes + (t / keyFrameBlock) * keyFrameBlock * width;
        const std::size_t lane = t % keyFrameBlock;
        if (t >= frames) {
            for (std::size_t c = 0; c < width; ++c) block[c * keyFrameBlock + lane] = 0;
            scales[t] = 0.0f;
            continue;
        }
        scales[t] = quantizeRow(rows + t * stride, width, levels,
                                [&](std::size_t c, std::int8_t q) { block[c * keyFrameBlock + lane] = q; });
    }
}

inline void quantizeValuesGeneric(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                  float levels, std::int8_t* codes, float* scales) {
    for (std::size_t t = 0; t < frames; ++t) {
        std::int8_t* out = codes + t * width;
        scales[t] = quantizeRow(rows + t * stride, width, levels, [&](std::size_t c, std::int8_t q) { out[c] = q; });
    }
    std::fill(codes + frames * width, codes + valueCodesPerHead(frames, width), std::int8_t{0});
}

inline void keyScoresGeneric(const std::int8_t* codes, const float* scales, std::size_t width, const float* q,
                             float factor, float* scores, std::size_t first, std::size_t last) {
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::int8_t* block = codes + b * keyFrameBlock * width;
        float sums[keyFrameBlock] = {};
        for (std::size_t c = 0; c < width; ++c)
            for (std::size_t j = 0; j < keyFrameBlock; ++j)
                sums[j] += q[c] * static_cast<float>(block[c * keyFrameBlock + j]);
        const std::size_t begin = b * keyFrameBlock, end = std::min(last, begin + keyFrameBlock);
        for (std::size_t t = begin; t < end; ++t) scores[t] = factor * scales[t] * sums[t - begin];
    }
}

inline void weightedValuesGeneric(const std::int8_t* codes, const float* scales, std::size_t width,
                                  const float* weights, std::size_t frames, float* out) {
    std::fill(out, out + width, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        const float w = weights[t] * scales[t];
        const std::int8_t* row = codes + t * width;
        for (std::size_t c = 0; c < width; ++c) out[c] += w * static_cast<float>(row[c]);
    }
}

// Six-bit keys: each group is four channels of a block's sixteen frames.
inline void sixBitKeyScoresGeneric(const std::uint8_t* bytes, const float* scales, std::size_t width, const float* q,
                                   float factor, float* scores, std::size_t first, std::size_t last) {
    const std::size_t groups = keyFrameBlock * width / sixBitGroup;
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::uint8_t* block = bytes + b * groups * sixBitGroupBytes;
        float sums[keyFrameBlock] = {};
        std::int8_t codes[sixBitGroup];
        for (std::size_t g = 0; g < groups; ++g) {
            unpackSixBitGroup(block + g * sixBitGroupBytes, codes);
            for (std::size_t k = 0; k < sixBitGroup; ++k)
                sums[k % keyFrameBlock] += q[(g * sixBitGroup + k) / keyFrameBlock] * static_cast<float>(codes[k]);
        }
        const std::size_t begin = b * keyFrameBlock, end = std::min(last, begin + keyFrameBlock);
        for (std::size_t t = begin; t < end; ++t) scores[t] = factor * scales[t] * sums[t - begin];
    }
}

inline void sixBitWeightedValuesGeneric(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                        const float* weights, std::size_t frames, float* out) {
    std::fill(out, out + width, 0.0f);
    const std::size_t count = frames * width;
    std::int8_t codes[sixBitGroup];
    for (std::size_t start = 0; start < count; start += sixBitGroup) {
        unpackSixBitGroup(bytes + start / sixBitGroup * sixBitGroupBytes, codes);
        for (std::size_t k = 0; k < sixBitGroup && start + k < count; ++k) {
            const std::size_t t = (start + k) / width, c = (start + k) % width;
            out[c] += weights[t] * scales[t] * static_cast<float>(codes[k]);
        }
    }
}

#ifdef CROSS_STATE_X86

#define CROSS_STATE_AVX2 __attribute__((target("avx2,fma,f16c")))
#define CROSS_STATE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

// The quantization loops, compiled for each instruction set (they run once per encoder
// output, over every layer's keys and values).
CROSS_STATE_AVX2 void quantizeKeysAvx2(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                       float levels, std::int8_t* codes, float* scales) {
    quantizeKeysGeneric(rows, frames, width, stride, levels, codes, scales);
}
CROSS_STATE_AVX2 void quantizeValuesAvx2(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                         float levels, std::int8_t* codes, float* scales) {
    quantizeValuesGeneric(rows, frames, width, stride, levels, codes, scales);
}

CROSS_STATE_AVX2 inline __m256 codes8(const std::int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

CROSS_STATE_AVX2 void keyScoresAvx2(const std::int8_t* codes, const float* scales, std::size_t width, const float* q,
                                    float factor, float* scores, std::size_t first, std::size_t last) {
    const __m256 f = _mm256_set1_ps(factor);
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::int8_t* block = codes + b * keyFrameBlock * width;
        __m256 low0 = _mm256_setzero_ps(), high0 = low0, low1 = low0, high1 = low0;
        std::size_t c = 0;
        for (; c + 2 <= width; c += 2) {
            const __m256 q0 = _mm256_set1_ps(q[c]), q1 = _mm256_set1_ps(q[c + 1]);
            low0 = _mm256_fmadd_ps(codes8(block + c * keyFrameBlock), q0, low0);
            high0 = _mm256_fmadd_ps(codes8(block + c * keyFrameBlock + 8), q0, high0);
            low1 = _mm256_fmadd_ps(codes8(block + (c + 1) * keyFrameBlock), q1, low1);
            high1 = _mm256_fmadd_ps(codes8(block + (c + 1) * keyFrameBlock + 8), q1, high1);
        }
        for (; c < width; ++c) {
            const __m256 q0 = _mm256_set1_ps(q[c]);
            low0 = _mm256_fmadd_ps(codes8(block + c * keyFrameBlock), q0, low0);
            high0 = _mm256_fmadd_ps(codes8(block + c * keyFrameBlock + 8), q0, high0);
        }
        const std::size_t begin = b * keyFrameBlock;
        alignas(32) float sums[keyFrameBlock];
        _mm256_store_ps(sums,
                        _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(low0, low1), f), _mm256_loadu_ps(scales + begin)));
        _mm256_store_ps(sums + 8, _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(high0, high1), f),
                                                _mm256_loadu_ps(scales + begin + 8)));
        const std::size_t end = std::min(last, begin + keyFrameBlock);
        for (std::size_t t = begin; t < end; ++t) scores[t] = sums[t - begin];
    }
}

CROSS_STATE_AVX2 void weightedValuesAvx2(const std::int8_t* codes, const float* scales, std::size_t width,
                                         const float* weights, std::size_t frames, float* out) {
    // Thirty-two channels at a time, held in four registers over all frames.
    for (std::size_t c0 = 0; c0 < width; c0 += 32) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        const std::size_t parts = std::min<std::size_t>(4, (width - c0) / 8);
        for (std::size_t t = 0; t < frames; ++t) {
            const __m256 w = _mm256_set1_ps(weights[t] * scales[t]);
            const std::int8_t* row = codes + t * width + c0;
            for (std::size_t k = 0; k < parts; ++k) acc[k] = _mm256_fmadd_ps(codes8(row + 8 * k), w, acc[k]);
        }
        for (std::size_t k = 0; k < parts; ++k) _mm256_storeu_ps(out + c0 + 8 * k, acc[k]);
    }
}

// Half `half` of a six-bit group: its codes 32·half … 32·half + 31.
template <int half>
CROSS_STATE_AVX2 inline __m256i sixBitHalfAvx2(const std::uint8_t* group) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
    const __m256i nibbles = _mm256_and_si256(half ? _mm256_srli_epi16(low, 4) : low, _mm256_set1_epi8(0x0F));
    const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 32)));
    // The first sixteen of these codes keep their high bits at 4·half, the next at 4·half + 2.
    const __m256i shifted =
        _mm256_blend_epi32(_mm256_srli_epi16(high, 4 * half), _mm256_srli_epi16(high, 4 * half + 2), 0xF0);
    const __m256i top = _mm256_slli_epi16(_mm256_and_si256(shifted, _mm256_set1_epi8(3)), 4);
    return _mm256_sub_epi8(_mm256_or_si256(nibbles, top), _mm256_set1_epi8(32));
}

CROSS_STATE_AVX2 inline __m256 lowCodes8(__m128i codes) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(codes)); }
CROSS_STATE_AVX2 inline __m256 highCodes8(__m128i codes) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(codes, 8)));
}

CROSS_STATE_AVX2 void sixBitKeyScoresAvx2(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                          const float* q, float factor, float* scores, std::size_t first,
                                          std::size_t last) {
    const __m256 f = _mm256_set1_ps(factor);
    const std::size_t blockBytes = keyFrameBlock * width / sixBitGroup * sixBitGroupBytes;
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::uint8_t* group = bytes + b * blockBytes;
        __m256 low0 = _mm256_setzero_ps(), high0 = low0, low1 = low0, high1 = low0;
        // Each group holds four channels' sixteen frames, two channels in each half.
        for (std::size_t c = 0; c < width; c += 4, group += sixBitGroupBytes) {
            const __m256i front = sixBitHalfAvx2<0>(group), back = sixBitHalfAvx2<1>(group);
            const __m128i channels[4] = {_mm256_castsi256_si128(front), _mm256_extracti128_si256(front, 1),
                                         _mm256_castsi256_si128(back), _mm256_extracti128_si256(back, 1)};
            for (std::size_t k = 0; k < 4; k += 2) {
                const __m256 q0 = _mm256_set1_ps(q[c + k]), q1 = _mm256_set1_ps(q[c + k + 1]);
                low0 = _mm256_fmadd_ps(lowCodes8(channels[k]), q0, low0);
                high0 = _mm256_fmadd_ps(highCodes8(channels[k]), q0, high0);
                low1 = _mm256_fmadd_ps(lowCodes8(channels[k + 1]), q1, low1);
                high1 = _mm256_fmadd_ps(highCodes8(channels[k + 1]), q1, high1);
            }
        }
        const std::size_t begin = b * keyFrameBlock;
        alignas(32) float sums[keyFrameBlock];
        _mm256_store_ps(sums,
                        _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(low0, low1), f), _mm256_loadu_ps(scales + begin)));
        _mm256_store_ps(sums + 8, _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(high0, high1), f),
                                                _mm256_loadu_ps(scales + begin + 8)));
        const std::size_t end = std::min(last, begin + keyFrameBlock);
        for (std::size_t t = begin; t < end; ++t) scores[t] = sums[t - begin];
    }
}

// Thirty-two channels at a time (the width a multiple of 32), as the eight-bit kernel.
CROSS_STATE_AVX2 void sixBitWeightedValuesAvx2(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                               const float* weights, std::size_t frames, float* out) {
    for (std::size_t c0 = 0; c0 < width; c0 += 32) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (std::size_t t = 0; t < frames; ++t) {
            const __m256 w = _mm256_set1_ps(weights[t] * scales[t]);
            const std::size_t start = t * width + c0;
            const std::uint8_t* group = bytes + start / sixBitGroup * sixBitGroupBytes;
            const __m256i codes = start % sixBitGroup ? sixBitHalfAvx2<1>(group) : sixBitHalfAvx2<0>(group);
            const __m128i front = _mm256_castsi256_si128(codes), back = _mm256_extracti128_si256(codes, 1);
            acc[0] = _mm256_fmadd_ps(lowCodes8(front), w, acc[0]);
            acc[1] = _mm256_fmadd_ps(highCodes8(front), w, acc[1]);
            acc[2] = _mm256_fmadd_ps(lowCodes8(back), w, acc[2]);
            acc[3] = _mm256_fmadd_ps(highCodes8(back), w, acc[3]);
        }
        for (std::size_t k = 0; k < 4; ++k) _mm256_storeu_ps(out + c0 + 8 * k, acc[k]);
    }
}

// The AVX-512 intrinsics start from "undefined" registers, which this compiler reports as
// possibly uninitialised values once inlined; none is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

CROSS_STATE_AVX512 void quantizeKeysAvx512(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                           float levels, std::int8_t* codes, float* scales) {
    quantizeKeysGeneric(rows, frames, width, stride, levels, codes, scales);
}
CROSS_STATE_AVX512 void quantizeValuesAvx512(const float* rows, std::size_t frames, std::size_t width,
                                             std::size_t stride, float levels, std::int8_t* codes, float* scales) {
    quantizeValuesGeneric(rows, frames, width, stride, levels, codes, scales);
}

CROSS_STATE_AVX512 inline __m512 codes16(const std::int8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

CROSS_STATE_AVX512 void keyScoresAvx512(const std::int8_t* codes, const float* scales, std::size_t width,
                                        const float* q, float factor, float* scores, std::size_t first,
                                        std::size_t last) {
    const __m512 f = _mm512_set1_ps(factor);
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::int8_t* block = codes + b * keyFrameBlock * width;
        // Four sums over alternate channels, so that the multiply-adds do not wait on each other.
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        std::size_t c = 0;
        for (; c + 4 <= width; c += 4) {
            a0 = _mm512_fmadd_ps(codes16(block + c * keyFrameBlock), _mm512_set1_ps(q[c]), a0);
            a1 = _mm512_fmadd_ps(codes16(block + (c + 1) * keyFrameBlock), _mm512_set1_ps(q[c + 1]), a1);
            a2 = _mm512_fmadd_ps(codes16(block + (c + 2) * keyFrameBlock), _mm512_set1_ps(q[c + 2]), a2);
            a3 = _mm512_fmadd_ps(codes16(block + (c + 3) * keyFrameBlock), _mm512_set1_ps(q[c + 3]), a3);
        }
        for (; c < width; ++c) a0 = _mm512_fmadd_ps(codes16(block + c * keyFrameBlock), _mm512_set1_ps(q[c]), a0);
        const std::size_t begin = b * keyFrameBlock;
        const __m512 sums = _mm512_mul_ps(_mm512_mul_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)), f),
                                          _mm512_loadu_ps(scales + begin));
        const std::size_t count = std::min(last, begin + keyFrameBlock) - begin;
        _mm512_mask_storeu_ps(scores + begin, static_cast<__mmask16>((1u << count) - 1u), sums);
    }
}

CROSS_STATE_AVX512 void weightedValuesAvx512(const std::int8_t* codes, const float* scales, std::size_t width,
                                             const float* weights, std::size_t frames, float* out) {
    // Sixty-four channels at a time, held in four registers over all frames.
    for (std::size_t c0 = 0; c0 < width; c0 += 64) {
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const std::int8_t* row = codes + c0;
        if (width - c0 >= 64) {
            for (std::size_t t = 0; t < frames; ++t, row += width) {
                const __m512 w = _mm512_set1_ps(weights[t] * scales[t]);
                a0 = _mm512_fmadd_ps(codes16(row), w, a0);
                a1 = _mm512_fmadd_ps(codes16(row + 16), w, a1);
                a2 = _mm512_fmadd_ps(codes16(row + 32), w, a2);
                a3 = _mm512_fmadd_ps(codes16(row + 48), w, a3);
            }
            _mm512_storeu_ps(out + c0, a0);
            _mm512_storeu_ps(out + c0 + 16, a1);
            _mm512_storeu_ps(out + c0 + 32, a2);
            _mm512_storeu_ps(out + c0 + 48, a3);
        } else {
            for (std::size_t t = 0; t < frames; ++t, row += width) {
                const __m512 w = _mm512_set1_ps(weights[t] * scales[t]);
                a0 = _mm512_fmadd_ps(codes16(row), w, a0);
                if (width - c0 > 16) a1 = _mm512_fmadd_ps(codes16(row + 16), w, a1);
                if (width - c0 > 32) a2 = _mm512_fmadd_ps(codes16(row + 32), w, a2);
            }
            _mm512_storeu_ps(out + c0, a0);
            if (width - c0 > 16) _mm512_storeu_ps(out + c0 + 16, a1);
            if (width - c0 > 32) _mm512_storeu_ps(out + c0 + 32, a2);
        }
    }
}

// A six-bit group's 64 codes.
CROSS_STATE_AVX512 inline __m512i sixBitGroupAvx512(const std::uint8_t* group) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m512i nibbles = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_and_si256(low, nibble)),
                                               _mm256_and_si256(_mm256_srli_epi16(low, 4), nibble), 1);
    const __m512i high = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 32)));
    // Each sixteen codes take their high bits two places further up the same bytes.
    const __m512i shifts = _mm512_set_epi64(0x0006000600060006, 0x0006000600060006, 0x0004000400040004,
                                            0x0004000400040004, 0x0002000200020002, 0x0002000200020002, 0, 0);
    const __m512i top = _mm512_slli_epi16(_mm512_and_si512(_mm512_srlv_epi16(high, shifts), _mm512_set1_epi8(3)), 4);
    return _mm512_sub_epi8(_mm512_or_si512(nibbles, top), _mm512_set1_epi8(32));
}

CROSS_STATE_AVX512 inline __m512 codes16(__m128i codes) { return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes)); }

CROSS_STATE_AVX512 void sixBitKeyScoresAvx512(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                              const float* q, float factor, float* scores, std::size_t first,
                                              std::size_t last) {
    const __m512 f = _mm512_set1_ps(factor);
    const std::size_t blockBytes = keyFrameBlock * width / sixBitGroup * sixBitGroupBytes;
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::uint8_t* group = bytes + b * blockBytes;
        // A group is four channels of the block's sixteen frames, one sum for each.
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (std::size_t c = 0; c < width; c += 4, group += sixBitGroupBytes) {
            const __m512i codes = sixBitGroupAvx512(group);
            a0 = _mm512_fmadd_ps(codes16(_mm512_castsi512_si128(codes)), _mm512_set1_ps(q[c]), a0);
            a1 = _mm512_fmadd_ps(codes16(_mm512_extracti32x4_epi32(codes, 1)), _mm512_set1_ps(q[c + 1]), a1);
            a2 = _mm512_fmadd_ps(codes16(_mm512_extracti32x4_epi32(codes, 2)), _mm512_set1_ps(q[c + 2]), a2);
            a3 = _mm512_fmadd_ps(codes16(_mm512_extracti32x4_epi32(codes, 3)), _mm512_set1_ps(q[c + 3]), a3);
        }
        const std::size_t begin = b * keyFrameBlock;
        const __m512 sums = _mm512_mul_ps(_mm512_mul_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)), f),
                                          _mm512_loadu_ps(scales + begin));
        const std::size_t count = std::min(last, begin + keyFrameBlock) - begin;
        _mm512_mask_storeu_ps(scores + begin, static_cast<__mmask16>((1u << count) - 1u), sums);
    }
}

// Sixty-four channels, one group, at a time (the width a multiple of 64).
CROSS_STATE_AVX512 void sixBitWeightedValuesAvx512(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                                   const float* weights, std::size_t frames, float* out) {
    const std::size_t rowBytes = width / sixBitGroup * sixBitGroupBytes;
    for (std::size_t c0 = 0; c0 < width; c0 += 64) {
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const std::uint8_t* group = bytes + c0 / sixBitGroup * sixBitGroupBytes;
        for (std::size_t t = 0; t < frames; ++t, group += rowBytes) {
            const __m512 w = _mm512_set1_ps(weights[t] * scales[t]);
            const __m512i codes = sixBitGroupAvx512(group);
            a0 = _mm512_fmadd_ps(codes16(_mm512_castsi512_si128(codes)), w, a0);
            a1 = _mm512_fmadd_ps(codes16(_mm512_extracti32x4_epi32(codes, 1)), w, a1);
            a2 = _mm512_fmadd_ps(codes16(_mm512_extracti32x4_epi32(codes, 2)), w, a2);
            a3 = _mm512_fmadd_ps(codes16(_mm512_extracti32x4_epi32(codes, 3)), w, a3);
        }
        _mm512_storeu_ps(out + c0, a0);
        _mm512_storeu_ps(out + c0 + 16, a1);
        _mm512_storeu_ps(out + c0 + 32, a2);
        _mm512_storeu_ps(out + c0 + 48, a3);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

// The vector paths need channels in whole vectors (every model's heads are 64 wide).
bool vectorWidth(std::size_t width, std::size_t lanes) { return width % lanes == 0; }

// Quantizes through `quantize` into plain byte codes, packed afterwards for six-bit codes.
template <class Quantize>
void quantizeCoded(CrossCodes codes, std::size_t width, std::size_t count, std::uint8_t* out, Quantize&& quantize) {
    if (codes == CrossCodes::eightBit) return quantize(reinterpret_cast<std::int8_t*>(out));
    if (!sixBitCodesFit(width))
        throw std::invalid_argument("six-bit cross-attention codes need heads a multiple of 4 wide");
    std::vector<std::int8_t> plain(count);
    quantize(plain.data());
    packSixBitGroups(plain.data(), count, out);
}

}  // namespace

int crossCode(CrossCodes codes, const std::uint8_t* bytes, std::size_t index) {
    if (codes == CrossCodes::eightBit) return static_cast<std::int8_t>(bytes[index]);
    return sixBitCode(bytes + index / sixBitGroup * sixBitGroupBytes, index % sixBitGroup);
}

void quantizeKeys(CrossCodes codes, const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                  std::uint8_t* out, float* scales) {
    const float levels = largestCode(codes);
    quantizeCoded(codes, width, paddedKeyFrames(frames) * width, out, [&](std::int8_t* plain) {
#ifdef CROSS_STATE_X86
        switch (activeInstructionSet()) {
            case InstructionSet::avx512: return quantizeKeysAvx512(rows, frames, width, stride, levels, plain, scales);
            case InstructionSet::avx2: return quantizeKeysAvx2(rows, frames, width, stride, levels, plain, scales);
            case InstructionSet::generic: break;
        }
#endif
        quantizeKeysGeneric(rows, frames, width, stride, levels, plain, scales);
    });
}

void quantizeValues(CrossCodes codes, const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                    std::uint8_t* out, float* scales) {
    const float levels = largestCode(codes);
    quantizeCoded(codes, width, valueCodesPerHead(frames, width), out, [&](std::int8_t* plain) {
#ifdef CROSS_STATE_X86
        switch (activeInstructionSet()) {
            case InstructionSet::avx512:
                return quantizeValuesAvx512(rows, frames, width, stride, levels, plain, scales);
            case InstructionSet::avx2: return quantizeValuesAvx2(rows, frames, width, stride, levels, plain, scales);
            case InstructionSet::generic: break;
        }
#endif
        quantizeValuesGeneric(rows, frames, width, stride, levels, plain, scales);
    });
}

void keyScores(CrossCodes codes, const std::uint8_t* bytes, const float* scales, std::size_t width, const float* q,
               float factor, float* scores, std::size_t first, std::size_t last) {
    if (first >= last) return;
    if (codes == CrossCodes::sixBit) {
#ifdef CROSS_STATE_X86
        switch (activeInstructionSet()) {
            case InstructionSet::avx512:
                return sixBitKeyScoresAvx512(bytes, scales, width, q, factor, scores, first, last);
            case InstructionSet::avx2: return sixBitKeyScoresAvx2(bytes, scales, width, q, factor, scores, first, last);
            case InstructionSet::generic: break;
        }
#endif
        return sixBitKeyScoresGeneric(bytes, scales, width, q, factor, scores, first, last);
    }
    const auto* plain = reinterpret_cast<const std::int8_t*>(bytes);
#ifdef CROSS_STATE_X86
    switch (activeInstructionSet()) {
        case InstructionSet::avx512: return keyScoresAvx512(plain, scales, width, q, factor, scores, first, last);
        case InstructionSet::avx2: return keyScoresAvx2(plain, scales, width, q, factor, scores, first, last);
        case InstructionSet::generic: break;
    }
#endif
    keyScoresGeneric(plain, scales, width, q, factor, scores, first, last);
}

void weightedValues(CrossCodes codes, const std::uint8_t* bytes, const float* scales, std::size_t width,
                    const float* weights, std::size_t frames, float* out) {
    if (codes == CrossCodes::sixBit) {
#ifdef CROSS_STATE_X86
        switch (activeInstructionSet()) {
            case InstructionSet::avx512:
                if (vectorWidth(width, 64))
                    return sixBitWeightedValuesAvx512(bytes, scales, width, weights, frames, out);
                break;
            case InstructionSet::avx2:
                if (vectorWidth(width, 32)) return sixBitWeightedValuesAvx2(bytes, scales, width, weights, frames, out);
                break;
            case InstructionSet::generic: break;
        }
#endif
        return sixBitWeightedValuesGeneric(bytes, scales, width, weights, frames, out);
    }
    const auto* plain = reinterpret_cast<const std::int8_t*>(bytes);
#ifdef CROSS_STATE_X86
    switch (activeInstructionSet()) {
        case InstructionSet::avx512:
            if (vectorWidth(width, 16)) return weightedValuesAvx512(plain, scales, width, weights, frames, out);
            break;
        case InstructionSet::avx2:
            if (vectorWidth(width, 8)) return weightedValuesAvx2(plain, scales, width, weights, frames, out);
            break;
        case InstructionSet::generic: break;
    }
#endif
    weightedValuesGeneric(plain, scales, width, weights, frames, out);
}

}  // namespace platform::runtime::kernels
