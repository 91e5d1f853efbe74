/*
 * Turns text into printable ASCII, so that one value cannot break or forge lines in a log.
 */
#include "logEscape.h"

namespace logEscape {

std::string escaped(std::string_view text) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (const char character : text) {
        // Unsigned, because a negative char would give a negative index into the digits.
        const auto byte = static_cast<unsigned char>(character);
        switch (character) {
            case '\n':
                result += "\\n";
                continue;
            case '\r':
                result += "\\r";
                continue;
            case '\t':
                result += "\\t";
                continue;
            // Doubled, so that a typed backslash and n stay distinct from a real newline.
            case '\\':
                result += "\\\\";
                continue;
            default:
                break;
        }
        // Escape (0x1b) becomes \x1b; UTF-8 is escaped byte by byte.
        if (byte < 0x20 || byte > 0x7e) {
            result += "\\x";
            result += HEX_DIGITS[byte >> 4];
            result += HEX_DIGITS[byte & 0x0f];
        } else {
            result += character;
        }
    }
    return result;
}

}  // namespace logEscape
