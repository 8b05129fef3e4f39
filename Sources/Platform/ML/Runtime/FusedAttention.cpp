#include "Platform/ML/Runtime/FusedAttention.h"

#include "Platform/ML/Runtime/InstructionSet.h"
#include "Platform/ML/Runtime/Kernels.h"

#include <algorithm>
#include <cmath>

namespace platform::runtime::kernels::attention {

namespace {

// Keys go in panels of 12 frames, [dimension][12] each: a tile of scores is 12 keys by 32
// queries. Values go in panels of 8 dimensions, [frame][8] each: a tile of the output is
// 8 dimensions by 32 queries. The scores are kept transposed, [frame][32 queries], which is
// what the second product reads a frame at a time.
constexpr std::size_t keyPanel = framesPerPanel;
constexpr std::size_t valuePanel = 8;

std::size_t keyPanels(std::size_t frames) { return (frames + keyPanel - 1) / keyPanel; }
std::size_t keyFloats(std::size_t frames, std::size_t headWidth) { return keyPanels(frames) * keyPanel * headWidth; }

#ifdef RUNTIME_KERNELS_X86
KERNELS_AVX512_CODE_BEGIN

// e^x to a few units in the last place: x = n·ln 2 + r with |r| ≤ ln 2 / 2, e^r by its
// series to the 7th power, scaled by 2^n (0 far below the normal range).
KERNELS_AVX512F inline __m512 exponential(__m512 x) {
    x = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(89.0f)), _mm512_set1_ps(-104.0f));
    const __m512 n =
        _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

// A tile of R panel rows by the 32 query columns: left[r] and right[r] (queries 0–15 and
// 16–31) = Σ_i panel[i · R + r] · columns[i · 32 + j] over `depth` steps, for the scores
// (a key panel against the queries) and the output (a value panel against the weights).
template <std::size_t R>
KERNELS_AVX512F inline void tile(const float* panel, const float* columns, std::size_t depth, __m512 (&left)[R],
                                 __m512 (&right)[R]) {
#pragma GCC unroll 12
    for (std::size_t r = 0; r < R; ++r) left[r] = right[r] = _mm512_setzero_ps();
    for (std::size_t i = 0; i < depth; ++i) {
        const __m512 c0 = _mm512_loadu_ps(columns + i * blockQueries),
                     c1 = _mm512_loadu_ps(columns + i * blockQueries + 16);
#pragma GCC unroll 12
        for (std::size_t r = 0; r < R; ++r) {
            const __m512 p = _mm512_set1_ps(panel[i * R + r]);
            left[r] = _mm512_fmadd_ps(p, c0, left[r]);
            right[r] = _mm512_fmadd_ps(p, c1, right[r]);
        }
    }
}

// Scores of the `rows` ≤ 12 keys of one panel against the 32 queries: scores[r · 32 + j]
// = Σ_d panel[d · 12 + r] · queries[d · 32 + j]; the running maxima per query take them in.
KERNELS_AVX512F void scoreTile(const float* panel, const float* queries, std::size_t headWidth, std::size_t rows,
                               float* scores, __m512& max0, __m512& max1) {
    __m512 left[keyPanel], right[keyPanel];
    tile(panel, queries, headWidth, left, right);
#pragma GCC unroll 12
    for (std::size_t r = 0; r < keyPanel; ++r) {
        if (r == rows) break;
        _mm512_storeu_ps(scores + r * blockQueries, left[r]);
        _mm512_storeu_ps(scores + r * blockQueries + 16, right[r]);
        max0 = _mm512_max_ps(max0, left[r]);
        max1 = _mm512_max_ps(max1, right[r]);
    }
}

// out[r · 32 + j] = scale_j · Σ_f panel[f · 8 + r] · weights[f · 32 + j] for the 8
// dimensions of one value panel.
KERNELS_AVX512F void valueTile(const float* panel, const float* weights, std::size_t frames, __m512 scale0,
                               __m512 scale1, float* out) {
    __m512 left[valuePanel], right[valuePanel];
    tile(panel, weights, frames, left, right);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < valuePanel; ++r) {
        _mm512_storeu_ps(out + r * blockQueries, _mm512_mul_ps(left[r], scale0));
        _mm512_storeu_ps(out + r * blockQueries + 16, _mm512_mul_ps(right[r], scale1));
    }
}

KERNELS_AVX512F void attendAvx512(const float* q, std::size_t ldq, std::size_t count, float scale, const float* packed,
                                  std::size_t frames, std::size_t headWidth, float* out, std::size_t ldo,
                                  float* scratch) {
    float* scores = scratch;                           // [frames][32]
    float* queries = scores + frames * blockQueries;   // [headWidth][32], scaled
    float* sums = queries + headWidth * blockQueries;  // [headWidth][32], normalised
    for (std::size_t d = 0; d < headWidth; ++d) {
        float* line = queries + d * blockQueries;
        for (std::size_t j = 0; j < count; ++j) line[j] = scale * q[j * ldq + d];
        std::fill(line + count, line + blockQueries, 0.0f);
    }
    // Scores and their maxima, panel by panel of keys.
    __m512 max0 = _mm512_set1_ps(-INFINITY), max1 = max0;
    for (std::size_t panel = 0; panel < keyPanels(frames); ++panel) {
        const std::size_t first = panel * keyPanel;
        scoreTile(packed + panel * keyPanel * headWidth, queries, headWidth, std::min(keyPanel, frames - first),
                  scores + first * blockQueries, max0, max1);
    }
    // e^(score − maximum), summed per query; the output is divided by the sums at the end.
    __m512 total0 = _mm512_setzero_ps(), total1 = total0;
    for (std::size_t f = 0; f < frames; ++f) {
        float* row = scores + f * blockQueries;
        const __m512 e0 = exponential(_mm512_sub_ps(_mm512_loadu_ps(row), max0));
        const __m512 e1 = exponential(_mm512_sub_ps(_mm512_loadu_ps(row + 16), max1));
        _mm512_storeu_ps(row, e0);
        _mm512_storeu_ps(row + 16, e1);
        total0 = _mm512_add_ps(total0, e0);
        total1 = _mm512_add_ps(total1, e1);
    }
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 inverse0 = _mm512_div_ps(one, total0), inverse1 = _mm512_div_ps(one, total1);
    const float* values = packed + keyFloats(frames, headWidth);
    for (std::size_t panel = 0; panel < headWidth / valuePanel; ++panel)
        valueTile(values + panel * frames * valuePanel, scores, frames, inverse0, inverse1,
                  sums + panel * valuePanel * blockQueries);
    for (std::size_t j = 0; j < count; ++j)
        for (std::size_t d = 0; d < headWidth; ++d) out[j * ldo + d] = sums[d * blockQueries + j];
}

KERNELS_AVX512_CODE_END
#endif

}  // namespace

bool available(std::size_t headWidth) {
#ifdef RUNTIME_KERNELS_X86
    return activeInstructionSet() == InstructionSet::avx512 && headWidth > 0 && headWidth % valuePanel == 0;
#else
    (void)headWidth;
    return false;
#endif
}

std::size_t packedHeadFloats(std::size_t frames, std::size_t headWidth) {
    return keyFloats(frames, headWidth) + headWidth * frames;
}

std::size_t scratchFloats(std::size_t frames, std::size_t headWidth) { return (frames + 2 * headWidth) * blockQueries; }

void packHead(const float* k, const float* v, std::size_t ld, std::size_t frames, std::size_t headWidth,
              std::size_t frameBegin, std::size_t frameEnd, float* packed) {
    // Keys: each panel's 12 frames side by side for every dimension, zero past the last frame.
    for (std::size_t first = frameBegin; first < frameEnd; first += keyPanel) {
        float* panel = packed + first / keyPanel * keyPanel * headWidth;
        const std::size_t rows = std::min(keyPanel, frames - first);
        for (std::size_t r = 0; r < keyPanel; ++r) {
            const float* key = k + (first + r) * ld;
            for (std::size_t d = 0; d < headWidth; ++d) panel[d * keyPanel + r] = r < rows ? key[d] : 0.0f;
        }
    }
    // Values: each panel's 8 dimensions of a frame side by side, frame after frame.
    float* values = packed + keyFloats(frames, headWidth);
    for (std::size_t panel = 0; panel < headWidth / valuePanel; ++panel) {
        float* out = values + panel * frames * valuePanel;
        for (std::size_t f = frameBegin; f < frameEnd; ++f)
            std::copy(v + f * ld + panel * valuePanel, v + f * ld + (panel + 1) * valuePanel, out + f * valuePanel);
    }
}

void attend(const float* q, std::size_t ldq, std::size_t count, float scale, const float* packed, std::size_t frames,
            std::size_t headWidth, float* out, std::size_t ldo, float* scratch) {
#ifdef RUNTIME_KERNELS_X86
    if (count > 0 && frames > 0) attendAvx512(q, ldq, count, scale, packed, frames, headWidth, out, ldo, scratch);
#else
    (void)q, (void)ldq, (void)count, (void)scale, (void)packed, (void)frames, (void)headWidth, (void)out, (void)ldo,
        (void)scratch;
#endif
}

}  // namespace platform::runtime::kernels::attention
