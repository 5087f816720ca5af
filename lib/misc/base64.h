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
/* New NUL-terminated encoding in *out (the caller frees it); false with *out null on failure. */
bool Base64_EncodeAlloc(const uint8_t *src, size_t length, char **out);
/* New buffer of the decoded bytes; false with *out null and *outLength 0 on failure. */
bool Base64_DecodeAlloc(const char *text, uint8_t **out, size_t *outLength);

#ifdef __cplusplus
}
#endif
