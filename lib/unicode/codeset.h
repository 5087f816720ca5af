#pragma once

// Conversions between UTF-8 (the library's only internal encoding), UTF-16LE, the current code set
// of file names and any encoding the C library's iconv knows. Every operation that hands back a new
// string terminates it with four zero bytes, so the result ends cleanly for 8-, 16- and 32-bit
// code units alike; the reported length never includes them.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/misc/growBuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of the named conversions: strict fails on anything it cannot convert; lenient transliterates
// what the output cannot represent and stops, successfully, at the first invalid input sequence.
#define CSGTG_NORMAL 0
#define CSGTG_TRANSLIT 1

const char *CodeSet_GetCurrentCodeSet(void);
char *CodeSet_GetLocaleCodeSet(void);

bool CodeSet_ConvertAppend(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                           unsigned int flags, GrowBuf *db);
bool CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                              unsigned int flags, char **bufOut, size_t *sizeOut);
bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);

bool CodeSet_Utf16leToUtf8Append(const char *bufIn, size_t sizeIn, GrowBuf *db);
bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);

bool CodeSet_Validate(const char *buf, size_t size, const char *code);
bool CodeSet_IsValidUTF8(const char *bytes, size_t length);
bool CodeSet_IsValidUTF8String(const char *string);

// Decodes the code point starting at string (reading no byte at or past end). Returns the length of
// its sequence (1 to 4) and stores the code point, or returns 0 for a malformed or cut sequence.
int CodeSet_GetUtf8(const char *string, const char *end, uint32_t *uchar);

// UTF-8 text to a new zero-terminated array of code points (null text gives null, with true).
// False for malformed input.
bool CodeSet_UTF8ToUTF32(const char *utf8, uint32_t **utf32, size_t *numCodePoints);
// Zero-terminated code points to new UTF-8 text; false for a value above U+10FFFF.
bool CodeSet_UTF32ToUTF8(const uint32_t *utf32, char **utf8);

// Bounded conversion of code points into a UTF-8 output area, for formatting wide strings.
typedef enum {
   CONVERSION_OK = 0,
   CONVERSION_SOURCE_EXHAUSTED = 1,
   CONVERSION_TARGET_EXHAUSTED = 2,
   CONVERSION_SOURCE_ILLEGAL = 3,
} ConversionResult;

typedef enum { CONVERSION_STRICT = 0, CONVERSION_LENIENT } ConversionFlags;

// Converts [*sourceStart, sourceEnd) into [*targetStart, targetEnd), advancing both positions past
// what was converted. A character that does not fit stops with CONVERSION_TARGET_EXHAUSTED at that
// character; strict mode stops with CONVERSION_SOURCE_ILLEGAL at a surrogate; a value above
// U+10FFFF becomes U+FFFD and is reported as CONVERSION_SOURCE_ILLEGAL at the end.
ConversionResult ConvertUTF32toUTF8(const uint32_t **sourceStart, const uint32_t *sourceEnd, uint8_t **targetStart,
                                    uint8_t *targetEnd, ConversionFlags flags);

#ifdef __cplusplus
}
#endif
