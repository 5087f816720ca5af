#pragma once

// UTF-8 strings of the C base library: encoding names and numbers, conversion of byte buffers in any
// supported encoding to UTF-8 and back, and operations that count in code points. Every returned
// text is new and freed by the caller with free().

#include <stdbool.h>
#include <sys/types.h>

#include "lib/unicode/unicodeTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

int UnicodeIANALookup(const char *name);
StringEncoding Unicode_EncodingNameToEnum(const char *name);
const char *Unicode_EncodingEnumToName(StringEncoding encoding);
bool Unicode_IsEncodingValid(StringEncoding encoding);
StringEncoding Unicode_ResolveEncoding(StringEncoding encoding);
StringEncoding Unicode_GetCurrentEncoding(void);

// A length of -1 reads up to the encoding's terminating zero unit.
char *Unicode_AllocWithLength(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
void *Unicode_GetAllocBytes(const char *str, StringEncoding encoding);
bool Unicode_IsBufferValid(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);
char *Unicode_EscapeBuffer(const void *buffer, ssize_t lengthInBytes, StringEncoding encoding);

// Code-point operations; a negative length means "to the end". Malformed UTF-8 ends the process.
ssize_t Unicode_LengthInCodePoints(const char *str);
char *Unicode_Substr(const char *str, ssize_t start, ssize_t length);
ssize_t Unicode_FindSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength, const char *strToFind,
                                  ssize_t strToFindStart, ssize_t strToFindLength);
ssize_t Unicode_FindLastSubstrInRange(const char *str, ssize_t strStart, ssize_t strLength, const char *strToFind,
                                      ssize_t strToFindStart, ssize_t strToFindLength);
int Unicode_CompareRange(const char *str1, ssize_t str1Start, ssize_t str1Length, const char *str2, ssize_t str2Start,
                         ssize_t str2Length, bool ignoreCase);
// Concatenates texts up to a null argument.
char *Unicode_Join(const char *first, ...);
char *Unicode_Format(const char *format, ...);
char *Unicode_ReplaceRange(const char *dest, ssize_t destStart, ssize_t destLength, const char *src, ssize_t srcStart,
                           ssize_t srcLength);
char *Unicode_Duplicate(const char *str);

char *Util_GetNextToken(int *index, const char *str, const char *delimiters);

#ifdef __cplusplus
}
#endif
