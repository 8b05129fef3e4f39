#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvex {

// What the hub's entity tag of a file says about its bytes. A file kept in large-file storage
// is tagged with the SHA-256 of its content (64 hexadecimal digits); a file kept in git is
// tagged with its git blob id (40 hexadecimal digits): the SHA-1 of "blob ", the content's
// size in decimal, a NUL byte, then the content. Any other tag says nothing that can be checked.
class ContentDigest {
public:
    enum class Kind { sha256, gitBlobId };

    // The digest a normalized entity tag names, when it has one of the two forms. Hexadecimal
    // digits are taken in either case; hex() holds them in lower case, as computed digests are.
    static std::optional<ContentDigest> fromEntityTag(const std::string& tag);

    Kind kind() const noexcept { return kind_; }
    const std::string& hex() const noexcept { return hex_; }

    // The digest of this kind of everything readable from `fd`, from its current offset on; the
    // size a git blob id covers is the descriptor's size less that offset. Read failures throw
    // std::filesystem::filesystem_error naming `path`.
    std::string ofDescriptor(int fd, const std::filesystem::path& path) const;
    // Whether the bytes readable from `fd` (from its current offset) have this digest.
    bool matchesDescriptor(int fd, const std::filesystem::path& path) const { return ofDescriptor(fd, path) == hex_; }
    // Whether the regular file at `path` has this digest; failures to open or read throw
    // std::filesystem::filesystem_error.
    bool matchesFile(const std::filesystem::path& path) const;

private:
    ContentDigest(Kind kind, std::string hex) : kind_(kind), hex_(std::move(hex)) {}

    Kind kind_;
    std::string hex_;
};

}  // namespace halvex
