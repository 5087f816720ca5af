#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Standard alphabet with '=' padding, no line breaks; the text is NUL-terminated. */
bool Base64_Encode(const uint8_t *src, size_t length, char *out, size_t outSize, size_t *outLength);
/* Stops at the limit, a NUL or '='; blanks are skipped, any other foreign character fails. */
bool Base64_DecodePartial(const char *text, size_t limit, uint8_t *out, size_t outSize, size_t *outLength);
bool Base64_Decode(const char *text, uint8_t *out, size_t outSize, size_t *outLength);
size_t Base64_EncodedLength(const uint8_t *src, size_t length);
size_t Base64_DecodedLength(const char *text, size_t length);

#ifdef __cplusplus
}
#endif
