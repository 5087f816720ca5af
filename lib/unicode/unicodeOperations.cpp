/*
 * Converts byte buffers to and from the library's UTF-8 text, and measures, cuts, searches,
 * compares and joins that text. Range functions count in code points: they first turn a text into
 * a table of byte offsets, clamp the requested start and length against it, then copy or compare
 * the bytes between two offsets. Conversion functions first resolve the encoding number, then work
 * out the buffer length, then call the codeset layer. Malformed UTF-8 panics in the substring,
 * search and replace functions, while length and comparison report it as -1. Returned strings are
 * new heap blocks that the caller releases with free.
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/log/log.h"
#include "lib/misc/escape.h"
#include "lib/misc/libPanic.h"
#include "lib/misc/utilMem.h"
#include "lib/string/str.h"
#include "lib/unicode/codeset.h"
#include "lib/unicode/unicode.h"
#include "lib/unicode/unicodeCaseFold.h"

namespace {

// Byte offset of every code point of a text, plus one past the end; false for malformed UTF-8.
bool Boundaries(const char *str, std::vector<size_t> *offsets) {
   size_t len = strlen(str);
   const char *end = str + len;
   // Cleared first, so a reused vector holds only this text. After a failure it may hold the
   // offsets found before the bad sequence.
   offsets->clear();
   size_t pos = 0;
   while (pos < len) {
      uint32_t cp;
      int step = CodeSet_GetUtf8(str + pos, end, &cp);
      // A step of zero means no code point could be decoded here; going on would loop forever at
      // the same position.
      if (step == 0) {
         return false;
      }
      offsets->push_back(pos);
      pos += step;
   }
   // The closing entry lets the end of code point i always be read as offsets[i + 1].
   // "h\xC3\xA9llo" gives 0, 1, 3, 4, 5, 6: six entries for five code points. An empty text gives
   // the single entry 0, so size() - 1 never underflows after success.
   offsets->push_back(len);
   return true;
}

// For callers that have no error value to return: malformed text ends in a panic naming the public
// operation, so the message points to the function the program called.
std::vector<size_t> CheckedBoundaries(const char *str, const char *operation) {
   std::vector<size_t> offsets;
   if (!Boundaries(str, &offsets)) {
      LibPanic("%s: invalid UTF8 string @ %p\n", operation, str);
   }
   return offsets;
}

// Clamps a code-point range to a text of n code points: a start outside the text gives an empty
// range at the end, a negative length runs to the end.
void ClampRange(size_t n, ssize_t start, ssize_t length, size_t *begin, size_t *end) {
   // The sign is tested before the cast, because a negative start would become a huge unsigned
   // number. A start equal to n passes and gives an empty range in the code below.
   if (start < 0 || static_cast<size_t>(start) > n) {
      *begin = *end = n;
      return;
   }
   *begin = static_cast<size_t>(start);
   // The length is compared with what remains, not added to the start first, so a very large
   // length cannot overflow. With n = 5, start 3 and length 10, 10 exceeds 2 and the range becomes
   // 3 to 5.
   if (length < 0 || static_cast<size_t>(length) > n - *begin) {
      *end = n;
   } else {
      *end = *begin + static_cast<size_t>(length);
   }
}

// Copies length bytes, which need not be terminated, and adds the terminator itself; a length of
// zero gives an allocated empty string.
char *CopyBytes(const char *start, size_t length) {
   char *out = static_cast<char *>(Util_SafeMalloc(length + 1));
   memcpy(out, start, length);
   out[length] = '\0';
   return out;
}

// Byte length of a terminated buffer, without its terminator. Pass a resolved encoding: the
// default branch stops at the first zero byte, which would cut UTF-16 "hi" after one byte.
size_t TerminatedLength(const void *buffer, StringEncoding encoding) {
   const char *p = static_cast<const char *>(buffer);
   size_t unit;
   switch (encoding) {
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16_XE:
      unit = 2;
      break;
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32_XE:
      unit = 4;
      break;
   default:
      return strlen(p);
   }
   static const char kZeros[4] = {0, 0, 0, 0};
   size_t len = 0;
   // Moves one whole unit at a time, so zero bytes belonging to two neighbouring units are not
   // taken for a terminator. For the little-endian bytes 'h' 0 'i' 0 0 0 the units at 0 and 2 are
   // not zero, the one at 4 is, and the length is 4.
   while (memcmp(p + len, kZeros, unit) != 0) {
      len += unit;
   }
   return len;
}

// The cast matters where char is signed: there a byte such as 0xE9 is negative and would pass a
// plain comparison with 0x80. An empty range counts as ASCII.
bool IsAscii(const char *bytes, size_t length) {
   for (size_t i = 0; i < length; i++) {
      if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
         return false;
      }
   }
   return true;
}

// A range of a text as UTF-16 code units; false for malformed UTF-8.
bool RangeToUtf16(const char *str, ssize_t start, ssize_t length, std::vector<uint16_t> *units) {
   std::vector<size_t> offsets;
   if (!Boundaries(str, &offsets)) {
      return false;
   }
   size_t begin, end;
   // The table has one entry more than the text has code points, hence the minus one.
   ClampRange(offsets.size() - 1, start, length, &begin, &end);
   // Decoding is bounded by the end of the whole text, not of the range.
   const char *textEnd = str + offsets.back();
   for (size_t i = begin; i < end; i++) {
      uint32_t cp;
      // The result needs no check, since Boundaries has already decoded this same position with
      // success.
      CodeSet_GetUtf8(str + offsets[i], textEnd, &cp);
      if (cp < 0x10000) {
         units->push_back(static_cast<uint16_t>(cp));
      } else {
         // Code points above U+FFFF become a surrogate pair. For U+1F600, 0xF600 >> 10 is 0x3D,
         // giving 0xD83D, and the low ten bits are 0x200, giving 0xDE00. The low half can use cp
         // directly because 0x10000 has no bits in the lowest ten.
         units->push_back(static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
         units->push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
      }
   }
   return true;
}

// The value compared at position i: a surrogate pair counts as its code point.
uint32_t CompareValue(const std::vector<uint16_t> &units, size_t i, uint16_t folded) {
   uint16_t unit = units[i];
   // Only a high surrogate followed by a low one is joined; the size test keeps the look-ahead
   // inside the vector. 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Anything else,
   // including a low surrogate reached at position i, compares by its folded unit.
   if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      return 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
   }
   return folded;
}

// Shared search behind the two public functions. The result is a code-point index into the whole
// of str, not relative to strStart, or -1 when nothing matches.
ssize_t FindInRange(const char *str, ssize_t strStart, ssize_t strLength, const char *strToFind, ssize_t strToFindStart,
                    ssize_t strToFindLength, bool last, const char *operation) {
   // Both texts are checked in full before any early return, so a malformed text panics even when
   // the requested range is empty.
   std::vector<size_t> text = CheckedBoundaries(str, operation);
   std::vector<size_t> search = CheckedBoundaries(strToFind, operation);
   size_t begin, end, findBegin, findEnd;
   ClampRange(text.size() - 1, strStart, strLength, &begin, &end);
   ClampRange(search.size() - 1, strToFindStart, strToFindLength, &findBegin, &findEnd);
   // An empty search text matches at once: at the start of the range when searching forwards, at
   // its end when searching backwards.
   if (findBegin == findEnd) {
      return static_cast<ssize_t>(last ? end : begin);
   }
   const char *needle = strToFind + search[findBegin];
   size_t needleBytes = search[findEnd] - search[findBegin];
   size_t needlePoints = findEnd - findBegin;
   // Needed before the loop, whose bound subtracts needlePoints from the range size and would wrap
   // around if the needle were longer.
   if (end - begin < needlePoints) {
      return -1;
   }
   for (size_t k = 0; k <= end - begin - needlePoints; k++) {
      // k counts attempts, and i is the candidate position, taken from the front or from the back.
      // For a backward search with end 5 and a needle of 2 points, i runs 3, 2, 1, 0.
      size_t i = last ? end - needlePoints - k : begin + k;
      // The window covers as many code points as the needle, so comparing byte counts first
      // rejects mismatches cheaply and keeps memcmp within the window. Matches can begin only on
      // code-point boundaries.
      if (text[i + needlePoints] - text[i] == needleBytes && memcmp(str + text[i], needle, needleBytes) == 0) {
         return static_cast<ssize_t>(i);
      }
   }
   return -1;
}

}  // namespace

// Returns new UTF-8 text, or null for a null buffer, an unknown encoding or a failed conversion. A
// negative length means the buffer is terminated by a zero unit of its encoding.
char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding) {
   if (buffer == nullptr) {
      return nullptr;
   }
   // Resolved before the length is measured, because the size of the terminating unit depends on
   // the real encoding.
   encoding = Unicode_ResolveEncoding(encoding);
   size_t length = lengthInBytes < 0 ? TerminatedLength(buffer, encoding) : static_cast<size_t>(lengthInBytes);
   char *out = nullptr;
   size_t outLength;
   // The unknown encoding is tested first, so neither the name lookup nor the conversion runs for
   // it.
   if (encoding == STRING_ENCODING_UNKNOWN ||
       !CodeSet_GenericToGeneric(Unicode_EncodingEnumToName(encoding), static_cast<const char *>(buffer), length,
                                 "UTF-8", CSGTG_TRANSLIT, &out, &outLength)) {
      // The computed length is passed on, so the log shows exactly the bytes that were refused,
      // even if there are zero bytes among them.
      char *escaped = Unicode_EscapeBuffer(buffer, static_cast<ssize_t>(length), encoding);
      Log_Info("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n", "Unicode_AllocWithLength",
               escaped ? escaped : "(couldn't escape bytes)",
               encoding == STRING_ENCODING_UNKNOWN ? "unknown" : Unicode_EncodingEnumToName(encoding));
      // Released only after the log call has used it.
      free(escaped);
      return nullptr;
   }
   return out;
}

// The reverse of Unicode_AllocWithLength, returning null when the text cannot be expressed. It
// asks for CSGTG_NORMAL, not transliteration: the euro sign has no place in ISO-8859-1, so that
// conversion fails.
void *Unicode_GetAllocBytes(const char *str, StringEncoding encoding) {
   if (str == nullptr) {
      return nullptr;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   size_t length = strlen(str);
   char *out = nullptr;
   size_t outLength;
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      return Util_SafeStrdup(str);
   case STRING_ENCODING_US_ASCII:
      // ASCII bytes are the same in UTF-8, so a plain copy will do once no byte has its high bit
      // set.
      return IsAscii(str, length) ? Util_SafeStrdup(str) : nullptr;
   case STRING_ENCODING_UTF16_LE:
      return CodeSet_Utf8ToUtf16le(str, length, &out, &outLength) ? out : nullptr;
   case STRING_ENCODING_UNKNOWN:
      return nullptr;
   default:
      return CodeSet_GenericToGeneric("UTF-8", str, length, Unicode_EncodingEnumToName(encoding), CSGTG_NORMAL, &out,
                                      &outLength)
                ? out
                : nullptr;
   }
}

// A null buffer counts as valid whatever its length; an unknown encoding makes any other buffer
// invalid.
bool Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding) {
   if (buffer == nullptr) {
      return true;
   }
   encoding = Unicode_ResolveEncoding(encoding);
   size_t length = lengthInBytes < 0 ? TerminatedLength(buffer, encoding) : static_cast<size_t>(lengthInBytes);
   const char *bytes = static_cast<const char *>(buffer);
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      return CodeSet_IsValidUTF8(bytes, length);
   case STRING_ENCODING_US_ASCII:
      return IsAscii(bytes, length);
   case STRING_ENCODING_UNKNOWN:
      return false;
   default:
      return CodeSet_Validate(bytes, length, Unicode_EncodingEnumToName(encoding));
   }
}

// Makes bytes printable for logs without converting them. The encoding only serves to find the
// length when lengthInBytes is negative.
char *Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding) {
   // Indexed by byte value; 1 marks a byte to be written as the prefix and two hex digits. The
   // backslash is marked too, so a literal one in the input cannot be mistaken for the start of an
   // escape: it comes out as \x5C.
   static const int kEscapes[256] = {
      // 0x00-0x1F
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      // 0x40-0x5F, with the backslash at 0x5C
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      1,
      0,
      0,
      0,
      // 0x60-0x7F, with DEL
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      0,
      1,
      // 0x80-0xFF
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
      1,
   };
   encoding = Unicode_ResolveEncoding(encoding);
   size_t length = lengthInBytes < 0 ? TerminatedLength(buffer, encoding) : static_cast<size_t>(lengthInBytes);
   return Escape_EncodeWithPrefix("\\x", kEscapes, buffer, length, nullptr);
}

// Counts code points, not bytes: "h\xC3\xA9llo" is 6 bytes long and gives 5. Malformed text gives
// -1 instead of a panic.
ssize_t Unicode_LengthInCodePoints(const char *str) {
   std::vector<size_t> offsets;
   if (!Boundaries(str, &offsets)) {
      return -1;
   }
   return static_cast<ssize_t>(offsets.size() - 1);
}

// A range outside the text gives an empty string, never null. From "h\xC3\xA9llo", start 1 and
// length 3 select the bytes from offset 1 up to 5.
char *Unicode_Substr(const char *str, ssize_t start, ssize_t length) {
   std::vector<size_t> offsets = CheckedBoundaries(str, "Unicode_Substr");
   size_t begin, end;
   ClampRange(offsets.size() - 1, start, length, &begin, &end);
   return CopyBytes(str + offsets[begin], offsets[end] - offsets[begin]);
}

ssize_t Unicode_FindSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength, const char *strToFind,
                                  ssize_t strToFindStart, ssize_t strToFindLength) {
   return FindInRange(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, false,
                      "Unicode_FindSubstrInRange");
}

ssize_t Unicode_FindLastSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength, const char *strToFind,
                                      ssize_t strToFindStart, ssize_t strToFindLength) {
   return FindInRange(str, strStart, strLength, strToFind, strToFindStart, strToFindLength, true,
                      "Unicode_FindLastSubstrInRange");
}

// Returns -1, 0 or 1. Malformed UTF-8 in either text also gives -1, so that result alone does not
// prove that the first range sorts lower.
int Unicode_CompareRange(const char *str1, ssize_t str1Start, ssize_t str1Length, const char *str2, ssize_t str2Start,
                         ssize_t str2Length, bool ignoreCase) {
   std::vector<uint16_t> a, b;
   if (!RangeToUtf16(str1, str1Start, str1Length, &a) || !RangeToUtf16(str2, str2Start, str2Length, &b)) {
      return -1;
   }
   size_t i = 0;
   for (;; i++) {
      if (i == a.size() || i == b.size()) {
         // One range is a prefix of the other here, so equal sizes mean equal text and otherwise
         // the shorter one sorts first.
         if (a.size() == b.size()) return 0;
         return i == a.size() ? -1 : 1;
      }
      uint16_t ua = ignoreCase ? Unicode_FoldCodeUnit(a[i]) : a[i];
      uint16_t ub = ignoreCase ? Unicode_FoldCodeUnit(b[i]) : b[i];
      if (ua != ub) {
         // Code units decide where the texts differ, but code points decide the order. By unit,
         // 0xD83D of U+1F600 would sort below U+FFFD; by code point it sorts above.
         uint32_t va = CompareValue(a, i, ua);
         uint32_t vb = CompareValue(b, i, ub);
         return va > vb ? 1 : -1;
      }
   }
}

// The argument list must end with a null pointer, which is the only thing that stops both loops. A
// null first argument returns null without looking at the rest.
char *Unicode_Join(const char *first, ...) {
   if (first == nullptr) {
      return nullptr;
   }
   va_list args;
   size_t total = strlen(first);
   va_start(args, first);
   for (const char *p = va_arg(args, const char *); p != nullptr; p = va_arg(args, const char *)) {
      total += strlen(p);
   }
   va_end(args);
   char *out = static_cast<char *>(Util_SafeMalloc(total + 1));
   size_t pos = strlen(first);
   memcpy(out, first, pos);
   // The arguments are walked twice, once to size the block and once to copy, and a used va_list
   // has to be started again for the second walk.
   va_start(args, first);
   for (const char *p = va_arg(args, const char *); p != nullptr; p = va_arg(args, const char *)) {
      size_t len = strlen(p);
      memcpy(out + pos, p, len);
      pos += len;
   }
   va_end(args);
   out[pos] = '\0';
   return out;
}

char *Unicode_Format(const char *format, ...) {
   va_list args;
   va_start(args, format);
   char *out = Str_Vasprintf(nullptr, format, args);
   va_end(args);
   return out;
}

// Builds a new string from the part before the destination range, the chosen source range and the
// part after it; dest and src are left unchanged.
char *Unicode_ReplaceRange(const char *dest, ssize_t destStart, ssize_t destLength, const char *src, ssize_t srcStart,
                           ssize_t srcLength) {
   std::vector<size_t> d = CheckedBoundaries(dest, "Unicode_ReplaceRange");
   std::vector<size_t> s = CheckedBoundaries(src, "Unicode_ReplaceRange");
   size_t destPoints = d.size() - 1;
   size_t db, de, sb, se;
   // A destStart of -1 appends: the range becomes empty at the end of dest.
   ClampRange(destPoints, destStart == -1 ? static_cast<ssize_t>(destPoints) : destStart, destLength, &db, &de);
   ClampRange(s.size() - 1, srcStart, srcLength, &sb, &se);
   // From here on the sizes are in bytes. Replacing 3 points from 1 in "h\xC3\xA9llo" with the "Y"
   // of "XYZ" gives head 1, middle 1 and tail 6 - 5 = 1, so the result is "hYo".
   size_t head = d[db];
   size_t middle = s[se] - s[sb];
   size_t tail = d.back() - d[de];
   char *out = static_cast<char *>(Util_SafeMalloc(head + middle + tail + 1));
   memcpy(out, dest, head);
   memcpy(out + head, src + s[sb], middle);
   memcpy(out + head + middle, dest + d[de], tail);
   out[head + middle + tail] = '\0';
   return out;
}

char *Unicode_Duplicate(const char *str) { return Util_SafeStrdup(str); }

// Iterates over tokens, with *index as the byte position kept by the caller between calls; start
// it at 0. Returns a new copy of each token, then null at the end of the text.
char *Util_GetNextToken(int *index, const char *str, const char *delimiters) {
   size_t pos = static_cast<size_t>(*index);
   // Skips the whole run of delimiters, so neighbouring ones never yield an empty token.
   pos += strspn(str + pos, delimiters);
   if (str[pos] == '\0') {
      *index = static_cast<int>(pos);
      return nullptr;
   }
   // The index is left on the delimiter after the token. In "  one,two" with " ,", the first call
   // finds "one" at 2 and stores 5; the next one skips the comma and starts at 6.
   size_t run = strcspn(str + pos, delimiters);
   *index = static_cast<int>(pos + run);
   return CopyBytes(str + pos, run);
}
