#include "util/httpDate.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/uniString.h"

namespace {

const char *const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// strtol in base 10, held to the int range whatever the width of long; nullptr when no digit was read.
const char *readNumber(const char *input, int &value) {
    char *end = nullptr;
    long number = std::strtol(input, &end, 10);
    if (end == input) {
        return nullptr;
    }
    value = static_cast<int>(number < INT_MIN ? INT_MIN : (number > INT_MAX ? INT_MAX : number));
    return end;
}

// The first three-letter name the input starts with (exact case); its index goes into value.
template <size_t N> const char *readName(const char *input, const char *const (&names)[N], int &value) {
    for (size_t i = 0; i < N; ++i) {
        if (std::strncmp(input, names[i], 3) == 0) {
            value = static_cast<int>(i);
            return input + 3;
        }
    }
    return nullptr;
}

// One directive; nullptr when the input does not match it.
const char *readDirective(char directive, const char *input, struct tm *fields) {
    switch (directive) {
    case 'H':
        return readNumber(input, fields->tm_hour);
    case 'M':
        return readNumber(input, fields->tm_min);
    case 'S':
        return readNumber(input, fields->tm_sec);
    case 'd':
        return readNumber(input, fields->tm_mday);
    case 'Y': {
        int year = 0;
        const char *rest = readNumber(input, year);
        if (rest) {
            fields->tm_year = year - 1900;
        }
        return rest;
    }
    case 'a':
        return readName(input, dayNames, fields->tm_wday);
    case 'b':
        return readName(input, monthNames, fields->tm_mon);
    case '%':
        return *input == '%' ? input + 1 : nullptr;
    default:
        // Not needed by the server: treated as a literal character.
        return *input == directive ? input + 1 : nullptr;
    }
}

bool isModifier(char c) { return c == 'E' || c == 'O'; }

} // namespace

const char *strptimeEnglish(const char *input, const char *format, struct tm *fields) {
    while (*format != '\0') {
        const unsigned char f = static_cast<unsigned char>(*format);
        if (std::isspace(f)) {
            while (std::isspace(static_cast<unsigned char>(*input))) {
                ++input;
            }
            ++format;
            continue;
        }
        if (f != '%') {
            if (*input != *format) {
                return nullptr;
            }
            ++input;
            ++format;
            continue;
        }
        ++format; // past "%"
        if (isModifier(*format)) {
            ++format;
        }
        // A lone "%" (or modifier) at the end of the format stands for a literal "%".
        const char directive = *format == '\0' ? '%' : *format;
        input = readDirective(directive, input, fields);
        if (input == nullptr) {
            return nullptr;
        }
        if (*format != '\0') {
            ++format;
        }
    }
    return input;
}

time_t parseHTTPDate(const std::string &text) {
    const std::string ansi = uniString::utf8::toANSI(text, 0);
    struct tm fields;
    std::memset(&fields, 0, sizeof(fields));
    if (strptimeEnglish(ansi.c_str(), "%a, %d %b %Y %H:%M:%S", &fields) == nullptr) {
        return 0;
    }
    return timegm(&fields);
}

std::string makeHTTPDate(time_t t) {
    if (t == 0) {
        t = ::time(nullptr);
    }
    struct tm fields;
    if (gmtime_r(&t, &fields) == nullptr) {
        return std::string();
    }
    char buffer[1024];
    size_t length = std::strftime(buffer, sizeof(buffer), "%a, %d %b %Y %H:%M:%S GMT", &fields);
    return std::string(buffer, length);
}
