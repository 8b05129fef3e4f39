#include "HalvexCore/External/Hub/ContentDigest.h"

#include "HalvexCore/External/Hub/MessageDigest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace halvex {

namespace {

// `text` in lower case, when it is `length` hexadecimal digits of either case.
std::optional<std::string> lowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return std::nullopt;
    std::string lower;
    lower.reserve(length);
    for (const char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            lower.push_back(c);
        } else if (c >= 'A' && c <= 'F') {
            lower.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            return std::nullopt;
        }
    }
    return lower;
}

std::string blobHeader(std::int64_t size) {
    std::string header = "blob " + std::to_string(size);
    header.push_back('\0');
    return header;
}

}  // namespace

std::optional<ContentDigest> ContentDigest::fromEntityTag(const std::string& tag) {
    if (auto hex = lowerHex(tag, 64)) {
        return ContentDigest(Kind::sha256, std::move(*hex));
    }
    if (auto hex = lowerHex(tag, 40)) {
        return ContentDigest(Kind::gitBlobId, std::move(*hex));
    }
    return std::nullopt;
}

std::string ContentDigest::ofDescriptor(int fd, const std::filesystem::path& path) const {
    MessageDigest digest(kind_ == Kind::sha256 ? MessageDigest::Algorithm::sha256 : MessageDigest::Algorithm::sha1);
    if (kind_ == Kind::gitBlobId) {
        struct stat status {};
        const off_t offset = ::lseek(fd, 0, SEEK_CUR);
        if (::fstat(fd, &status) != 0 || offset < 0) {
            throw std::filesystem::filesystem_error("Failed to examine file", path,
                                                    std::error_code(errno, std::generic_category()));
        }
        digest.update(blobHeader(std::max<std::int64_t>(0, status.st_size - offset)));
    }
    digest.updateFromDescriptor(fd, path);
    // A file that changed while it was read gives a digest that matches nothing.
    return digest.finalizeHex();
}

bool ContentDigest::matchesFile(const std::filesystem::path& path) const {
    const platform::FileHandle file = MessageDigest::openForReading(path);
    return matchesDescriptor(file.get(), path);
}

}  // namespace halvex
