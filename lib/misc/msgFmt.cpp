/*
 * Turns a printf-style format and its va_list into an array of typed records, and hands such
 * records to the library's engine for formatting. MsgFmt_GetArgs runs MsgFmt_ScanFormat with
 * MsgFmtGetArg1 as the callback, which fills a Collector with one type per argument position; the
 * va_list is read only after the whole format has been accepted. MsgFmt_CollectArgs goes through
 * the same heap array and then packs it into the caller's buffer. Failure texts that need
 * composing sit in one thread-local buffer.
 */
#include "lib/misc/msgFmt.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <vector>

#include "lib/misc/err.h"
#include "lib/string/str.h"
#include "lib/string/strFormat.h"

namespace {

constexpr const char kConversions[] = "ACEFGSXacdefginopsux";
// '*' is not in this set, so the scanner answers "%*d" with -2.
constexpr const char kSpecChars[] = "0123456789.#- +'lLhzZtqjI";

// strchr also finds the terminating zero, so '\0' is excluded here and in IsSpecChar; the loop
// over a specifier relies on that to stop at the end of the format.
bool IsConversion(char c) { return c != '\0' && strchr(kConversions, c) != nullptr; }
bool IsSpecChar(char c) { return c != '\0' && strchr(kSpecChars, c) != nullptr; }

}  // namespace

// Checks a specifier completely before reporting the literal run ahead of it, so "abc%" returns -2
// without a callback. litFunc may be null, but specFunc is called without a check. Positive
// callback results count as success.
int MsgFmt_ScanFormat(MsgFmt_LitFunc *litFunc, MsgFmt_SpecFunc *specFunc, void *clientData, const char *format) {
   enum { kUnknown, kNumbered, kUnnumbered } mode = kUnknown;
   const char *literal = format;
   const char *p = format;
   int count = 0;
   for (;;) {
      const char *percent = strchr(p, '%');
      if (percent == nullptr) {
         if (litFunc == nullptr) return 0;
         // The last run is reported even when it is empty, as after the conversion in "%s".
         int rc = litFunc(clientData, literal, static_cast<int>(strlen(literal)));
         return rc < 0 ? rc : 0;
      }
      const char *q = percent + 1;
      if (*q == '\0') {
         return -2;
      }
      if (*q == '%') {
         // One '%' stays in the literal text: the next run starts at the second.
         if (litFunc != nullptr) {
            int rc = litFunc(clientData, literal, static_cast<int>(percent - literal));
            if (rc < 0) return rc;
         }
         // With p set past the second '%', the next search cannot take that sign for the start of
         // a specifier: "%s%%" gives an empty run above and "%" as its last run.
         literal = q;
         p = q + 1;
         continue;
      }
      const char *pos = nullptr;
      size_t posLength = 0;
      const char *spec = q;
      // Leading digits are a position only when '$' follows: "%2$s" gives pos "2" and spec "s",
      // while in "%10d" spec stays at the digits, which are the width.
      if (*q >= '1' && *q <= '9') {
         const char *d = q;
         while (*d >= '0' && *d <= '9') d++;
         if (*d == '\0') {
            return -2;
         }
         if (*d == '$') {
            pos = q;
            posLength = static_cast<size_t>(d - q);
            spec = d + 1;
         }
      }
      const char *t = spec;
      while (!IsConversion(*t)) {
         if (!IsSpecChar(*t)) {
            return -2;
         }
         t++;
      }
      bool numbered = pos != nullptr;
      if (mode == kUnknown) {
         mode = numbered ? kNumbered : kUnnumbered;
      } else if ((mode == kNumbered) != numbered) {
         // The first conversion fixes the mode: "%1$s %s" fails at its second conversion, after
         // the first has been reported.
         return -2;
      }
      count++;
      char countText[16];
      if (!numbered) {
         // Unnumbered conversions get their ordinal as text, so the callback sees one form of
         // position. The text lives in this iteration's stack buffer, so pos is valid only during
         // the callback.
         Str_Snprintf(countText, sizeof countText, "%d", count);
         pos = countText;
         posLength = strlen(countText);
      }
      if (litFunc != nullptr) {
         int rc = litFunc(clientData, literal, static_cast<int>(percent - literal));
         if (rc < 0) return rc;
      }
      int rc = specFunc(clientData, pos, static_cast<unsigned>(posLength), spec, static_cast<unsigned>(t + 1 - spec));
      if (rc < 0) return rc;
      literal = p = t + 1;
   }
}

namespace {

// Error pointers given out refer to this buffer directly, so the next SetError on the same thread
// overwrites their text.
thread_local char tError[512];

// What MsgFmtGetArg1 gathers during one scan. Both vectors are indexed by position minus one and
// have to grow together; haveError tells MsgFmt_GetArgs that tError explains the negative result.
struct Collector {
   std::vector<MsgFmt_Arg> args;
   std::vector<int> precisions;  // -1 when none; texts only
   bool haveError = false;
};

const char *SetError(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *SetError(const char *format, ...) {
   va_list va;
   va_start(va, format);
   Str_Vsnprintf(tError, sizeof tError, format, va);
   va_end(va);
   return tError;
}

enum Modifier { kNone, kH, kHH, kL, kLL, kBigL, kJ, kT, kZ, kSize };

// Parses flags, width, precision and size modifier in that order, then picks the record type from
// modifier and conversion together. No argument value is read here, because with numbered
// positions a later specifier can describe an earlier argument.
int MsgFmtGetArg1(void *clientData, const char *pos, unsigned int posLength, const char *spec,
                  unsigned int specLength) {
   Collector *c = static_cast<Collector *>(clientData);
   auto bad = [&](int status) {
      SetError("MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"", status,
               static_cast<int>(posLength), pos, static_cast<int>(specLength), spec);
      c->haveError = true;
      return -1;
   };
   long long position = 0;
   for (unsigned i = 0; i < posLength; i++) {
      if (pos[i] < '0' || pos[i] > '9') return bad(1);
      position = position * 10 + (pos[i] - '0');
      // Testing after every digit keeps the number far below the limit of long long, however many
      // digits there are.
      if (position > INT_MAX) return bad(1);
   }
   // An empty pos also ends here, since it leaves the position at 0.
   if (position < 1) return bad(1);

   const char *p = spec;
   const char *end = spec + specLength;
   while (p < end && strchr(" #'+-0", *p) != nullptr) p++;
   while (p < end && *p >= '0' && *p <= '9') p++;
   int precision = -1;
   if (p < end && *p == '.') {
      p++;
      // A '.' without digits means precision 0, as in printf; -1 stays reserved for no precision
      // at all.
      precision = 0;
      while (p < end && *p >= '0' && *p <= '9') {
         precision = precision * 10 + (*p - '0');
         if (precision > 1000000) return bad(2);
         p++;
      }
   }
   Modifier modifier = kNone;
   if (p < end) {
      switch (*p) {
      case 'h':
         // A doubled letter advances p once more inside the expression. "lh" takes only the 'l',
         // and the leftover 'h' then fails the test for a single final conversion.
         modifier = p + 1 < end && p[1] == 'h' ? (p++, kHH) : kH;
         p++;
         break;
      case 'l':
         modifier = p + 1 < end && p[1] == 'l' ? (p++, kLL) : kL;
         p++;
         break;
      case 'L':
      case 'q':
         modifier = kBigL;
         p++;
         break;
      case 'j':
         modifier = kJ;
         p++;
         break;
      case 't':
         modifier = kT;
         p++;
         break;
      case 'z':
      case 'Z':
         modifier = kSize;
         p++;
         break;
      // "I64" counts as ll and "I32" as no modifier; a bare 'I' is size-wide and so leads to a
      // 64-bit integer record.
      case 'I':
         if (p + 2 < end && p[1] == '6' && p[2] == '4') {
            modifier = kLL;
            p += 3;
         } else if (p + 2 < end && p[1] == '3' && p[2] == '2') {
            modifier = kNone;
            p += 3;
         } else {
            modifier = kSize;
            p++;
         }
         break;
      default:
         break;
      }
   }
   // Exactly one character must remain. Comparing p + 1 with end first keeps *p from being read
   // when the specifier is used up.
   if (p + 1 != end || !IsConversion(*p)) {
      return bad(3);
   }
   char conversion = *p;
   uint32_t type;
   switch (conversion) {
   case 'd':
   case 'i':
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      // Variadic promotion passes char and short as int, so h and hh share the 32-bit record; the
      // remaining modifiers select 64 bits.
      type = modifier == kNone || modifier == kH || modifier == kHH ? MSGFMT_ARG_INT32 : MSGFMT_ARG_INT64;
      break;
   case 'c':
   case 'C':
      type = MSGFMT_ARG_INT32;
      break;
   case 'a':
   case 'A':
   case 'e':
   case 'E':
   case 'f':
   case 'F':
   case 'g':
   case 'G':
      // A long double occupies the va_list differently from a double and no record type holds one.
      // 'q' is parsed like 'L', so "%qf" is refused too; p[-1] is the modifier character for the
      // message.
      if (modifier == kBigL || modifier == kJ) {
         SetError("MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"", p[-1], conversion,
                  static_cast<int>(posLength), pos, static_cast<int>(specLength), spec);
         c->haveError = true;
         return -1;
      }
      type = MSGFMT_ARG_FLOAT64;
      break;
   case 'p':
      type = MSGFMT_ARG_PTR64;
      break;
   case 's':
      type = modifier == kL || modifier == kLL || modifier == kBigL || modifier == kJ ? MSGFMT_ARG_STRING32
                                                                                      : MSGFMT_ARG_STRING8;
      break;
   case 'S':
      type = MSGFMT_ARG_STRING32;
      break;
   case 'n':
      // %n stores through its argument instead of printing it, so it gets no record type.
      SetError("MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"", static_cast<int>(posLength), pos,
               static_cast<int>(specLength), spec);
      c->haveError = true;
      return -1;
   default:
      return bad(4);
   }
   size_t index = static_cast<size_t>(position - 1);
   if (index >= c->args.size()) {
      try {
         MsgFmt_Arg none;
         memset(&none, 0, sizeof none);
         // Positions may arrive in any order. Skipped ones keep the zero type MSGFMT_ARG_INVALID:
         // after "%2$s" alone, args[0] is such a gap, which MsgFmt_GetArgs reports as position 1.
         c->args.resize(index + 1, none);
         c->precisions.resize(index + 1, -1);
      } catch (...) {
         SetError("MsgFmtGetArg1: out of memory at arg %d", static_cast<int>(position));
         c->haveError = true;
         return -1;
      }
   }
   MsgFmt_Arg &arg = c->args[index];
   // A position may be used repeatedly if the type agrees: "%1$d %1$x" passes, "%1$s %1$d" fails
   // with old type 6 and new type 1.
   if (arg.type != MSGFMT_ARG_INVALID && arg.type != type) {
      SetError(
         "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new type %d, pos \"%.*s\", "
         "type \"%.*s\"",
         static_cast<int>(position), static_cast<int>(arg.type), static_cast<int>(type), static_cast<int>(posLength),
         pos, static_cast<int>(specLength), spec);
      c->haveError = true;
      return -1;
   }
   arg.type = type;
   if (type == MSGFMT_ARG_STRING8 || type == MSGFMT_ARG_STRING32) {
      c->precisions[index] = precision;
   }
   return 0;
}

// With a precision, strnlen looks at no more than that many bytes, so the source needs no
// terminator within them. The copy is terminated; null means that malloc failed.
char *CopyText(const char *s, int precision) {
   size_t len = precision < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(precision));
   char *out = static_cast<char *>(malloc(len + 1));
   if (out != nullptr) {
      memcpy(out, s, len);
      out[len] = '\0';
   }
   return out;
}

// Widens unit by unit to int32_t, with the precision counting wide characters rather than bytes.
int32_t *CopyWide(const wchar_t *s, int precision) {
   size_t len = precision < 0 ? wcslen(s) : wcsnlen(s, static_cast<size_t>(precision));
   int32_t *out = static_cast<int32_t *>(malloc((len + 1) * sizeof(int32_t)));
   if (out != nullptr) {
      for (size_t i = 0; i < len; i++) out[i] = static_cast<int32_t>(s[i]);
      out[len] = 0;
   }
   return out;
}

}  // namespace

// Accepts a null array. It fits arrays from MsgFmt_GetArgs, whose texts are separate allocations,
// and not those from MsgFmt_CollectArgs, whose texts lie inside the caller's buffer.
void MsgFmt_FreeArgs(MsgFmt_Arg *args, int numArgs) {
   for (int i = 0; args != nullptr && i < numArgs; i++) {
      switch (args[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         free(args[i].v.string8);
         break;
      case MSGFMT_ARG_STRING16:
         free(args[i].v.string16);
         break;
      case MSGFMT_ARG_STRING32:
         free(args[i].v.string32);
         break;
      default:
         break;
      }
   }
   free(args);
}

// Works in three steps: scan the format, refuse gaps, then read the values in position order. The
// outputs args and numArgs are written only on success.
bool MsgFmt_GetArgs(const char *format, va_list va, MsgFmt_Arg **args, int *numArgs, const char **error) {
   Collector c;
   const char *failure = nullptr;
   int rc;
   try {
      rc = MsgFmt_ScanFormat(nullptr, MsgFmtGetArg1, &c, format);
   } catch (...) {
      rc = -1;
      failure = "MsgFmt_GetArgs: out of memory";
   }
   if (rc < 0) {
      if (failure == nullptr) {
         // A callback failure has its text in tError already; -2 comes from the scanner itself,
         // which composes none.
         failure = c.haveError ? tError
                   : rc == -2  ? "MsgFmt_GetArgs: error in format string"
                               : SetError("MsgFmt_GetArgs: error %d", rc);
      }
      if (error) *error = failure;
      return false;
   }
   // va_arg must know the type of every argument it steps over, so a gap has to be refused before
   // the first read.
   for (size_t i = 0; i < c.args.size(); i++) {
      if (c.args[i].type == MSGFMT_ARG_INVALID) {
         if (error) *error = SetError("MsgFmt_GetArgs: gap in arguments at position %d", static_cast<int>(i + 1));
         return false;
      }
   }
   // Asking for at least one record keeps a format without arguments from looking like a failed
   // allocation. Zeroed memory also leaves alternate null and the text pointer null for a null
   // argument.
   MsgFmt_Arg *out = static_cast<MsgFmt_Arg *>(calloc(c.args.size() ? c.args.size() : 1, sizeof(MsgFmt_Arg)));
   if (out == nullptr) {
      if (error) *error = "MsgFmt_GetArgs: out of memory";
      return false;
   }
   size_t n = c.args.size();
   for (size_t i = 0; i < n; i++) {
      MsgFmt_Arg &a = out[i];
      a.type = c.args[i].type;
      bool copyFailed = false;
      switch (a.type) {
      case MSGFMT_ARG_INT32:
         a.v.signed32 = va_arg(va, int32_t);
         break;
      case MSGFMT_ARG_INT64:
         a.v.signed64 = va_arg(va, int64_t);
         break;
      case MSGFMT_ARG_PTR64:
         a.v.ptr = va_arg(va, const void *);
         break;
      case MSGFMT_ARG_FLOAT64:
         a.v.float64 = va_arg(va, double);
         break;
      case MSGFMT_ARG_STRING8: {
         const char *s = va_arg(va, const char *);
         if (s != nullptr) {
            // The lookup needs the caller's own pointer, not the copy: a text with equal content
            // at another address is kept as an ordinary string. -1 means no error number belongs
            // to it.
            int number = Err_TextToErrno(s);
            a.v.string8 = CopyText(s, c.precisions[i]);
            copyFailed = a.v.string8 == nullptr;
            if (number != -1) {
               a.type = MSGFMT_ARG_ERRNO;
               a.e.type = MSGFMT_ERRNO_SET;
               a.e.number = number;
            }
         }
         break;
      }
      case MSGFMT_ARG_STRING32: {
         const wchar_t *s = va_arg(va, const wchar_t *);
         if (s != nullptr) {
            a.v.string32 = CopyWide(s, c.precisions[i]);
            copyFailed = a.v.string32 == nullptr;
         }
         break;
      }
      default:
         break;
      }
      if (copyFailed) {
         // Record i holds no text because its copy failed, so releasing the first i records covers
         // all the copies.
         MsgFmt_FreeArgs(out, static_cast<int>(i));
         if (error) *error = "MsgFmt_GetArgs: out of memory";
         return false;
      }
   }
   *args = out;
   *numArgs = static_cast<int>(n);
   return true;
}

// Sizes everything from the heap array first and copies only if it fits. On failure *bufSize keeps
// its value and the heap array is released.
bool MsgFmt_CollectArgs(const char *format, va_list va, void *buf, size_t *bufSize, MsgFmt_Arg **args, int *numArgs,
                        const char **error) {
   MsgFmt_Arg *heap = nullptr;
   int count = 0;
   if (!MsgFmt_GetArgs(format, va, &heap, &count, error)) {
      return false;
   }
   size_t used = count * sizeof(MsgFmt_Arg);
   for (int i = 0; i < count; i++) {
      if (heap[i].type == MSGFMT_ARG_STRING8 || heap[i].type == MSGFMT_ARG_ERRNO) {
         used += heap[i].v.string8 ? strlen(heap[i].v.string8) + 1 : 0;
      } else if (heap[i].type == MSGFMT_ARG_STRING32 && heap[i].v.string32) {
         size_t len = 0;
         while (heap[i].v.string32[len] != 0) len++;
         used += (len + 1) * sizeof(int32_t);
      }
   }
   // A misaligned buffer is refused with the same text as one that is too small, because the
   // records are written straight to its start.
   if (used > *bufSize || reinterpret_cast<uintptr_t>(buf) % alignof(MsgFmt_Arg) != 0) {
      MsgFmt_FreeArgs(heap, count);
      if (error) *error = "MsgFmt_GetArgs: out of memory";
      return false;
   }
   MsgFmt_Arg *out = static_cast<MsgFmt_Arg *>(buf);
   // Wide texts first, right after the array, so that they stay aligned; byte texts after them.
   char *cursor = static_cast<char *>(buf) + count * sizeof(MsgFmt_Arg);
   for (int pass = 0; pass < 2; pass++) {
      for (int i = 0; i < count; i++) {
         // Only the first pass copies records; doing it again in the second would put the heap
         // pointers back over the wide ones already redirected. Null texts stay null through this
         // copy.
         if (pass == 0) out[i] = heap[i];
         bool wide = heap[i].type == MSGFMT_ARG_STRING32;
         bool bytes = heap[i].type == MSGFMT_ARG_STRING8 || heap[i].type == MSGFMT_ARG_ERRNO;
         if (pass == 0 && wide && heap[i].v.string32) {
            size_t len = 0;
            while (heap[i].v.string32[len] != 0) len++;
            memcpy(cursor, heap[i].v.string32, (len + 1) * sizeof(int32_t));
            out[i].v.string32 = reinterpret_cast<int32_t *>(cursor);
            cursor += (len + 1) * sizeof(int32_t);
         } else if (pass == 1 && bytes && heap[i].v.string8) {
            size_t len = strlen(heap[i].v.string8) + 1;
            memcpy(cursor, heap[i].v.string8, len);
            out[i].v.string8 = cursor;
            cursor += len;
         }
      }
   }
   // By now each non-null text pointer in out refers to buf, so the heap texts can go.
   MsgFmt_FreeArgs(heap, count);
   *bufSize = used;
   *args = out;
   *numArgs = count;
   return true;
}

// In "@&!*@*@(msg.id)shown" the identifier starts at offset 8 and *idEnd is the ')' at offset 14,
// so the text begins at *idEnd + 1. An empty identifier is accepted; the outputs stay untouched on
// failure.
bool MsgFmt_FindMessageId(const char *text, const char **idStart, const char **idEnd) {
   if (strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) != 0 || text[MSG_MAGIC_LEN] != '(') {
      return false;
   }
   const char *close = strchr(text + MSG_MAGIC_LEN + 1, ')');
   if (close == nullptr) {
      return false;
   }
   *idStart = text + MSG_MAGIC_LEN + 1;
   *idEnd = close;
   return true;
}

// The engine parses the format itself instead of using MsgFmt_ScanFormat, so forms the scanner
// refuses, such as "%*d" or "%5%", can still be formatted from records built by hand.
int MsgFmt_FormatWithArgs(char **buf, size_t size, const char *format, const MsgFmt_Arg *args, int numArgs) {
   return StrFormat_EngineRecordsLocale(buf, size, format, args, numArgs);
}
