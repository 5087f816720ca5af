/*
 * Turns text into numbers, bytes and tokens and back, and holds the string helpers that go with
 * this. The 8-bit and 16-bit parsers go through the 32-bit one, which shares its check of the
 * trailing text with the unsigned parser; the 64-bit parser is separate and stricter about white
 * space. Bad input to the parsers and decoders is reported by exception, while a failed UUID
 * generation ends in a panic. The functions keep no state between calls.
 */
#include "tamsk/lib/brask/main/conversions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/lexical_cast.hpp>

#include "lib/misc/base64.h"
#include "lib/misc/escape.h"
#include "lib/uuid/uuid.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/posix/commandLinePosix.h"

namespace Brask {

namespace {

// From where the conversion stopped: white space may follow; a range error wins over junk.
void CheckTail(const char *end, bool rangeError) {
   // The white space is skipped before either check, so "42 \t\r\n" passes while "1 2" stops at
   // the 2 and is a format error.
   while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') {
      ++end;
   }
   if (rangeError) {
      throw NumberRangeException();
   }
   if (*end != '\0') {
      throw NumberFormatException();
   }
}

// Written out instead of calling tolower so that the result does not depend on the locale; bytes
// outside A to Z, including those above 127, pass unchanged.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text goes in as an argument and not as the format, so a percent sign in it is printed as it
// stands. The noreturn mark lets callers use their pointer afterwards without another branch.
[[noreturn]] void PanicText(const char *text) { Panic("%s\n", text); }

}  // namespace

int32_t StringToInt32(const std::string &text) {
   // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
   // otherwise be taken for this call's result.
   errno = 0;
   char *end = nullptr;
   long v = std::strtol(text.c_str(), &end, 10);
   // The comparisons matter where long has 64 bits: 2147483648 then parses without ERANGE and
   // still does not fit. Where long has 32 bits, ERANGE does the work.
   bool range = errno == ERANGE || v < INT32_MIN || v > INT32_MAX;
   CheckTail(end, range);
   // CheckTail throws on a range error, so the cast can't lose bits.
   return static_cast<int32_t>(v);
}

uint32_t StringToUint32(const std::string &text) {
   const char *p = text.c_str();
   // Steps over the same white space that strtoul skips, to find the sign it will see.
   while (std::isspace(static_cast<unsigned char>(*p))) {
      ++p;
   }
   // strtoul would wrap "-1" to the largest value; a negative number is out of range instead.
   bool negative = *p == '-';
   errno = 0;
   char *end = nullptr;
   unsigned long v = std::strtoul(text.c_str(), &end, 10);
   // The sign test is needed beyond the size test: with a 64-bit unsigned long,
   // "-18446744073709551615" wraps to 1, which would look like a good value. "-0" gives 0 and is
   // let through.
   bool range = errno == ERANGE || v > UINT32_MAX || (negative && v != 0);
   CheckTail(end, range);
   return static_cast<uint32_t>(v);
}

int8_t StringToInt8(const std::string &text) {
   int32_t v = StringToInt32(text);
   // Text that is malformed or too big for 32 bits has already thrown; this check catches values
   // such as 128 that fit 32 bits but not 8.
   if (v < INT8_MIN || v > INT8_MAX) {
      throw NumberRangeException();
   }
   return static_cast<int8_t>(v);
}

int16_t StringToInt16(const std::string &text) {
   int32_t v = StringToInt32(text);
   if (v < INT16_MIN || v > INT16_MAX) {
      throw NumberRangeException();
   }
   return static_cast<int16_t>(v);
}

// Accepts one optional sign and then digits alone. White space is a format error on either side,
// unlike in the 32-bit parsers.
int64_t StringToInt64(const std::string &text) {
   size_t i = 0;
   bool negative = false;
   if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      i = 1;
   }
   // Accumulated unsigned so that the most negative value and overflow stay defined; values
   // beyond 64 bits wrap.
   uint64_t v = 0;
   for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') {
         throw NumberFormatException();
      }
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
   }
   // For "-9223372036854775808" v is 2^63, and 0 - v is again 2^63 in unsigned arithmetic, which
   // the cast turns into INT64_MIN. Negating a signed value here would overflow.
   return static_cast<int64_t>(negative ? 0 - v : v);
}

float StringToFloat(const std::string &text) {
   try {
      // lexical_cast wants the whole string to be the number, so empty text and "1.0x" both end up
      // as NumberFormatException. "inf" and "nan" are accepted.
      return boost::lexical_cast<float>(text);
   } catch (const boost::bad_lexical_cast &) {
      throw NumberFormatException();
   }
}

double StringToDouble(const std::string &text) {
   try {
      return boost::lexical_cast<double>(text);
   } catch (const boost::bad_lexical_cast &) {
      throw NumberFormatException();
   }
}

std::string HexEncode(const uint8_t *data, size_t length) {
   static const char kDigits[] = "0123456789abcdef";
   std::string out;
   out.reserve(length * 2);
   for (size_t i = 0; i < length; ++i) {
      // High half of the byte first, so 0x0a becomes "0a" and the output is exactly two characters
      // per byte.
      out.push_back(kDigits[data[i] >> 4]);
      out.push_back(kDigits[data[i] & 15]);
   }
   return out;
}

std::string HexEncode(const std::vector<uint8_t> &data) { return HexEncode(data.data(), data.size()); }

void HexDecode(const std::string &text, std::vector<uint8_t> &out) {
   out.clear();
   out.reserve(text.size() / 2);
   // Holds the first digit of a pair, or -1 between bytes. Since it survives skipped white space,
   // "0 a" still makes the byte 0x0a.
   int high = -1;
   for (char c : text) {
      if (std::isspace(static_cast<unsigned char>(c))) {
         continue;
      }
      int n = Escape_HexDigitValue(static_cast<unsigned char>(c));
      if (n < 0) {
         throw NumberFormatException("Invalid hex digit");
      }
      if (high < 0) {
         high = n;
      } else {
         out.push_back(static_cast<uint8_t>(high << 4 | n));
         high = -1;
      }
   }
   // A digit without a partner is an error: "abc" yields 0xab and then fails on the c. The bytes
   // decoded before a failure stay in out, whereas Base64Decode empties it.
   if (high >= 0) {
      throw NumberFormatException("Odd number of hex digits");
   }
}

std::string Base64Encode(const uint8_t *data, size_t length) {
   if (length == 0) {
      return std::string();
   }
   // The buffer is sized by the estimate and later cut to the count really written. A failed
   // encoding returns an empty string instead of throwing.
   std::string out(Base64_EncodedLength(data, length), '\0');
   size_t written = 0;
   if (!Base64_Encode(data, length, out.data(), out.size(), &written)) {
      return std::string();
   }
   out.resize(written);
   return out;
}

std::string Base64Encode(const std::vector<uint8_t> &data) { return Base64Encode(data.data(), data.size()); }

void Base64Decode(const std::string &text, std::vector<uint8_t> &out) {
   // Sized for the expected output first, then shrunk to the length the decoder reports.
   out.resize(Base64_DecodedLength(text.c_str(), text.size()));
   size_t length = 0;
   if (!Base64_Decode(text.c_str(), out.data(), out.size(), &length)) {
      // Emptied before the throw so that a caller who catches it finds no half-decoded bytes.
      out.clear();
      throw Base64FormatException();
   }
   out.resize(length);
}

std::string Base64Decode(const std::string &text) {
   std::vector<uint8_t> bytes;
   Base64Decode(text, bytes);
   // Built from the byte range and not from a C string, so zero bytes survive: "AA==" gives a
   // string of length one.
   return std::string(bytes.begin(), bytes.end());
}

std::string GenerateUuid() {
   char *raw = UUID_CreateRandom();
   if (raw == nullptr) {
      PanicText("UUID generation failure");
   }
   // The canonical form has 36 characters, 32 digits and 4 hyphens, so 40 bytes leave room for the
   // terminator.
   char canonical[40];
   const char *text = UUID_ConvertToCanonical(raw, canonical, sizeof canonical);
   // Freed before the result is checked, so there is one release for both outcomes. The text is
   // still read after this, which requires it to lie in canonical and not in raw.
   std::free(raw);
   if (text == nullptr) {
      PanicText("UUID pack text failure");
   }
   return text;
}

std::string ToLower(const std::string &text) {
   std::string out(text);
   for (char &c : out) {
      c = Fold(c);
   }
   return out;
}

int CaseInsensitiveCompare(const std::string &a, const std::string &b) {
   size_t n = std::min(a.size(), b.size());
   for (size_t i = 0; i < n; ++i) {
      // Compared as unsigned so that bytes above 127 sort after ASCII whether or not char is
      // signed.
      int d = static_cast<unsigned char>(Fold(a[i])) - static_cast<unsigned char>(Fold(b[i]));
      if (d != 0) {
         return d;
      }
   }
   // With an equal common part the shorter string sorts first: "ab" against "abc" gives -1.
   return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

int CaseInsensitiveCompare(const char *a, const std::string &b) {
   size_t i = 0;
   for (; i < b.size(); ++i) {
      // Checked before the comparison so that the loop never reads past the end of a when b is
      // longer.
      if (a[i] == '\0') {
         return -1;
      }
      int d = static_cast<unsigned char>(Fold(a[i])) - static_cast<unsigned char>(Fold(b[i]));
      if (d != 0) {
         return d;
      }
   }
   // All of b matched. If a ends here too this is 0; otherwise it is the next character of a,
   // unfolded and positive, so "abc" against "AB" returns 'c'.
   return static_cast<unsigned char>(a[i]);
}

bool StartsWith(const std::string &text, const std::string &prefix) {
   return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWith(const std::string &text, const char *prefix) {
   size_t n = std::strlen(prefix);
   return text.size() >= n && text.compare(0, n, prefix) == 0;
}

bool StartsWithIgnoreCase(const std::string &text, const char *prefix) {
   size_t n = std::strlen(prefix);
   if (text.size() < n) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      if (Fold(text[i]) != Fold(prefix[i])) {
         return false;
      }
   }
   return true;
}

bool EndsWith(const std::string &text, const std::string &suffix) {
   // The size test must come first, because the subtraction would wrap around for a suffix longer
   // than the text.
   return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EndsWith(const std::string &text, const char *suffix) {
   size_t n = std::strlen(suffix);
   return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool EndsWith(const char *text, const char *suffix) {
   size_t t = std::strlen(text);
   size_t n = std::strlen(suffix);
   return t >= n && std::memcmp(text + t - n, suffix, n) == 0;
}

std::string Trim(const std::string &text) {
   size_t begin = 0;
   size_t end = text.size();
   while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
      ++begin;
   }
   // The begin bound stops the scan on text that is all white space, where both ends meet and the
   // result is empty.
   while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
      --end;
   }
   return text.substr(begin, end - begin);
}

namespace {
// A pointer with its length, which need not end in a zero byte and may be a part of a longer
// buffer.
struct Piece {
   const char *p;
   size_t n;
};
std::string Join(std::initializer_list<Piece> pieces) {
   // Adding up the lengths first lets the string reserve its final size once and append without
   // growing.
   size_t total = 0;
   for (const Piece &piece : pieces) {
      total += piece.n;
   }
   std::string out;
   out.reserve(total);
   for (const Piece &piece : pieces) {
      out.append(piece.p, piece.n);
   }
   return out;
}
}  // namespace

std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2) { return Join({{p1, n1}, {p2, n2}}); }
std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2, const char *p3, size_t n3) {
   return Join({{p1, n1}, {p2, n2}, {p3, n3}});
}
std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2, const char *p3, size_t n3, const char *p4,
                   size_t n4) {
   return Join({{p1, n1}, {p2, n2}, {p3, n3}, {p4, n4}});
}
std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2, const char *p3, size_t n3, const char *p4,
                   size_t n4, const char *p5, size_t n5) {
   return Join({{p1, n1}, {p2, n2}, {p3, n3}, {p4, n4}, {p5, n5}});
}
std::string Concat(const char *p1, size_t n1, const char *p2, size_t n2, const char *p3, size_t n3, const char *p4,
                   size_t n4, const char *p5, size_t n5, const char *p6, size_t n6) {
   return Join({{p1, n1}, {p2, n2}, {p3, n3}, {p4, n4}, {p5, n5}, {p6, n6}});
}

size_t Tokenize(const std::string &text, std::vector<std::string> &out, const char *delimiters) {
   out.clear();
   // Jumping to the first character that is no delimiter skips leading ones, and the same search
   // after a piece skips whole runs. For "x,,y" with "," the pieces start at 0 and 3, and no empty
   // piece is made.
   size_t start = text.find_first_not_of(delimiters);
   while (start != std::string::npos) {
      size_t end = text.find_first_of(delimiters, start);
      out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) {
         break;
      }
      start = text.find_first_not_of(delimiters, end);
   }
   return out.size();
}

std::string GlobToRegex(const std::string &pattern) {
   // Together with the '$' at the end this makes the expression cover the whole name.
   std::string out("^");
   bool escaped = false;
   // Counts the open brace groups. Inside one, a comma becomes '|'; outside, commas and closing
   // braces are plain text. So "{a,b}" becomes "(a|b)" while "a,b}" stays as it is.
   int depth = 0;
   for (char c : pattern) {
      // The backslash is only remembered here and decides how the next character is written. At
      // the end of a pattern there is no next one, so "trail\" gives "^trail$".
      if (c == '\\' && !escaped) {
         escaped = true;
         continue;
      }
      switch (c) {
      case '*':
         out += escaped ? "\\*" : ".*";
         break;
      case '?':
         out += escaped ? "\\?" : ".";
         break;
      case '[':
         out += escaped ? "\\[" : "[";
         break;
      case ']':
         out += escaped ? "\\]" : "]";
         break;
      case '{':
         if (escaped) {
            out += "\\{";
         } else {
            out += '(';
            ++depth;
         }
         break;
      case '}':
         if (!escaped && depth > 0) {
            out += ')';
            --depth;
         } else {
            out += '}';
         }
         break;
      case ',':
         out += !escaped && depth > 0 ? '|' : ',';
         break;
      case '\\':
         // Reached for the second of two backslashes, the first having been taken by the check
         // above the switch.
         out += "\\\\";
         break;
      case '$':
      case '%':
      case '(':
      case ')':
      case '+':
      case '.':
      case '@':
      case '^':
      case '|':
         // These mean something in a regular expression or are escaped as a precaution, but are
         // plain characters in a glob, so '.' matches just a dot.
         out += '\\';
         out += c;
         break;
      case '/':
         break;
      default:
         out += c;
      }
      // The escape covers one character and is used up here; the continue above skips this line so
      // that the flag lasts until the next round.
      escaped = false;
   }
   out += '$';
   return out;
}

void SplitCommandLine(const std::string &commandLine, std::vector<std::string> &out) {
   // The quoting rules are those of the POSIX splitter, which also fills out.
   System::SplitCommandLinePosix(commandLine, out);
}

}  // namespace Brask
