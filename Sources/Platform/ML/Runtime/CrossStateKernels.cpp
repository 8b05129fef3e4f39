#include "Platform/ML/Runtime/CrossStateKernels.h"

#include "Platform/ML/Runtime/InstructionSet.h"
#include "Platform/ML/Runtime/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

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

// A six-bit group: 64 codes (−32…31) to 48 bytes, and one code back.
void packSixBitGroup(const std::int8_t* codes, std::uint8_t* out) {
    auto biased = [&](std::size_t k) { return static_cast<unsigned>(codes[k] + 32); };
    for (std::size_t k = 0; k < 32; ++k)
        out[k] = static_cast<std::uint8_t>((biased(k) & 15u) | ((biased(k + 32) & 15u) << 4));
    for (std::size_t j = 0; j < 16; ++j) {
        unsigned high = 0;
        for (unsigned part = 0; part < 4; ++part) high |= ((biased(j + 16 * part) >> 4) & 3u) << (2 * part);
        out[32 + j] = static_cast<std::uint8_t>(high);
    }
}

inline int sixBitCode(const std::uint8_t* group, std::size_t k) {
    const unsigned low = (group[k % 32] >> (4 * (k / 32))) & 15u;
    const unsigned high = (group[32 + k % 16] >> (2 * (k / 16))) & 3u;
    return static_cast<int>(low | (high << 4)) - 32;
}

// Where a key or value lives among six-bit codes: its group and its place in the group.
struct SixBitPlace {
    std::size_t group, k;
};
inline SixBitPlace sixBitKeyPlace(std::size_t width, std::size_t t, std::size_t ch) {
    return {t / keyFrameBlock * (width / 4) + ch / 4, 4 * (t % keyFrameBlock) + ch % 4};
}
inline SixBitPlace sixBitValuePlace(std::size_t width, std::size_t t, std::size_t ch) {
    return {t / 4 * (width / 16) + ch / 16, 4 * (ch % 16) + t % 4};
}

// Byte codes in the eight-bit layouts regrouped and packed as six-bit codes.
void packSixBit(const std::int8_t* codes, std::size_t frames, std::size_t width, std::size_t groups,
                std::size_t (*plainIndex)(std::size_t, std::size_t, std::size_t),
                SixBitPlace (*place)(std::size_t, std::size_t, std::size_t), std::uint8_t* out) {
    std::vector<std::int8_t> grouped(groups * sixBitGroup, 0);
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t ch = 0; ch < width; ++ch) {
            const SixBitPlace at = place(width, t, ch);
            grouped[at.group * sixBitGroup + at.k] = codes[plainIndex(width, t, ch)];
        }
    for (std::size_t g = 0; g < groups; ++g)
        packSixBitGroup(grouped.data() + g * sixBitGroup, out + g * sixBitGroupBytes);
}
std::size_t plainKeyIndex(std::size_t width, std::size_t t, std::size_t ch) {
    return (t / keyFrameBlock * width + ch) * keyFrameBlock + t % keyFrameBlock;
}
std::size_t plainValueIndex(std::size_t width, std::size_t t, std::size_t ch) { return t * width + ch; }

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

// Six-bit keys and values, one code at a time.
inline void sixBitKeyScoresGeneric(const std::uint8_t* bytes, const float* scales, std::size_t width, const float* q,
                                   float factor, float* scores, std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t) {
        float sum = 0.0f;
        for (std::size_t ch = 0; ch < width; ++ch) {
            const SixBitPlace at = sixBitKeyPlace(width, t, ch);
            sum += q[ch] * static_cast<float>(sixBitCode(bytes + at.group * sixBitGroupBytes, at.k));
        }
        scores[t] = factor * scales[t] * sum;
    }
}

inline void sixBitWeightedValuesGeneric(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                        const float* weights, std::size_t frames, float* out) {
    std::fill(out, out + width, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        const float w = weights[t] * scales[t];
        for (std::size_t ch = 0; ch < width; ++ch) {
            const SixBitPlace at = sixBitValuePlace(width, t, ch);
            out[ch] += w * static_cast<float>(sixBitCode(bytes + at.group * sixBitGroupBytes, at.k));
        }
    }
}

// The largest head the vector paths take (its query split into bytes on the stack).
constexpr std::size_t maxVectorWidth = 256;
// Frames whose weights are split into bytes at a time.
constexpr std::size_t valueChunk = 256;

// A query split into 15-bit integers by one of the splitFifteenBits functions, its bytes
// gathered four channels to a word; a step of NaN for a query that is not finite.
struct SplitQuery {
    std::int32_t high4[maxVectorWidth / 4], low4[maxVectorWidth / 4], sum = 0;
    float step = 0.0f;
    template <class Split>
    SplitQuery(const float* q, std::size_t width, Split&& split) {
        std::int8_t high[maxVectorWidth], low[maxVectorWidth];
        step = split(q, width, high, low, sum);
        if (std::isnan(step)) return;
        std::memcpy(high4, high, width);
        std::memcpy(low4, low, width);
    }
};

#ifdef RUNTIME_KERNELS_X86

// The codes ahead of those being read are requested as they are read, as the weights'
// codes are: every step reads each head's keys and values once, in order, and without the
// requests the products wait on memory for them. Unlike the weights they are requested
// into the caches: every step reads them again, and where the shared cache can hold them
// they stay there (the weights pass it by, so as not to push them out).
constexpr std::size_t codesAhead = 8192;
template <class Code>
inline void requestCodesAhead(const Code* at, std::size_t bytes) {
    const char* from = reinterpret_cast<const char*>(at) + codesAhead;
    for (std::size_t k = 0; k < bytes; k += 64) _mm_prefetch(from + k, _MM_HINT_T0);
}

// The quantization loops, compiled for each instruction set (they run once per encoder
// output, over every layer's keys and values).
KERNELS_AVX2 void quantizeKeysAvx2(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                   float levels, std::int8_t* codes, float* scales) {
    quantizeKeysGeneric(rows, frames, width, stride, levels, codes, scales);
}
KERNELS_AVX2 void quantizeValuesAvx2(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                     float levels, std::int8_t* codes, float* scales) {
    quantizeValuesGeneric(rows, frames, width, stride, levels, codes, scales);
}

KERNELS_AVX2 inline __m256 codes8(const std::int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

KERNELS_AVX2 void keyScoresAvx2(const std::int8_t* codes, const float* scales, std::size_t width, const float* q,
                                float factor, float* scores, std::size_t first, std::size_t last) {
    const __m256 f = _mm256_set1_ps(factor);
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::int8_t* block = codes + b * keyFrameBlock * width;
        requestCodesAhead(block, keyFrameBlock * width);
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

KERNELS_AVX2 void weightedValuesAvx2(const std::int8_t* codes, const float* scales, std::size_t width,
                                     const float* weights, std::size_t frames, float* out) {
    // Thirty-two channels at a time, held in four registers over all frames.
    for (std::size_t c0 = 0; c0 < width; c0 += 32) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        const std::size_t parts = std::min<std::size_t>(4, (width - c0) / 8);
        for (std::size_t t = 0; t < frames; ++t) {
            const __m256 w = _mm256_set1_ps(weights[t] * scales[t]);
            const std::int8_t* row = codes + t * width + c0;
            if (c0 == 0) requestCodesAhead(row, width);
            for (std::size_t k = 0; k < parts; ++k) acc[k] = _mm256_fmadd_ps(codes8(row + 8 * k), w, acc[k]);
        }
        for (std::size_t k = 0; k < parts; ++k) _mm256_storeu_ps(out + c0 + 8 * k, acc[k]);
    }
}

// x ≈ step · (256 · high + low) with 15-bit integers, one step for all of x (its largest
// magnitude over 16383), for the byte dot products; `sum` is Σ (256 · high + low). Returns
// the step: 0 when x is all zeros, NaN when it holds a value that is not finite. `n` is a
// multiple of 8.
KERNELS_AVX2 float splitFifteenBitsAvx2(const float* x, std::size_t n, std::int8_t* high, std::int8_t* low,
                                        std::int32_t& sum) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 largest = _mm256_setzero_ps(), finite = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        largest = _mm256_max_ps(largest, _mm256_and_ps(v, magnitude));
        finite = _mm256_add_ps(finite, _mm256_mul_ps(v, _mm256_setzero_ps()));  // NaN once any is not finite
    }
    alignas(32) float lanes[8], checks[8];
    _mm256_store_ps(lanes, largest);
    _mm256_store_ps(checks, finite);
    float maximum = 0.0f, check = 0.0f;
    for (int k = 0; k < 8; ++k) {
        maximum = std::max(maximum, lanes[k]);
        check += checks[k];
    }
    sum = 0;
    if (std::isnan(check)) return std::numeric_limits<float>::quiet_NaN();
    const __m256 factor = _mm256_set1_ps(maximum > 0.0f ? 16383.0f / maximum : 0.0f);
    alignas(32) std::int32_t values[8];
    for (std::size_t i = 0; i < n; i += 8) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(values),
                           _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + i), factor)));
        for (std::size_t k = 0; k < 8; ++k) {
            const int v = values[k], lowPart = ((v & 0xFF) ^ 0x80) - 0x80;
            low[i + k] = static_cast<std::int8_t>(lowPart);
            high[i + k] = static_cast<std::int8_t>((v - lowPart) >> 8);
            sum += v;
        }
    }
    return maximum / 16383.0f;
}

// Frames' weights (weight × scale) of one chunk, split into 15-bit integers whose bytes
// are gathered four frames at a time; returns the step (NaN for weights that are not
// finite). Split is one of the splitFifteenBits functions, taking multiples of 16.
template <class Split>
inline float splitWeights(const float* weights, const float* scales, std::size_t count, std::int32_t* high4,
                          std::int32_t* low4, std::int32_t& sum, Split&& split) {
    alignas(64) float w[valueChunk];
    const std::size_t padded = (count + 15) / 16 * 16;
    for (std::size_t i = 0; i < padded; ++i) w[i] = i < count ? weights[i] * scales[i] : 0.0f;
    std::int8_t high[valueChunk], low[valueChunk];
    const float step = split(w, padded, high, low, sum);
    if (std::isnan(step)) return step;
    std::memcpy(high4, high, padded);
    std::memcpy(low4, low, padded);
    return step;
}

// Unsigned codes (0…63) 32·half … 32·half + 31 of a six-bit group.
template <int half>
KERNELS_AVX2 inline __m256i sixBitHalfAvx2(const std::uint8_t* group) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
    const __m256i nibbles = _mm256_and_si256(half ? _mm256_srli_epi16(low, 4) : low, _mm256_set1_epi8(0x0F));
    const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 32)));
    // The first sixteen of these codes keep their high bits at 4·half, the next at 4·half + 2.
    const __m256i shifted =
        _mm256_blend_epi32(_mm256_srli_epi16(high, 4 * half), _mm256_srli_epi16(high, 4 * half + 2), 0xF0);
    return _mm256_or_si256(nibbles, _mm256_slli_epi16(_mm256_and_si256(shifted, _mm256_set1_epi8(3)), 4));
}

// acc += the sums of each four products of unsigned codes and signed bytes.
KERNELS_AVX2 inline void dot4Avx2(__m256i& acc, __m256i codes, __m256i x) {
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(codes, x), _mm256_set1_epi16(1)));
}

// (256 · high + low − 32 · sum) · factor, from the 32-bit sums of the byte products.
KERNELS_AVX2 inline __m256 combineAvx2(__m256i high, __m256i low, __m256 correction, __m256 factor) {
    return _mm256_mul_ps(
        _mm256_add_ps(_mm256_fmadd_ps(_mm256_cvtepi32_ps(high), _mm256_set1_ps(256.0f), _mm256_cvtepi32_ps(low)),
                      correction),
        factor);
}

// Six-bit keys: the query as 15-bit integers, each group (four channels of sixteen frames)
// multiplied by them in bytes, frames 0–7 in its first half and 8–15 in its second.
KERNELS_AVX2 void sixBitKeyScoresAvx2(const std::uint8_t* bytes, const float* scales, std::size_t width, const float* q,
                                      float factor, float* scores, std::size_t first, std::size_t last) {
    const SplitQuery query(q, width, splitFifteenBitsAvx2);
    if (std::isnan(query.step)) return sixBitKeyScoresGeneric(bytes, scales, width, q, factor, scores, first, last);
    const std::int32_t *high4 = query.high4, *low4 = query.low4;
    const __m256 f = _mm256_set1_ps(factor * query.step),
                 correction = _mm256_set1_ps(-32.0f * static_cast<float>(query.sum));
    const std::size_t groups = width / 4;
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::uint8_t* group = bytes + b * groups * sixBitGroupBytes;
        requestCodesAhead(group, groups * sixBitGroupBytes);
        __m256i h0 = _mm256_setzero_si256(), l0 = h0, h1 = h0, l1 = h0;
        for (std::size_t g = 0; g < groups; ++g, group += sixBitGroupBytes) {
            const __m256i front = sixBitHalfAvx2<0>(group), back = sixBitHalfAvx2<1>(group);
            const __m256i xh = _mm256_set1_epi32(high4[g]), xl = _mm256_set1_epi32(low4[g]);
            dot4Avx2(h0, front, xh);
            dot4Avx2(l0, front, xl);
            dot4Avx2(h1, back, xh);
            dot4Avx2(l1, back, xl);
        }
        const std::size_t begin = b * keyFrameBlock;
        alignas(32) float sums[keyFrameBlock];
        _mm256_store_ps(sums, _mm256_mul_ps(combineAvx2(h0, l0, correction, f), _mm256_loadu_ps(scales + begin)));
        _mm256_store_ps(sums + 8,
                        _mm256_mul_ps(combineAvx2(h1, l1, correction, f), _mm256_loadu_ps(scales + begin + 8)));
        const std::size_t end = std::min(last, begin + keyFrameBlock);
        for (std::size_t t = begin; t < end; ++t) scores[t] = sums[t - begin];
    }
}

// Six-bit values: each group (sixteen channels of four frames) multiplied by the four
// frames' weights in bytes, channels 0–7 in its first half and 8–15 in its second.
KERNELS_AVX2 void sixBitWeightedValuesAvx2(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                           const float* weights, std::size_t frames, float* out) {
    std::fill(out, out + width, 0.0f);
    const std::size_t groupsPerQuad = width / 16, quadBytes = groupsPerQuad * sixBitGroupBytes;
    for (std::size_t chunk = 0; chunk < frames; chunk += valueChunk) {
        const std::size_t count = std::min(valueChunk, frames - chunk), quads = (count + 3) / 4;
        std::int32_t high4[valueChunk / 4], low4[valueChunk / 4], sum = 0;
        const float step = splitWeights(weights + chunk, scales + chunk, count, high4, low4, sum, splitFifteenBitsAvx2);
        if (std::isnan(step)) return sixBitWeightedValuesGeneric(bytes, scales, width, weights, frames, out);
        const __m256 f = _mm256_set1_ps(step), correction = _mm256_set1_ps(-32.0f * static_cast<float>(sum));
        const std::uint8_t* base = bytes + chunk / 4 * quadBytes;
        for (std::size_t g = 0; g < groupsPerQuad; ++g) {
            __m256i h0 = _mm256_setzero_si256(), l0 = h0, h1 = h0, l1 = h0;
            const std::uint8_t* group = base + g * sixBitGroupBytes;
            for (std::size_t j = 0; j < quads; ++j, group += quadBytes) {
                if (g == 0) requestCodesAhead(group, quadBytes);
                const __m256i front = sixBitHalfAvx2<0>(group), back = sixBitHalfAvx2<1>(group);
                const __m256i xh = _mm256_set1_epi32(high4[j]), xl = _mm256_set1_epi32(low4[j]);
                dot4Avx2(h0, front, xh);
                dot4Avx2(l0, front, xl);
                dot4Avx2(h1, back, xh);
                dot4Avx2(l1, back, xl);
            }
            float* o = out + 16 * g;
            _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), combineAvx2(h0, l0, correction, f)));
            _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), combineAvx2(h1, l1, correction, f)));
        }
    }
}

KERNELS_AVX512_CODE_BEGIN

KERNELS_AVX512 void quantizeKeysAvx512(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                       float levels, std::int8_t* codes, float* scales) {
    quantizeKeysGeneric(rows, frames, width, stride, levels, codes, scales);
}
KERNELS_AVX512 void quantizeValuesAvx512(const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                                         float levels, std::int8_t* codes, float* scales) {
    quantizeValuesGeneric(rows, frames, width, stride, levels, codes, scales);
}

KERNELS_AVX512 inline __m512 codes16(const std::int8_t* p) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

KERNELS_AVX512 void keyScoresAvx512(const std::int8_t* codes, const float* scales, std::size_t width, const float* q,
                                    float factor, float* scores, std::size_t first, std::size_t last) {
    const __m512 f = _mm512_set1_ps(factor);
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::int8_t* block = codes + b * keyFrameBlock * width;
        requestCodesAhead(block, keyFrameBlock * width);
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

KERNELS_AVX512 void weightedValuesAvx512(const std::int8_t* codes, const float* scales, std::size_t width,
                                         const float* weights, std::size_t frames, float* out) {
    // Sixty-four channels at a time, held in four registers over all frames.
    for (std::size_t c0 = 0; c0 < width; c0 += 64) {
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const std::int8_t* row = codes + c0;
        if (width - c0 >= 64) {
            for (std::size_t t = 0; t < frames; ++t, row += width) {
                if (c0 == 0) requestCodesAhead(row, width);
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
                if (c0 == 0) requestCodesAhead(row, width);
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

// splitFifteenBitsAvx2 for AVX-512; `n` is a multiple of 16.
KERNELS_AVX512 float splitFifteenBitsAvx512(const float* x, std::size_t n, std::int8_t* high, std::int8_t* low,
                                            std::int32_t& sum) {
    __m512 largest = _mm512_setzero_ps(), finite = _mm512_setzero_ps();
    for (std::size_t i = 0; i < n; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        largest = _mm512_max_ps(largest, _mm512_abs_ps(v));
        finite = _mm512_add_ps(finite, _mm512_mul_ps(v, _mm512_setzero_ps()));  // NaN once any is not finite
    }
    sum = 0;
    if (std::isnan(_mm512_reduce_add_ps(finite))) return std::numeric_limits<float>::quiet_NaN();
    const float maximum = _mm512_reduce_max_ps(largest);
    const __m512 factor = _mm512_set1_ps(maximum > 0.0f ? 16383.0f / maximum : 0.0f);
    __m512i sums = _mm512_setzero_si512();
    for (std::size_t i = 0; i < n; i += 16) {
        const __m512i v = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(x + i), factor));
        const __m512i lowPart = _mm512_srai_epi32(_mm512_slli_epi32(v, 24), 24);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(low + i), _mm512_cvtepi32_epi8(lowPart));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(high + i),
                         _mm512_cvtepi32_epi8(_mm512_srai_epi32(_mm512_sub_epi32(v, lowPart), 8)));
        sums = _mm512_add_epi32(sums, v);
    }
    sum = _mm512_reduce_add_epi32(sums);
    return maximum / 16383.0f;
}

// A six-bit group's 64 codes, unsigned (0…63).
KERNELS_AVX512 inline __m512i sixBitGroupAvx512(const std::uint8_t* group) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m512i nibbles = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_and_si256(low, nibble)),
                                               _mm256_and_si256(_mm256_srli_epi16(low, 4), nibble), 1);
    const __m512i high = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 32)));
    // Each sixteen codes take their high bits two places further up the same bytes.
    const __m512i shifts = _mm512_set_epi64(0x0006000600060006, 0x0006000600060006, 0x0004000400040004,
                                            0x0004000400040004, 0x0002000200020002, 0x0002000200020002, 0, 0);
    return _mm512_or_si512(
        nibbles, _mm512_slli_epi16(_mm512_and_si512(_mm512_srlv_epi16(high, shifts), _mm512_set1_epi8(3)), 4));
}

// acc += the sums of each four products of unsigned codes and signed bytes: one
// instruction with the processor's byte dot products, three without.
template <bool Vnni>
KERNELS_AVX512 inline void dot4Avx512(__m512i& acc, __m512i codes, __m512i x) {
    if constexpr (Vnni)
        asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(codes), "v"(x));
    else
        acc = _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_maddubs_epi16(codes, x), _mm512_set1_epi16(1)));
}

KERNELS_AVX512 inline __m512 combineAvx512(__m512i high, __m512i low, __m512 correction, __m512 factor) {
    return _mm512_mul_ps(
        _mm512_add_ps(_mm512_fmadd_ps(_mm512_cvtepi32_ps(high), _mm512_set1_ps(256.0f), _mm512_cvtepi32_ps(low)),
                      correction),
        factor);
}

// Six-bit keys as on AVX2, a whole group (sixteen frames) per register; even and odd
// groups sum apart, so that each dot product does not wait on the one before.
template <bool Vnni>
KERNELS_AVX512 void sixBitKeyScoresAvx512(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                          const float* q, float factor, float* scores, std::size_t first,
                                          std::size_t last) {
    const SplitQuery query(q, width, splitFifteenBitsAvx512);
    if (std::isnan(query.step)) return sixBitKeyScoresGeneric(bytes, scales, width, q, factor, scores, first, last);
    const std::int32_t *high4 = query.high4, *low4 = query.low4;
    const __m512 f = _mm512_set1_ps(factor * query.step),
                 correction = _mm512_set1_ps(-32.0f * static_cast<float>(query.sum));
    const std::size_t groups = width / 4;
    for (std::size_t b = first / keyFrameBlock; b * keyFrameBlock < last; ++b) {
        const std::uint8_t* group = bytes + b * groups * sixBitGroupBytes;
        requestCodesAhead(group, groups * sixBitGroupBytes);
        __m512i h0 = _mm512_setzero_si512(), l0 = h0, h1 = h0, l1 = h0;
        // Heads a multiple of 16 wide: groups come in fours.
        for (std::size_t g = 0; g < groups; g += 2, group += 2 * sixBitGroupBytes) {
            const __m512i even = sixBitGroupAvx512(group), odd = sixBitGroupAvx512(group + sixBitGroupBytes);
            dot4Avx512<Vnni>(h0, even, _mm512_set1_epi32(high4[g]));
            dot4Avx512<Vnni>(l0, even, _mm512_set1_epi32(low4[g]));
            dot4Avx512<Vnni>(h1, odd, _mm512_set1_epi32(high4[g + 1]));
            dot4Avx512<Vnni>(l1, odd, _mm512_set1_epi32(low4[g + 1]));
        }
        const std::size_t begin = b * keyFrameBlock;
        const __m512 sums =
            _mm512_mul_ps(combineAvx512(_mm512_add_epi32(h0, h1), _mm512_add_epi32(l0, l1), correction, f),
                          _mm512_loadu_ps(scales + begin));
        const std::size_t count = std::min(last, begin + keyFrameBlock) - begin;
        _mm512_mask_storeu_ps(scores + begin, static_cast<__mmask16>((1u << count) - 1u), sums);
    }
}

// G groups side by side (16·G channels) over `quads` quads of frames, added to out.
template <bool Vnni, int G>
KERNELS_AVX512 inline void sixBitValueGroupsAvx512(const std::uint8_t* base, std::size_t quadBytes, std::size_t quads,
                                                   const std::int32_t* high4, const std::int32_t* low4,
                                                   __m512 correction, __m512 factor, float* out) {
    __m512i h[G], l[G];
    for (int k = 0; k < G; ++k) h[k] = l[k] = _mm512_setzero_si512();
    for (std::size_t j = 0; j < quads; ++j, base += quadBytes) {
        requestCodesAhead(base, G * sixBitGroupBytes);
        const __m512i xh = _mm512_set1_epi32(high4[j]), xl = _mm512_set1_epi32(low4[j]);
        for (int k = 0; k < G; ++k) {
            const __m512i codes = sixBitGroupAvx512(base + static_cast<std::size_t>(k) * sixBitGroupBytes);
            dot4Avx512<Vnni>(h[k], codes, xh);
            dot4Avx512<Vnni>(l[k], codes, xl);
        }
    }
    for (int k = 0; k < G; ++k) {
        float* o = out + 16 * k;
        _mm512_storeu_ps(o, _mm512_add_ps(_mm512_loadu_ps(o), combineAvx512(h[k], l[k], correction, factor)));
    }
}

// Six-bit values as on AVX2, a whole group (sixteen channels) per register, four groups
// at a time.
template <bool Vnni>
KERNELS_AVX512 void sixBitWeightedValuesAvx512(const std::uint8_t* bytes, const float* scales, std::size_t width,
                                               const float* weights, std::size_t frames, float* out) {
    std::fill(out, out + width, 0.0f);
    const std::size_t groupsPerQuad = width / 16, quadBytes = groupsPerQuad * sixBitGroupBytes;
    for (std::size_t chunk = 0; chunk < frames; chunk += valueChunk) {
        const std::size_t count = std::min(valueChunk, frames - chunk), quads = (count + 3) / 4;
        std::int32_t high4[valueChunk / 4], low4[valueChunk / 4], sum = 0;
        const float step =
            splitWeights(weights + chunk, scales + chunk, count, high4, low4, sum, splitFifteenBitsAvx512);
        if (std::isnan(step)) return sixBitWeightedValuesGeneric(bytes, scales, width, weights, frames, out);
        const __m512 f = _mm512_set1_ps(step), correction = _mm512_set1_ps(-32.0f * static_cast<float>(sum));
        const std::uint8_t* base = bytes + chunk / 4 * quadBytes;
        std::size_t g = 0;
        for (; g + 4 <= groupsPerQuad; g += 4)
            sixBitValueGroupsAvx512<Vnni, 4>(base + g * sixBitGroupBytes, quadBytes, quads, high4, low4, correction, f,
                                             out + 16 * g);
        for (; g < groupsPerQuad; ++g)
            sixBitValueGroupsAvx512<Vnni, 1>(base + g * sixBitGroupBytes, quadBytes, quads, high4, low4, correction, f,
                                             out + 16 * g);
    }
}

KERNELS_AVX512_CODE_END

#endif

// The vector paths need channels in whole vectors (every model's heads are 64 wide).
bool vectorWidth(std::size_t width, std::size_t lanes) { return width % lanes == 0; }

// Quantizes through `quantize` into plain byte codes in the eight-bit layouts, regrouped
// and packed afterwards for six-bit codes.
template <class Quantize, class Pack>
void quantizeCoded(CrossCodes codes, std::size_t width, std::size_t count, std::uint8_t* out, Quantize&& quantize,
                   Pack&& pack) {
    if (codes == CrossCodes::eightBit) return quantize(reinterpret_cast<std::int8_t*>(out));
    if (!sixBitCodesFit(width))
        throw std::invalid_argument("six-bit cross-attention codes need heads a multiple of 16 wide");
    std::vector<std::int8_t> plain(count);
    quantize(plain.data());
    pack(plain.data());
}

}  // namespace

int keyCode(CrossCodes codes, const std::uint8_t* bytes, std::size_t width, std::size_t t, std::size_t ch) {
    if (codes == CrossCodes::eightBit) return static_cast<std::int8_t>(bytes[plainKeyIndex(width, t, ch)]);
    const SixBitPlace at = sixBitKeyPlace(width, t, ch);
    return sixBitCode(bytes + at.group * sixBitGroupBytes, at.k);
}

int valueCode(CrossCodes codes, const std::uint8_t* bytes, std::size_t width, std::size_t t, std::size_t ch) {
    if (codes == CrossCodes::eightBit) return static_cast<std::int8_t>(bytes[plainValueIndex(width, t, ch)]);
    const SixBitPlace at = sixBitValuePlace(width, t, ch);
    return sixBitCode(bytes + at.group * sixBitGroupBytes, at.k);
}

void quantizeKeys(CrossCodes codes, const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                  std::uint8_t* out, float* scales) {
    const float levels = largestCode(codes);
    quantizeCoded(
        codes, width, paddedKeyFrames(frames) * width, out,
        [&](std::int8_t* plain) {
#ifdef RUNTIME_KERNELS_X86
            if (runVariant([&] { quantizeKeysAvx512(rows, frames, width, stride, levels, plain, scales); },
                           [&] { quantizeKeysAvx2(rows, frames, width, stride, levels, plain, scales); }))
                return;
#endif
            quantizeKeysGeneric(rows, frames, width, stride, levels, plain, scales);
        },
        [&](const std::int8_t* plain) {
            packSixBit(plain, frames, width, paddedKeyFrames(frames) * width / sixBitGroup, plainKeyIndex,
                       sixBitKeyPlace, out);
        });
}

void quantizeValues(CrossCodes codes, const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                    std::uint8_t* out, float* scales) {
    const float levels = largestCode(codes);
    quantizeCoded(
        codes, width, valueCodesPerHead(frames, width), out,
        [&](std::int8_t* plain) {
#ifdef RUNTIME_KERNELS_X86
            if (runVariant([&] { quantizeValuesAvx512(rows, frames, width, stride, levels, plain, scales); },
                           [&] { quantizeValuesAvx2(rows, frames, width, stride, levels, plain, scales); }))
                return;
#endif
            quantizeValuesGeneric(rows, frames, width, stride, levels, plain, scales);
        },
        [&](const std::int8_t* plain) {
            packSixBit(plain, frames, width, valueCodesPerHead(frames, width) / sixBitGroup, plainValueIndex,
                       sixBitValuePlace, out);
        });
}

void keyScores(CrossCodes codes, const std::uint8_t* bytes, const float* scales, std::size_t width, const float* q,
               float factor, float* scores, std::size_t first, std::size_t last) {
    if (first >= last) return;
    if (codes == CrossCodes::sixBit) {
#ifdef RUNTIME_KERNELS_X86
        if (width <= maxVectorWidth &&
            runVariant(
                [&] {
                    if (hasByteDotProducts())
                        return sixBitKeyScoresAvx512<true>(bytes, scales, width, q, factor, scores, first, last);
                    sixBitKeyScoresAvx512<false>(bytes, scales, width, q, factor, scores, first, last);
                },
                [&] { sixBitKeyScoresAvx2(bytes, scales, width, q, factor, scores, first, last); }))
            return;
#endif
        return sixBitKeyScoresGeneric(bytes, scales, width, q, factor, scores, first, last);
    }
    const auto* plain = reinterpret_cast<const std::int8_t*>(bytes);
#ifdef RUNTIME_KERNELS_X86
    if (runVariant([&] { keyScoresAvx512(plain, scales, width, q, factor, scores, first, last); },
                   [&] { keyScoresAvx2(plain, scales, width, q, factor, scores, first, last); }))
        return;
#endif
    keyScoresGeneric(plain, scales, width, q, factor, scores, first, last);
}

void weightedValues(CrossCodes codes, const std::uint8_t* bytes, const float* scales, std::size_t width,
                    const float* weights, std::size_t frames, float* out) {
    if (codes == CrossCodes::sixBit) {
#ifdef RUNTIME_KERNELS_X86
        if (runVariant(
                [&] {
                    if (hasByteDotProducts())
                        return sixBitWeightedValuesAvx512<true>(bytes, scales, width, weights, frames, out);
                    sixBitWeightedValuesAvx512<false>(bytes, scales, width, weights, frames, out);
                },
                [&] { sixBitWeightedValuesAvx2(bytes, scales, width, weights, frames, out); }))
            return;
#endif
        return sixBitWeightedValuesGeneric(bytes, scales, width, weights, frames, out);
    }
    const auto* plain = reinterpret_cast<const std::int8_t*>(bytes);
#ifdef RUNTIME_KERNELS_X86
    // Heads a whole number of vectors wide; others take the generic code.
    auto whole = [&](std::size_t lanes, auto kernel) {
        if (!vectorWidth(width, lanes)) return false;
        kernel(plain, scales, width, weights, frames, out);
        return true;
    };
    if (runVariant([&] { return whole(16, weightedValuesAvx512); }, [&] { return whole(8, weightedValuesAvx2); }))
        return;
#endif
    weightedValuesGeneric(plain, scales, width, weights, frames, out);
}

}  // namespace platform::runtime::kernels
