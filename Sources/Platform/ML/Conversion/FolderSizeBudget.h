#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::conversion {

// The largest size a model folder's name may ask for, in megabytes (a tebibyte's worth).
inline constexpr std::uint64_t largestFolderBudgetMegabytes = std::uint64_t(1) << 40;

// The size budget that a model folder's name asks for: N × 10^6 bytes for a name ending in
// "_<N>MB", N a whole number of megabytes from 1 to largestFolderBudgetMegabytes written in
// decimal digits alone; nothing for a name without such an ending. A name whose ending only
// looks like one ("_0MB", "_-5MB", "_216mb", "_2.5MB", "_99999999999999MB") is an error
// (MLError invalidArgument naming the ending), never a folder of another kind. This is the one
// reading of that ending.
std::optional<std::uint64_t> folderSizeBudget(std::string_view folderName);

}  // namespace platform::conversion
