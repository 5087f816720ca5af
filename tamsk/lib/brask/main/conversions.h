#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Brask {

// Number parsing: the whole string must be the number. Failures throw NumberFormatException
// ("Error formatting number") or NumberRangeException ("Number range exception").
int32_t StringToInt32(const std::string &text);
uint32_t StringToUint32(const std::string &text);
int8_t StringToInt8(const std::string &text);
int16_t StringToInt16(const std::string &text);
int64_t StringToInt64(const std::string &text);
float StringToFloat(const std::string &text);
double StringToDouble(const std::string &text);

std::string HexEncode(const uint8_t *data, size_t length);
std::string HexEncode(const std::vector<uint8_t> &data);
// White space is skipped anywhere, even between the two digits of a byte.
void HexDecode(const std::string &text, std::vector<uint8_t> &out);

std::string Base64Encode(const uint8_t *data, size_t length);
std::string Base64Encode(const std::vector<uint8_t> &data);
std::string Base64Decode(const std::string &text);
void Base64Decode(const std::string &text, std::vector<uint8_t> &out);

// A new random UUID in the lower-case 8-4-4-4-12 form.
std::string GenerateUuid();

// ASCII only: 'A'..'Z' fold to 'a'..'z', every other byte stays.
std::string ToLower(const std::string &text);
int CaseInsensitiveCompare(const std::string &a, const std::string &b);
int CaseInsensitiveCompare(const char *a, const std::string &b);
bool StartsWith(const std::string &text, const std::string &prefix);
bool StartsWith(const std::string &text, const char *prefix);
bool StartsWithIgnoreCase(const std::string &text, const char *prefix);
bool EndsWith(const std::string &text, const std::string &suffix);
bool EndsWith(const std::string &text, const char *suffix);
bool EndsWith(const char *text, const char *suffix);
std::string Trim(const std::string &text);

std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2);
std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2, const char *p3, size_t n3);
std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2, const char *p3, size_t n3, const char *p4,
                   size_t n4);
std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2, const char *p3, size_t n3, const char *p4,
                   size_t n4, const char *p5, size_t n5);
std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2, const char *p3, size_t n3, const char *p4,
                   size_t n4, const char *p5, size_t n5, const char *p6, size_t n6);

// The non-empty pieces between delimiters; out is emptied first. Returns the number of pieces.
size_t Tokenize(const std::string &text, std::vector<std::string> &out, const char *delimiters = " \r\n\t\f");

// A wildcard pattern ("*.log", "{a,b}") as an anchored regular expression.
std::string GlobToRegex(const std::string &pattern);

void SplitCommandLine(const std::string &commandLine, std::vector<std::string> &out);

}  // namespace Brask
