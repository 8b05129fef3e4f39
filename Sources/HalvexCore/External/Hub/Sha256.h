#pragma once

#include "HalvexCore/External/Hub/MessageDigest.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace halvex {

// Incremental SHA-256.
class Sha256 : public MessageDigest {
public:
    Sha256() : MessageDigest(Algorithm::sha256) {}

    static std::string hexDigest(std::string_view data);

    // Digest of everything readable from an open descriptor, read in blocks of 1 MiB.
    // A failing read throws std::filesystem::filesystem_error naming `path`.
    static std::string hexDigestOfDescriptor(int fd, const std::filesystem::path& path);

    // Opens `path` and hashes it; failures to open or read throw std::filesystem::filesystem_error.
    static std::string hexDigestOfFile(const std::filesystem::path& path);
};

}  // namespace halvex
