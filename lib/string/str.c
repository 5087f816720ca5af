#include "lib/string/str.h"

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "lib/misc/verify.h"
#include "lib/string/strFormat.h"

int Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
   if (size == 0 || buffer == NULL) {
      return -1;
   }
   char *slot = buffer;
   int n = StrFormat_EngineLocale(&slot, size, format, args);
   if (n >= 0 && (size_t)n < size) {
      return n;
   }
   /*
    * Cut back to a whole character. Walk from the end of what was kept: on a formatting failure the
    * kept text can be shorter than the buffer, and the bytes after its NUL are not ours to read.
    */
   buffer[size - 1] = '\0';
   buffer[StrFormat_Utf8Prefix(buffer, strlen(buffer))] = '\0';
   return -1;
}

int Str_Snprintf(char *buffer, size_t size, const char *format, ...) {
   va_list args;
   va_start(args, format);
   int n = Str_Vsnprintf(buffer, size, format, args);
   va_end(args);
   return n;
}

int Str_Sprintf(char *buffer, size_t size, const char *format, ...) {
   va_list args;
   va_start(args, format);
   int n = Str_Vsnprintf(buffer, size, format, args);
   va_end(args);
   if (n < 0) {
      VERIFY_BUFFER_FITS(false);
   }
   return n;
}

char *Str_Strcpy(char *dst, const char *src, size_t size) {
   size_t len = strlen(src);
   if (len >= size) {
      VERIFY_BUFFER_FITS(false);
   }
   return memcpy(dst, src, len + 1);
}

char *Str_Strcat(char *dst, const char *src, size_t size) {
   size_t have = strlen(dst);
   size_t add = strlen(src);
   if (add > SIZE_MAX - have || have + add >= size) {
      VERIFY_BUFFER_FITS(false);
   }
   memcpy(dst + have, src, add + 1);
   return dst;
}

char *Str_Strncat(char *buf, size_t bufSize, const char *src, size_t n) {
   size_t have = Str_Strnlen(buf, bufSize);
   size_t add = Str_Strnlen(src, n);
   if (have >= bufSize || add >= bufSize - have) {
      VERIFY_BUFFER_FITS(false);
   }
   memcpy(buf + have, src, add);
   buf[have + add] = '\0';
   return buf;
}

size_t Str_Strnlen(const char *text, size_t maximum) {
   const char *nul = memchr(text, '\0', maximum);
   return nul != NULL ? (size_t)(nul - text) : maximum;
}

char *Str_Strnstr(const char *haystack, const char *needle, size_t n) {
   size_t needleLen = strlen(needle);
   if (needleLen == 0) {
      return (char *)haystack;
   }
   size_t hayLen = Str_Strnlen(haystack, n);
   for (size_t i = 0; i + needleLen <= hayLen; ++i) {
      if (haystack[i] == needle[0] && memcmp(haystack + i, needle, needleLen) == 0) {
         return (char *)haystack + i;
      }
   }
   return NULL;
}

char *Str_Vasprintf(size_t *length, const char *format, va_list args) {
   char *buffer = NULL;
   int n = StrFormat_EngineLocale(&buffer, 0, format, args);
   if (n < 0) {
      return NULL;
   }
   if (length != NULL) {
      *length = (size_t)n;
   }
   return buffer;
}

char *Str_Asprintf(size_t *length, const char *format, ...) {
   va_list args;
   va_start(args, format);
   char *text = Str_Vasprintf(length, format, args);
   va_end(args);
   return text;
}

char *Str_SafeVasprintf(size_t *length, const char *format, va_list args) {
   char *text = Str_Vasprintf(length, format, args);
   if (text == NULL) {
      VERIFY(false);
   }
   return text;
}

char *Str_SafeAsprintf(size_t *length, const char *format, ...) {
   va_list args;
   va_start(args, format);
   char *text = Str_SafeVasprintf(length, format, args);
   va_end(args);
   return text;
}

char *Str_ToLower(char *text) {
   for (char *p = text; *p != '\0'; ++p) {
      if (*p >= 'A' && *p <= 'Z') {
         *p = (char)(*p - 'A' + 'a');
      }
   }
   return text;
}

char *Str_ToUpper(char *text) {
   for (char *p = text; *p != '\0'; ++p) {
      if (*p >= 'a' && *p <= 'z') {
         *p = (char)(*p - 'a' + 'A');
      }
   }
   return text;
}
