#include "HalvexCore/External/Hub/MessageDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace halvex {

struct MessageDigest::Context {
    EVP_MD_CTX* context = nullptr;
    ~Context() { EVP_MD_CTX_free(context); }
};

MessageDigest::MessageDigest(Algorithm algorithm) : context_(std::make_unique<Context>()) {
    const EVP_MD* type = algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
    context_->context = EVP_MD_CTX_new();
    if (context_->context == nullptr || EVP_DigestInit_ex(context_->context, type, nullptr) != 1) {
        throw std::runtime_error("The message digest is not available");
    }
}

MessageDigest::~MessageDigest() = default;

void MessageDigest::update(const void* data, std::size_t size) {
    if (size > 0 && EVP_DigestUpdate(context_->context, data, size) != 1) {
        throw std::runtime_error("The message digest update failed");
    }
}

std::int64_t MessageDigest::updateFromDescriptor(int fd, const std::filesystem::path& path) {
    std::vector<char> block(blockSize);
    std::int64_t total = 0;
    while (true) {
        ssize_t count = ::read(fd, block.data(), block.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::filesystem::filesystem_error("Failed to read file", path,
                                                    std::error_code(errno, std::generic_category()));
        }
        if (count == 0) {
            return total;
        }
        update(block.data(), static_cast<std::size_t>(count));
        total += count;
    }
}

platform::FileHandle MessageDigest::openForReading(const std::filesystem::path& path) {
    platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        throw std::filesystem::filesystem_error("Failed to open file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    return file;
}

std::string MessageDigest::finalizeHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->context, digest, &length) != 1) {
        throw std::runtime_error("The message digest could not be finished");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0F]);
    }
    return text;
}

}  // namespace halvex
