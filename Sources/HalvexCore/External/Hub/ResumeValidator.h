#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex {

class HttpHeaders;

// What a resumed request names in If-Range: a strong validator that the server sending a
// partial file's bytes gave for the file, so that the server sends the rest only while the file
// is still the one those bytes came from. That is the answer's entity tag when it is strong, or,
// when it has no entity tag at all, its Last-Modified date when that date is strong (the answer's
// Date lies at least a second after it). A weak entity tag is never a validator. The validator
// is kept with the partial file (an extended attribute), so that a later run resumes by it too.
class ResumeValidator {
public:
    // The validator the head of an answer gives, exactly as If-Range is to carry it.
    static std::optional<std::string> fromResponse(const HttpHeaders& headers);

    // The validator kept with the open partial file `fd`, when there is a well-formed one.
    static std::optional<std::string> load(int fd);
    // Keeps `validator` with the open partial file `fd`, or drops the one kept when it is
    // absent. One that cannot be kept (a file system without extended attributes, no room for
    // it) is not, and the one kept before is dropped: a later run then resumes as without a
    // validator. A kept validator that cannot be dropped throws std::filesystem::filesystem_error
    // naming `path`.
    static void store(int fd, const std::optional<std::string>& validator, const std::filesystem::path& path);

    // Whether `value` is a strong entity tag: a quoted string of visible characters.
    static bool isStrongEntityTag(std::string_view value);
    // The seconds since 1970 an HTTP date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT")
    // names; nothing for any other text.
    static std::optional<std::int64_t> parseHttpDate(std::string_view value);

    // The extended attribute that holds the validator.
    static constexpr const char* attributeName = "user.norvel.if-range";
};

}  // namespace halvex
