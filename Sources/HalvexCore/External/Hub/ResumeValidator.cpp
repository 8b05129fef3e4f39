#include "HalvexCore/External/Hub/ResumeValidator.h"

#include "HalvexCore/External/Hub/HttpClient.h"
#include "HalvexCore/FileContents.h"

#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace halvex {

namespace {

// Longer values are no validator a server would send, and are not kept.
constexpr std::size_t maximumLength = 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` digits at `text[at]`, or -1 when they are not all digits.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t index = at; index < at + count; ++index) {
        if (!isDigit(text[index])) return -1;
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

}  // namespace

bool ResumeValidator::isStrongEntityTag(std::string_view value) {
    if (value.size() < 2 || value.size() > maximumLength || value.front() != '"' || value.back() != '"') return false;
    for (const char c : value.substr(1, value.size() - 2)) {
        const auto byte = static_cast<unsigned char>(c);
        // etagc: any visible character but the quote, or a byte of another script.
        if (byte == '"' || byte < 0x21 || byte == 0x7F) return false;
    }
    return true;
}

std::optional<std::int64_t> ResumeValidator::parseHttpDate(std::string_view value) {
    static constexpr std::array<std::string_view, 7> weekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, every one in its place.
    if (value.size() != 29 || value.substr(3, 2) != ", " || value[7] != ' ' || value[11] != ' ' ||
        value[16] != ' ' || value[19] != ':' || value[22] != ':' || value.substr(25) != " GMT") {
        return std::nullopt;
    }
    const bool weekdayKnown = std::find(weekdays.begin(), weekdays.end(), value.substr(0, 3)) != weekdays.end();
    const int month = static_cast<int>(std::find(months.begin(), months.end(), value.substr(8, 3)) - months.begin()) + 1;
    const int day = digitsAt(value, 5, 2);
    const int year = digitsAt(value, 12, 4);
    const int hour = digitsAt(value, 17, 2);
    const int minute = digitsAt(value, 20, 2);
    const int second = digitsAt(value, 23, 2);
    if (!weekdayKnown || month > 12 || day < 1 || day > 31 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    return ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
}

std::optional<std::string> ResumeValidator::fromResponse(const HttpHeaders& headers) {
    if (const auto tag = headers.value("ETag")) {
        // A weak tag cannot name the bytes, and with a tag of any kind a date may not be used.
        if (isStrongEntityTag(*tag)) return *tag;
        return std::nullopt;
    }
    const auto lastModified = headers.value("Last-Modified");
    const auto date = headers.value("Date");
    if (!lastModified || !date) return std::nullopt;
    const auto modified = parseHttpDate(*lastModified);
    const auto sent = parseHttpDate(*date);
    // A file changed within the second its date names could have changed again unnoticed.
    if (!modified || !sent || *sent - *modified < 1) return std::nullopt;
    return *lastModified;
}

std::optional<std::string> ResumeValidator::load(int fd) {
    std::string value(maximumLength, '\0');
    const ssize_t length = ::fgetxattr(fd, attributeName, value.data(), value.size());
    if (length <= 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(length));
    if (!isStrongEntityTag(value) && !parseHttpDate(value)) return std::nullopt;
    return value;
}

void ResumeValidator::store(int fd, const std::optional<std::string>& validator, const std::filesystem::path& path) {
    if (validator && ::fsetxattr(fd, attributeName, validator->data(), validator->size(), 0) == 0) return;
    // A validator that cannot be kept (no room for it, say) is not kept, and the one kept
    // before goes: left behind while the bytes change, it would name the wrong file.
    if (::fremovexattr(fd, attributeName) == 0 || errno == ENODATA || errno == ENOTSUP) return;
    throwFileError("Failed to clear the partial file's validator", path);
}

}  // namespace halvex
