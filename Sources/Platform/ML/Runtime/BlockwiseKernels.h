#pragma once

#include "Platform/ML/Runtime/BlockwiseFormat.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::runtime {

// Rows a group of rows holds (see BlockwiseMatrix).
inline constexpr std::size_t kBlockwiseRowGroup = 16;

// A compressed matrix in memory: the packed codes row after row (layout.rowBytes() each),
// then its scales row after row (layout.blocksPerRow() each). The products may read up to
// kBlockwiseReadPadding bytes past the last row's codes (never using them), so whoever
// holds the codes keeps that much readable memory after them.
//
// Its first `groupedRows` rows (a multiple of kBlockwiseRowGroup) may instead lie in groups
// of sixteen rows, each taking the place of its rows' codes and of their scales, so that a
// product reads sixteen rows side by side and scales their sums once per block: group g
// holds rows 16g…16g + 15; its codes are, block after block and in each block the quads of
// columns in turn, the 64 codes of a quad's four columns in the sixteen rows (row j's in
// places 4j…4j + 3), packed as a row's codes are; its scales are, block after block, the
// sixteen rows' scales of that block. The rows after the groups lie as above.
struct BlockwiseMatrix {
    const std::uint8_t* codes = nullptr;
    const Float16* scales = nullptr;
    BlockwiseLayout layout;
    std::size_t groupedRows = 0;

    // Where a row's codes and scales start; for a row among the groups, where the group
    // starts when it is the group's first row.
    const std::uint8_t* rowCodes(std::size_t row) const { return codes + row * layout.rowBytes(); }
    const Float16* rowScales(std::size_t row) const {
        return scales + row * static_cast<std::size_t>(layout.blocksPerRow());
    }
};

inline constexpr std::size_t kBlockwiseReadPadding = 64;

// A weight matrix [rows, cols] held in half precision (`half`, rows after rows) or
// compressed (`blockwise`).
struct WeightMatrix {
    const Float16* half = nullptr;
    BlockwiseMatrix blockwise;
    std::size_t rows = 0;
    std::size_t cols = 0;

    bool compressed() const { return half == nullptr; }
    // Bytes a product streams: codes and scales, or the half-precision values.
    std::size_t bytes() const;
};

namespace kernels {

// y[r] = Σ_c w[r][c] · x[c] (+ bias[r]) for r in [rowBegin, rowEnd), w dequantized in
// registers (scale × code); with `accumulate` the result is added to y[r]. Uses the
// instruction set chosen for the half-precision products (see Kernels.h).
void gemvBlockwise(const BlockwiseMatrix& w, const float* x, const float* bias, float* y, std::size_t rowBegin,
                   std::size_t rowEnd, bool accumulate = false);

// Whether a matrix of this layout can lie in groups of rows: 8, 6 or 5 bits, blocks of 32 or
// 64, columns a multiple of 64 (what the byte products take).
bool rowGroupsFit(const BlockwiseLayout& layout);
// Whether the products here read grouped rows faster than rows one after another: on
// processors with byte dot products and byte permutes, for layouts that fit.
bool rowGroupsPay(const BlockwiseLayout& layout);
// Copies a matrix that lies row after row into `codes` (layout.packedBytes()) and `scales`
// (layout.scaleCount()), its whole groups of rows grouped, and returns the copy; a layout
// that does not fit is copied as it is. `scales` may be the matrix's own scales, which are
// then regrouped where they are. Padding after the codes is the caller's.
BlockwiseMatrix groupRows(const BlockwiseMatrix& rows, std::uint8_t* codes, Float16* scales);

// Rows [rowBegin, rowEnd) of the matrix dequantized into `out`, row after row.
void dequantizeBlockwiseRows(const BlockwiseMatrix& w, std::size_t rowBegin, std::size_t rowEnd, float* out);

// The signed codes of one row (layout.cols of them) as 16-bit integers.
void unpackRow16(const BlockwiseLayout& layout, const std::uint8_t* rowCodes, std::int16_t* out);

// The products and row conversions of a matrix in whichever form it is held.
void gemv(const WeightMatrix& w, const float* x, const float* bias, float* y, std::size_t rowBegin, std::size_t rowEnd,
          bool accumulate = false);

// A vector that several products read (a decoder thread's input to a stage, whose parts are
// products over a few rows each), converted at most once: on processors with byte dot
// products, the first compressed product that reads it puts it in the integer form those
// products take, and the others reuse that form (half-precision products never need it).
// Holds `x` by address: it must stay unchanged while products read it. One thread's.
class ProductInput {
public:
    void set(const float* x, std::size_t columns);
    const float* values() const { return x_; }

private:
    friend void gemv(const WeightMatrix& w, ProductInput& x, const float* bias, float* y, std::size_t rowBegin,
                     std::size_t rowEnd, bool accumulate);
    void code();
    const float* x_ = nullptr;
    std::size_t columns_ = 0;
    bool coded_ = false;
    float step_ = 0.0f;
    std::vector<std::int8_t> high_, low_;
    std::vector<std::int32_t> sums32_;
};

// The product with a prepared vector: the same results as with its values.
void gemv(const WeightMatrix& w, ProductInput& x, const float* bias, float* y, std::size_t rowBegin,
          std::size_t rowEnd, bool accumulate = false);
void matrixRows(const WeightMatrix& w, std::size_t rowBegin, std::size_t rowEnd, float* out);
// Requests up to `bytes` of rows [rowBegin, rowEnd) into the core's second-level cache.
void prefetchRows(const WeightMatrix& w, std::size_t rowBegin, std::size_t rowEnd, std::size_t bytes);

}  // namespace kernels
}  // namespace platform::runtime
