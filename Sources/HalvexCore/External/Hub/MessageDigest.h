#pragma once

#include "Platform/IO/FileHandle.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace halvex {

// Incremental message digest over OpenSSL's EVP interface.
class MessageDigest {
public:
    enum class Algorithm { sha1, sha256 };

    explicit MessageDigest(Algorithm algorithm);
    ~MessageDigest();
    MessageDigest(const MessageDigest&) = delete;
    MessageDigest& operator=(const MessageDigest&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // Feeds everything readable from an open descriptor, read in blocks of blockSize, and
    // returns the number of bytes read. A failing read throws std::filesystem::filesystem_error
    // naming `path`.
    std::int64_t updateFromDescriptor(int fd, const std::filesystem::path& path);
    // The digest as lower-case hexadecimal digits. The object cannot be used afterwards.
    std::string finalizeHex();

    static constexpr std::size_t blockSize = 1 << 20;

    // Opens `path` for reading; a failure throws std::filesystem::filesystem_error.
    static platform::FileHandle openForReading(const std::filesystem::path& path);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace halvex
