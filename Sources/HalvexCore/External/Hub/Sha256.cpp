#include "HalvexCore/External/Hub/Sha256.h"

#include "Platform/IO/FileHandle.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace halvex {

std::string Sha256::hexDigest(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.finalizeHex();
}

std::string Sha256::hexDigestOfDescriptor(int fd, const std::filesystem::path& path) {
    Sha256 hash;
    hash.updateFromDescriptor(fd, path);
    return hash.finalizeHex();
}

std::string Sha256::hexDigestOfFile(const std::filesystem::path& path) {
    const platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        throw std::filesystem::filesystem_error("Failed to open file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    return hexDigestOfDescriptor(file.get(), path);
}

}  // namespace halvex
