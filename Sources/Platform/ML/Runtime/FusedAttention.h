#pragma once

#include <cstddef>

namespace platform::runtime::kernels {

// Self-attention over a whole sequence in one pass per block of queries: the scores of up
// to 32 queries against every key, their softmax and the weighted sum of the values,
// without writing the scores out of the core's second-level cache or packing them for a
// second product. One head's keys and values are packed once and read by every block of
// queries. Runs with AVX-512 in use (`activeInstructionSet`); elsewhere the caller computes
// attention with two matrix products and a softmax between them.
namespace attention {

// Queries a call of `attend` takes at most.
constexpr std::size_t blockQueries = 32;

// Whether the pass runs here for heads of `headWidth` values (a multiple of 8).
bool available(std::size_t headWidth);

// Floats one head's keys and values take packed.
std::size_t packedHeadFloats(std::size_t frames, std::size_t headWidth);

// Floats of scratch one call of `attend` uses.
std::size_t scratchFloats(std::size_t frames, std::size_t headWidth);

// Packs the keys and values of frames [frameBegin, frameEnd) of one head into `packed`
// (packedHeadFloats floats, the same for every range): frame f's key is k[f·ld … f·ld +
// headWidth), its value v[f·ld …]. Both ends are multiples of `framesPerPanel` unless
// they are `frames`, so that ranges that cover [0, frames) may be packed by different
// threads at once.
constexpr std::size_t framesPerPanel = 12;
void packHead(const float* k, const float* v, std::size_t ld, std::size_t frames, std::size_t headWidth,
              std::size_t frameBegin, std::size_t frameEnd, float* packed);

// out[i · ldo + c] = Σ_f softmax_f(scale · q_i · k_f) · v_f[c] for the `count` ≤ 32
// queries q_i = q[i · ldq …] and c < headWidth, over a head packed by `packHead`.
void attend(const float* q, std::size_t ldq, std::size_t count, float scale, const float* packed,
            std::size_t frames, std::size_t headWidth, float* out, std::size_t ldo, float* scratch);

}  // namespace attention
}  // namespace platform::runtime::kernels
