/*
 * Converts text between encodings, using iconv for named code sets and hand-written loops for
 * UTF-8, UTF-16LE and UTF-32. Most conversions collect their output in a GrowBuf, and
 * PackageResult then either hands the terminated bytes to the caller or destroys the buffer. The
 * append variants write to a buffer the caller owns and may leave partial output there on failure.
 * The only shared mutable state is the cached name of the current code set, chosen once from the
 * environment and published atomically.
 */
#include "lib/unicode/codeset.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "lib/misc/libPanic.h"
#include "lib/misc/utilMem.h"
#include "lib/string/str.h"

namespace {

// Null until the first lookup. Once set, the string is neither replaced nor freed, so callers may
// keep the pointer.
std::atomic<const char *> gCurrentCodeSet{nullptr};

// Trailing zero bytes that make a result a terminated string for any code-unit width.
const char kFourZeros[4] = {0, 0, 0, 0};

// Ends the life of db on both paths: its storage is either detached for the caller or destroyed.
// On failure the two outputs are left unwritten, so a caller that promises null must set it
// itself.
bool PackageResult(GrowBuf *db, bool ok, char **bufOut, size_t *sizeOut) {
   // The zeros go in before the trim so that the final allocation includes them. A failed append
   // or trim is handled like a failed conversion.
   if (ok && GrowBuf_Append(db, kFourZeros, sizeof kFourZeros) && GrowBuf_Trim(db)) {
      *sizeOut = db->size - sizeof kFourZeros;
      *bufOut = static_cast<char *>(GrowBuf_Detach(db));
      return true;
   }
   GrowBuf_Destroy(db);
   return false;
}

// Expects cp to be at most 0x10FFFF and does not check it; the callers guarantee the range.
bool AppendUtf8(GrowBuf *db, uint32_t cp) {
   char out[4];
   size_t n;
   if (cp < 0x80) {
      out[0] = static_cast<char>(cp);
      n = 1;
   } else if (cp < 0x800) {
      out[0] = static_cast<char>(0xC0 | (cp >> 6));
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
   } else if (cp < 0x10000) {
      // For U+20AC the three bytes are E0|2 = E2, 80|02 = 82 and 80|2C = AC.
      out[0] = static_cast<char>(0xE0 | (cp >> 12));
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
   } else {
      out[0] = static_cast<char>(0xF0 | (cp >> 18));
      out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
   }
   return GrowBuf_Append(db, out, n);
}

// Byte classes and transitions of the well-known table-driven UTF-8 automaton, with the transition
// index laid out as state * 16 + class. State 0 accepts, state 1 rejects for good.
const uint8_t kUtf8Class[256] = {
   // 00-7F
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
   // 80-8F, 90-9F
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
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   9,
   // A0-BF
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   7,
   // C0-C1, C2-DF
   8,
   8,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   2,
   // E0, E1-EC, ED, EE-EF, F0, F1-F3, F4, F5-FF
   10,
   3,
   3,
   3,
   3,
   3,
   3,
   3,
   3,
   3,
   3,
   3,
   3,
   4,
   3,
   3,
   11,
   6,
   6,
   6,
   5,
   8,
   8,
   8,
   8,
   8,
   8,
   8,
   8,
   8,
   8,
   8,
};

// States are numbered 0..8 here (the published table stores them premultiplied by 12).
const uint8_t kUtf8Transition[9 * 16] = {
   // state 0: accept
   0,
   1,
   2,
   3,
   5,
   8,
   7,
   1,
   1,
   1,
   4,
   6,
   1,
   1,
   1,
   1,
   // state 1: reject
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
   // state 2: one continuation byte expected
   1,
   0,
   1,
   1,
   1,
   1,
   1,
   0,
   1,
   0,
   1,
   1,
   1,
   1,
   1,
   1,
   // state 3: two continuation bytes expected
   1,
   2,
   1,
   1,
   1,
   1,
   1,
   2,
   1,
   2,
   1,
   1,
   1,
   1,
   1,
   1,
   // state 4: after E0, A0-BF only
   1,
   1,
   1,
   1,
   1,
   1,
   1,
   2,
   1,
   1,
   1,
   1,
   1,
   1,
   1,
   1,
   // state 5: after ED, 80-9F only
   1,
   2,
   1,
   1,
   1,
   1,
   1,
   1,
   1,
   2,
   1,
   1,
   1,
   1,
   1,
   1,
   // state 6: after F0, 90-BF only
   1,
   1,
   1,
   1,
   1,
   1,
   1,
   3,
   1,
   3,
   1,
   1,
   1,
   1,
   1,
   1,
   // state 7: three continuation bytes expected
   1,
   3,
   1,
   1,
   1,
   1,
   1,
   3,
   1,
   3,
   1,
   1,
   1,
   1,
   1,
   1,
   // state 8: after F4, 80-8F only
   1,
   3,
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

}  // namespace

// Reads the character type locale from the environment through a separate locale object, so the
// locale of the process is not changed. The caller frees the returned name.
char *CodeSet_GetLocaleCodeSet(void) {
   locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
   if (loc == static_cast<locale_t>(0)) {
      // The environment may name a locale that is not installed; the C locale is then used
      // instead.
      loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
   }
   if (loc == static_cast<locale_t>(0)) {
      return Util_SafeStrdup("ANSI_X3.4-1968");
   }
   // The name must be copied before freelocale, because it may belong to the locale object.
   char *name = Util_SafeStrdup(nl_langinfo_l(CODESET, loc));
   freelocale(loc);
   return name;
}

// The choice is made once, so later changes to the environment variables have no effect. The
// returned string belongs to the cache and must not be freed.
const char *CodeSet_GetCurrentCodeSet(void) {
   // The acquire load pairs with the release in the exchange below, so a thread that sees the
   // pointer also sees the characters behind it.
   const char *cached = gCurrentCodeSet.load(std::memory_order_acquire);
   if (cached != nullptr) {
      return cached;
   }
   char *chosen = nullptr;
   const char *encoding = getenv("G_FILENAME_ENCODING");
   // An empty variable counts as unset.
   if (encoding != nullptr && *encoding != '\0') {
      const char *comma = strchr(encoding, ',');
      // Only the first entry of a comma-separated list is used: "ISO-8859-1,UTF-8" gives
      // "ISO-8859-1".
      size_t len = comma ? static_cast<size_t>(comma - encoding) : strlen(encoding);
      // The length test keeps longer names that merely begin with "@locale" from matching.
      if (len == 7 && strncmp(encoding, "@locale", 7) == 0) {
         chosen = CodeSet_GetLocaleCodeSet();
      } else {
         chosen = Util_SafeStrndup(encoding, len);
      }
   } else if (getenv("G_BROKEN_FILENAMES") != nullptr) {
      // The presence of the variable is enough here; its value is not read.
      chosen = CodeSet_GetLocaleCodeSet();
   } else {
      chosen = Util_SafeStrdup("UTF-8");
   }
   const char *expected = nullptr;
   // Several threads may get this far with their own copy. The first exchange wins; a loser finds
   // the winner's pointer in expected, frees its own copy and returns the winner's.
   if (!gCurrentCodeSet.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel)) {
      free(chosen);
      return expected;
   }
   return chosen;
}

// Appends behind whatever db already holds. On false, db may contain part of the output, and the
// caller must still destroy it.
bool CodeSet_ConvertAppend(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                           unsigned int flags, GrowBuf *db) {
   iconv_t cd = reinterpret_cast<iconv_t>(-1);
   bool lenient = flags != CSGTG_NORMAL;
   if (lenient) {
      char *translit = Str_SafeAsprintf(nullptr, "%s//TRANSLIT", codeOut);
      cd = iconv_open(translit, codeIn);
      free(translit);
   }
   // Reached in strict mode, and also in lenient mode when iconv does not accept the
   // transliterating name.
   if (cd == reinterpret_cast<iconv_t>(-1)) {
      cd = iconv_open(codeOut, codeIn);
   }
   if (cd == reinterpret_cast<iconv_t>(-1)) {
      return false;
   }
   char *in = const_cast<char *>(bufIn);
   size_t inLeft = sizeIn;
   for (;;) {
      // Enlarging may move the data, so the output pointer is worked out again from db->size in
      // each round.
      if (db->allocated - db->size < 4 && !GrowBuf_Enlarge(db, db->size + 4)) {
         iconv_close(cd);
         return false;
      }
      char *out = static_cast<char *>(db->data) + db->size;
      size_t outLeft = db->allocated - db->size;
      size_t before = outLeft;
      size_t status = iconv(cd, &in, &inLeft, &out, &outLeft);
      int error = status == static_cast<size_t>(-1) ? errno : 0;
      size_t produced = before - outLeft;
      // iconv can convert some characters and still report an error, so the bytes produced are
      // counted before the error is looked at.
      db->size += produced;
      if (inLeft == 0 && error == 0) {
         return iconv_close(cd) == 0;
      }
      // After progress, the loop simply calls iconv again; a lasting error then returns with no
      // output. With "a" and a bad byte, round one yields "a" and round two produces nothing and
      // is judged here.
      if (produced == 0) {
         // No error, no output and input still left would loop forever, so it counts as failure.
         // An incomplete sequence at the end of the input (EINVAL) fails in lenient mode too.
         if (error == 0 || (error != E2BIG && !(error == EILSEQ && lenient))) {
            iconv_close(cd);
            return false;
         }
         if (error == EILSEQ) {
            // Lenient: keep what converted and drop the rest.
            iconv_close(cd);
            return true;
         }
      }
      if (produced == 0 && error == E2BIG) {
         // One character needs more room than the free space holds.
         if (!GrowBuf_Enlarge(db, db->allocated + 1)) {
            iconv_close(cd);
            return false;
         }
      }
   }
}

bool CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                              unsigned int flags, char **bufOut, size_t *sizeOut) {
   // Conversion success is passed on as ok, so partial output of a failed conversion never reaches
   // the caller.
   GrowBuf db;
   GrowBuf_Init(&db);
   bool ok = CodeSet_ConvertAppend(codeIn, bufIn, sizeIn, codeOut, flags, &db);
   return PackageResult(&db, ok, bufOut, sizeOut);
}

bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
   return CodeSet_GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8", CSGTG_NORMAL, bufOut, sizeOut);
}

// A byte order mark gets no special treatment and is converted like any other character.
bool CodeSet_Utf16leToUtf8Append(const char *bufIn, size_t sizeIn, GrowBuf *db) {
   if (sizeIn % 2 != 0) {
      return false;
   }
   const uint8_t *p = reinterpret_cast<const uint8_t *>(bufIn);
   size_t units = sizeIn / 2;
   for (size_t i = 0; i < units; i++) {
      // Building the unit from single bytes gives little-endian order on any host and needs no
      // aligned input.
      uint32_t unit = p[2 * i] | (p[2 * i + 1] << 8);
      uint32_t cp = unit;
      if (unit >= 0xD800 && unit <= 0xDFFF) {
         // Rejects a low surrogate that comes first and a high surrogate with no unit after it,
         // which also keeps the next read inside the input.
         if (unit > 0xDBFF || i + 1 >= units) {
            return false;
         }
         uint32_t low = p[2 * i + 2] | (p[2 * i + 3] << 8);
         if (low < 0xDC00 || low > 0xDFFF) {
            return false;
         }
         // D834 DD1E becomes 10000 + (34 << 10) + 11E = 1D11E in hex. The largest pair gives
         // 10FFFF, the limit AppendUtf8 relies on.
         cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
         i++;
      }
      if (!AppendUtf8(db, cp)) {
         return false;
      }
   }
   return true;
}

bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
   GrowBuf db;
   GrowBuf_Init(&db);
   bool ok = CodeSet_Utf16leToUtf8Append(bufIn, sizeIn, &db);
   return PackageResult(&db, ok, bufOut, sizeOut);
}

bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
   GrowBuf db;
   GrowBuf_Init(&db);
   bool ok = true;
   const char *p = bufIn;
   const char *end = bufIn + sizeIn;
   while (ok && p < end) {
      uint32_t cp;
      int len = CodeSet_GetUtf8(p, end, &cp);
      // CodeSet_GetUtf8 lets encoded surrogates and values above 0x10FFFF through, so they are
      // refused here. The length is tested first because cp is not set when it is 0.
      if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
         ok = false;
         break;
      }
      p += len;
      uint8_t units[4];
      size_t n;
      if (cp < 0x10000) {
         units[0] = cp & 0xFF;
         units[1] = cp >> 8;
         n = 2;
      } else {
         uint32_t high = 0xD800 + ((cp - 0x10000) >> 10);
         // 0x10000 is a multiple of 0x400, so the low ten bits can be taken from cp directly.
         // U+1D11E gives D834 and DD1E.
         uint32_t low = 0xDC00 + (cp & 0x3FF);
         units[0] = high & 0xFF;
         units[1] = high >> 8;
         units[2] = low & 0xFF;
         units[3] = low >> 8;
         n = 4;
      }
      ok = GrowBuf_Append(&db, units, n);
   }
   return PackageResult(&db, ok, bufOut, sizeOut);
}

bool CodeSet_Validate(const char *buf, size_t size, const char *code) {
   if (size > 0x7FFFFFFFu) {
      LibPanic("VERIFY %s:%d\n", __FILE__, __LINE__);
   }
   // Empty input is valid before the code set name is even looked at.
   if (size == 0) {
      return true;
   }
   GrowBuf db;
   GrowBuf_Init(&db);
   // The text is valid if a strict conversion to UTF-8 succeeds; the output is thrown away. An
   // unknown code set name also gives false.
   bool ok = CodeSet_ConvertAppend(code, buf, size, "UTF-8", CSGTG_NORMAL, &db);
   GrowBuf_Destroy(&db);
   return ok;
}

bool CodeSet_IsValidUTF8(const char *bytes, size_t length) {
   const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes);
   unsigned state = 0;
   for (size_t i = 0; i < length; i++) {
      // For E2 82 AC the classes are 3, 1 and 7, and the state goes 0, 3, 2, 0. The row of state 1
      // holds only 1, so a rejected text cannot recover.
      state = kUtf8Transition[state * 16 + kUtf8Class[p[i]]];
   }
   // A sequence cut off at the end leaves a state above 1 and is therefore invalid. Empty input
   // stays in state 0 and is valid.
   return state == 0;
}

bool CodeSet_IsValidUTF8String(const char *string) { return CodeSet_IsValidUTF8(string, strlen(string)); }

int CodeSet_GetUtf8(const char *string, const char *end, uint32_t *uchar) {
   const uint8_t *p = reinterpret_cast<const uint8_t *>(string);
   const uint8_t *e = reinterpret_cast<const uint8_t *>(end);
   if (p >= e) {
      return 0;
   }
   uint32_t c = *p;
   int len;
   if (c < 0x80) {
      *uchar = c;
      // C0 and C1 are left out of the two-byte range below because they could only start overlong
      // forms.
      return 1;
   } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      c &= 0x1F;
   } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      c &= 0x0F;
   } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      c &= 0x07;
   } else {
      return 0;
   }
   // Must come before the loop, which reads len - 1 further bytes without looking at end.
   if (e - p < len) {
      return 0;
   }
   for (int i = 1; i < len; i++) {
      if ((p[i] & 0xC0) != 0x80) {
         return 0;
      }
      c = (c << 6) | (p[i] & 0x3F);
   }
   // Refuses overlong forms: E0 80 80 would decode to 0. Two-byte sequences need no test, since C2
   // 80 already gives 0x80.
   if ((len == 3 && c < 0x800) || (len == 4 && c < 0x10000)) {
      return 0;
   }
   *uchar = c;
   return len;
}

bool CodeSet_UTF8ToUTF32(const char *utf8, uint32_t **utf32, size_t *numCodePoints) {
   if (utf8 == nullptr) {
      *utf32 = nullptr;
      if (numCodePoints) *numCodePoints = 0;
      return true;
   }
   size_t len = strlen(utf8);
   // Each code point takes at least one byte, so len entries plus the terminator are always
   // enough.
   uint32_t *out = static_cast<uint32_t *>(Util_SafeMalloc((len + 1) * sizeof(uint32_t)));
   const char *p = utf8;
   const char *end = utf8 + len;
   size_t n = 0;
   while (p < end) {
      // Decodes straight into the next free entry. A failure leaves numCodePoints unwritten.
      int step = CodeSet_GetUtf8(p, end, &out[n]);
      if (step == 0) {
         free(out);
         *utf32 = nullptr;
         return false;
      }
      p += step;
      n++;
   }
   out[n] = 0;
   *utf32 = out;
   if (numCodePoints) *numCodePoints = n;
   return true;
}

bool CodeSet_UTF32ToUTF8(const uint32_t *utf32, char **utf8) {
   if (utf32 == nullptr) {
      *utf8 = nullptr;
      return true;
   }
   GrowBuf db;
   GrowBuf_Init(&db);
   bool ok = true;
   for (const uint32_t *p = utf32; ok && *p != 0; p++) {
      // The range test must come first, because AppendUtf8 does not check its argument.
      ok = *p <= 0x10FFFF && AppendUtf8(&db, *p);
   }
   size_t size;
   // PackageResult leaves its output alone on failure, hence the explicit null. The length it
   // reports is not passed on.
   if (!PackageResult(&db, ok, utf8, &size)) {
      *utf8 = nullptr;
      return false;
   }
   return true;
}

ConversionResult ConvertUTF32toUTF8(const uint32_t **sourceStart, const uint32_t *sourceEnd, uint8_t **targetStart,
                                    uint8_t *targetEnd, ConversionFlags flags) {
   ConversionResult result = CONVERSION_OK;
   const uint32_t *source = *sourceStart;
   uint8_t *target = *targetStart;
   while (source < sourceEnd) {
      uint32_t ch = *source;
      if (flags == CONVERSION_STRICT && ch >= 0xD800 && ch <= 0xDFFF) {
         result = CONVERSION_SOURCE_ILLEGAL;
         break;
      }
      // The replacement does not stop the loop; the result is only remembered, and running out of
      // room later overrides it.
      if (ch > 0x10FFFF) {
         ch = 0xFFFD;
         result = CONVERSION_SOURCE_ILLEGAL;
      }
      int bytes = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
      // Room for the whole character is checked before its first byte is written, so the output
      // never ends inside a character.
      if (targetEnd - target < bytes) {
         result = CONVERSION_TARGET_EXHAUSTED;
         break;
      }
      // Fills the bytes from last to first, moving six bits out of ch each time until only the
      // lead byte's bits remain. For U+00E9, target[1] becomes A9, ch becomes 3, and the lead byte
      // is C0|3 = C3.
      switch (bytes) {
      case 4:
         target[3] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
         ch >>= 6;
         [[fallthrough]];
      case 3:
         target[2] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
         ch >>= 6;
         [[fallthrough]];
      case 2:
         target[1] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
         ch >>= 6;
         [[fallthrough]];
      default:
         break;
      }
      static const uint8_t kLead[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
      target[0] = static_cast<uint8_t>(ch | kLead[bytes]);
      target += bytes;
      source++;
   }
   *sourceStart = source;
   *targetStart = target;
   return result;
}
