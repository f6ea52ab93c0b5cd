/*
 * Turns the byte forms found in requests into plain strings and makes random ids. The helpers in
 * the unnamed namespace map one character to its value and give -1 outside their alphabet, which
 * percentDecode() and base64Decode() test before they use the value. Nothing is kept between calls
 * except the generator of randomId().
 */
#include "Text.h"

#include <random>

namespace srvd {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound leaves room for both digits: "%41" has its '%' at 0 and 2 < 3 holds, giving 4
        // * 16 + 1 = 65, 'A'. In "a%4" the test fails and the '%' is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string decodePartName(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            // Lowering the digits first lets one comparison cover "0D" and "0d". A match also
            // proves both are hex digits, so hexValue() cannot give -1 below. "%41" stays three
            // characters here.
            const std::string code = toLowerAscii(text.substr(i + 1, 2));
            if (code == "22" || code == "0d" || code == "0a") {
                out.push_back(static_cast<char>(hexValue(code[0]) * 16 + hexValue(code[1])));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // Four characters carry three bytes; a remainder of one holds 6 bits, less than a byte, so no
    // encoding ends that way.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = base64Value(c);
        if (value < 0)
            return std::nullopt;
        // At most 6 unread bits wait here between characters; older ones shift out at the top.
        // "TWE=" loses its '=', then 19, 22 and 4 fill 18 bits: bytes 77 and 97, "Ma", and the
        // last 2 bits are dropped.
        buffer = (buffer << 6) | static_cast<unsigned int>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

std::vector<std::string> splitWhitespace(std::string_view text)
{
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !isSpace(text[i]))
            ++i;
        // Whitespace at the end leaves start at the end of the text, which must not add an empty
        // piece.
        if (i > start)
            pieces.emplace_back(text.substr(start, i - start));
    }
    return pieces;
}

std::string toLowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string randomId()
{
    static thread_local std::mt19937_64 generator(std::random_device{}());
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i)
        id.push_back(digits[generator() % 16]);
    return id;
}

} // namespace srvd
