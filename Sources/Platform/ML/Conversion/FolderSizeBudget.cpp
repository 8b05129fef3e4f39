#include "Platform/ML/Conversion/FolderSizeBudget.h"

#include "Platform/ML/MLError.h"
#include "Platform/Text/MessageText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace platform::conversion {

std::optional<std::uint64_t> folderSizeBudget(std::string_view name) {
    if (name.size() < 2) return std::nullopt;
    const std::string_view unit = name.substr(name.size() - 2);
    if (std::tolower(static_cast<unsigned char>(unit[0])) != 'm' ||
        std::tolower(static_cast<unsigned char>(unit[1])) != 'b')
        return std::nullopt;
    const auto underscore = name.rfind('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const std::string_view amount = name.substr(underscore + 1, name.size() - 2 - underscore - 1);
    // Only an ending that reads as an amount of megabytes is one: "_v2mb" or "_dumb" are names.
    const auto amountLike = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == ',';
    };
    if (amount.empty() || !std::all_of(amount.begin(), amount.end(), amountLike) ||
        !std::any_of(amount.begin(), amount.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t megabytes = 0;
    const auto [end, error] = std::from_chars(amount.data(), amount.data() + amount.size(), megabytes);
    const bool whole = error == std::errc() && end == amount.data() + amount.size() && amount.front() != '+';
    if (unit != "MB" || !whole || megabytes < 1 || megabytes > largestFolderBudgetMegabytes)
        throw MLError(MLError::Code::invalidArgument,
                      "The folder name ends in \"" + messagetext::shortened(std::string(name.substr(underscore))) +
                          "\", which asks for a compressed model but is not a size of whole megabytes from 1 to " +
                          std::to_string(largestFolderBudgetMegabytes) + " written as \"_<N>MB\"");
    return megabytes * 1000000u;
}

}  // namespace platform::conversion
