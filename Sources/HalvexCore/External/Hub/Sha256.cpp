#include "HalvexCore/External/Hub/Sha256.h"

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
    const platform::FileHandle file = openForReading(path);
    return hexDigestOfDescriptor(file.get(), path);
}

}  // namespace halvex
