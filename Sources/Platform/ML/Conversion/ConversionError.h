#pragma once

#include "Platform/ML/MLError.h"

#include <string>
#include <utility>

namespace platform::conversion {

// A checkpoint that cannot be converted: a file it needs is missing, or what it holds is
// malformed or does not fit what the runtime runs. `reason()` says what is wrong ("the checkpoint
// has no config.json"); `what()` is "Cannot convert: " followed by it.
class ConversionError : public MLError {
public:
    ConversionError(Code code, std::string reason) : MLError(code, prefix + reason), reason_(std::move(reason)) {}

    const std::string& reason() const noexcept { return reason_; }

    static constexpr const char* prefix = "Cannot convert: ";

private:
    std::string reason_;
};

}  // namespace platform::conversion
