#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::runtime::kernels {

// The cross-attention keys and values of a decoder, held as codes with one
// single-precision scale per frame and head (value = scale × code), and read at every
// token. Codes are a byte each (−127…127), half the bytes of half precision, or six bits
// each (−31…31).
//
// Byte codes: keys of one head are stored in blocks of `keyFrameBlock` frames, each block
// channel after channel with the block's frames side by side ([block][channel][frame]), so
// that a query's scores for a block are whole-vector products; the last block is padded
// with zero codes and scales. Values of one head are stored frame after frame
// ([frame][channel]), padded with zero codes to whole quads of frames.
//
// Six-bit codes come in groups of 64 packed into 48 bytes: the low four bits of codes k and
// k + 32 share byte k, and byte 32 + j holds the high two bits of codes j, j + 16, j + 32 and
// j + 48 (in that order from its lowest bits), each stored as code + 32, so that a group
// unpacks with a few shifts into unsigned bytes for the byte dot products. A key group is
// four channels of a block's sixteen frames, code 4·frame + channel (blocks in turn, each
// its channels' groups in turn); a value group is sixteen channels of four frames, code
// 4·channel + frame (quads of frames in turn, each its channels' groups in turn). Both
// keep each 32-bit word of a group to four products that one dot-product instruction sums.
inline constexpr std::size_t keyFrameBlock = 16;

enum class CrossCodes { eightBit, sixBit };

inline constexpr std::size_t sixBitGroup = 64, sixBitGroupBytes = 48;

// Frames rounded up to whole key blocks.
constexpr std::size_t paddedKeyFrames(std::size_t frames) {
    return (frames + keyFrameBlock - 1) / keyFrameBlock * keyFrameBlock;
}

// Codes of one head's values: its frames' rows, rounded up to whole quads of frames.
constexpr std::size_t valueCodesPerHead(std::size_t frames, std::size_t width) { return (frames + 3) / 4 * 4 * width; }

// Whether heads of `width` channels can be held in six-bit codes: whole value groups.
constexpr bool sixBitCodesFit(std::size_t width) { return width > 0 && width % 16 == 0; }

// Bytes that `count` codes take; for six-bit codes `count` is a whole number of groups
// (or an offset of one, which the layouts above guarantee).
constexpr std::size_t crossCodeBytes(CrossCodes codes, std::size_t count) {
    return codes == CrossCodes::eightBit ? count : count / sixBitGroup * sixBitGroupBytes;
}

// The code of frame t, channel ch of one head's keys or values starting at `bytes`.
int keyCode(CrossCodes codes, const std::uint8_t* bytes, std::size_t width, std::size_t t, std::size_t ch);
int valueCode(CrossCodes codes, const std::uint8_t* bytes, std::size_t width, std::size_t t, std::size_t ch);

// Codes and scales of `frames` rows of `width` values (row t at rows + t·stride), each row
// coded with its own scale (its largest magnitude over the largest code; 0 for a row of
// zeros). Keys go out in the blocked layout (paddedKeyFrames(frames) scales and blocks),
// values row after row (valueCodesPerHead codes, `frames` scales).
void quantizeKeys(CrossCodes codes, const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                  std::uint8_t* out, float* scales);
void quantizeValues(CrossCodes codes, const float* rows, std::size_t frames, std::size_t width, std::size_t stride,
                    std::uint8_t* out, float* scales);

// scores[t] = factor · scales[t] · Σ_c q[c] · key[t][c] for t in [first, last), where
// `first` is a multiple of keyFrameBlock; `codes` and `scales` are one head's keys.
void keyScores(CrossCodes codes, const std::uint8_t* bytes, const float* scales, std::size_t width, const float* q,
               float factor, float* scores, std::size_t first, std::size_t last);

// out[c] = Σ_t weights[t] · scales[t] · value[t][c] over `frames` frames starting at
// `bytes` / `scales` (for six-bit codes, a frame a key block starts on), for c in [0, width).
void weightedValues(CrossCodes codes, const std::uint8_t* bytes, const float* scales, std::size_t width,
                    const float* weights, std::size_t frames, float* out);

}  // namespace platform::runtime::kernels
