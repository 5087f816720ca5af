#pragma once

/* Replacing selected bytes by an escape prefix and two hexadecimal digits, and back. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The table has 256 entries; a non-zero entry marks a byte to escape. Results are new
 * NUL-terminated heap texts (null on memory failure); the out length excludes the NUL. */
char *Escape_EncodeWithPrefix(const char *prefix, const int *table, const void *bytes, size_t length,
                              size_t *outLength);
char *Escape_EncodeBytes(int escapeByte, const int *table, const void *bytes, size_t length, size_t *outLength);
/* Every escape byte followed by two hex digits (either case) becomes the byte they denote. */
char *Escape_DecodeBytes(int escapeByte, const void *bytes, size_t length, size_t *outLength);
/* The value of one hexadecimal digit (either case), -1 for any other character. */
int Escape_HexDigitValue(int c);

#ifdef __cplusplus
}
#endif
