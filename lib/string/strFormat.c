/*
 * The printf engine of the C base library. It follows the classic BSD vfprintf layout: literal runs
 * and converted fields are gathered as pieces and copied to the sink in batches, padding comes from
 * two fixed tables, and positional arguments are typed by one scan of the whole format.
 */

#include "lib/string/strFormat.h"

#include <limits.h>
#include <locale.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "lib/misc/msgFmt.h"

#define PAD_SIZE 16
static const char blanks[PAD_SIZE] = "                ";
static const char zeroes[PAD_SIZE] = "0000000000000000";
static const char xdigs_lower[] = "0123456789abcdef";
static const char xdigs_upper[] = "0123456789ABCDEF";

#define NPIECES 8
/* Digit work buffer of the floating-point conversions, NUL included. */
#define FLOAT_DIGITS 349

/* Flags of one conversion directive. */
enum {
   ALT = 0x1,
   LADJUST = 0x2,
   ZEROPAD = 0x4,
   GROUPING = 0x8,
   /* Length modifiers. */
   CHARINT = 0x10,
   SHORTINT = 0x20,
   LONGINT = 0x40,
   LLONGINT = 0x80, /* ll, L, q, I64: long long, or long double for e, f, g */
   INTMAXT = 0x100,
   PTRDIFFT = 0x200,
   SIZET = 0x400,
};

/* Type codes of the positional argument table. */
enum ArgType {
   T_UNUSED,
   TP_SHORT,
   T_INT,
   T_U_INT,
   TP_INT,
   T_LONG,
   T_U_LONG,
   TP_LONG,
   T_LLONG,
   T_U_LLONG,
   TP_LLONG,
   T_PTRDIFFT,
   TP_PTRDIFFT,
   T_SIZET,
   TP_SIZET,
   T_INTMAXT,
   T_UINTMAXT,
   TP_INTMAXT,
   TP_VOID,
   TP_CHAR,
   TP_SCHAR,
   T_DOUBLE,
   T_LONG_DOUBLE,
   T_WINT,
   TP_WCHAR,
};

/* One 16-byte value slot. */
typedef union {
   intmax_t i;
   uintmax_t u;
   void *p;
   double d;
   long double ld;
} ArgValue;

#define STATIC_TYPES 8
#define STATIC_VALUES 7

typedef struct {
   const char *p;
   size_t len;
} Piece;

typedef struct {
   char **slot;
   char *buf;
   size_t size;
   size_t used;
   bool heap;
   Piece pieces[NPIECES];
   int npieces;
   size_t pending;
} Sink;

/*
 * Where the arguments come from: the caller's variable argument list, or (when records is set) an
 * array of message-argument records, which every conversion checks for the type it needs.
 */
typedef struct {
   va_list ap;
   va_list start; /* the list as passed, for the positional table */
   const MsgFmt_Arg *records;
   int recordCount;
   const char *format;
   int nextArg; /* 1-based position of the next unnumbered argument */
   ArgValue *table; /* null until the first positional reference */
   ArgValue staticTable[STATIC_VALUES + 1];
   int tableSize;
   bool failed;
} Args;

/* ---- sink ---- */

static bool SinkFlush(Sink *s) {
   if (s->npieces == 0) {
      return true;
   }
   if (s->heap && s->used + s->pending + 1 > s->size) {
      size_t needed = s->used + s->pending + 1;
      size_t newSize = (needed + s->size - 1) / s->size * s->size;
      char *grown = realloc(s->buf, newSize);
      if (grown == NULL) {
         return false;
      }
      s->buf = grown;
      s->size = newSize;
   }
   for (int i = 0; i < s->npieces; ++i) {
      size_t n = s->pieces[i].len;
      if (!s->heap) {
         size_t room = s->size > s->used + 1 ? s->size - 1 - s->used : 0;
         if (n > room) {
            n = room;
         }
      }
      memcpy(s->buf + s->used, s->pieces[i].p, n);
      s->used += n;
   }
   s->npieces = 0;
   s->pending = 0;
   return true;
}

static bool SinkPut(Sink *s, const char *p, size_t len) {
   if (len == 0) {
      return true;
   }
   s->pieces[s->npieces].p = p;
   s->pieces[s->npieces].len = len;
   s->pending += len;
   if (++s->npieces == NPIECES) {
      return SinkFlush(s);
   }
   return true;
}

static bool SinkPad(Sink *s, int howMany, const char *with) {
   while (howMany > 0) {
      int n = howMany > PAD_SIZE ? PAD_SIZE : howMany;
      if (!SinkPut(s, with, (size_t)n)) {
         return false;
      }
      howMany -= n;
   }
   return true;
}

/* ---- argument typing and fetching ---- */

static enum ArgType IntType(int flags, bool isSigned) {
   if (flags & LLONGINT) {
      return isSigned ? T_LLONG : T_U_LLONG;
   }
   if (flags & INTMAXT) {
      return isSigned ? T_INTMAXT : T_UINTMAXT;
   }
   if (flags & PTRDIFFT) {
      return T_PTRDIFFT;
   }
   if (flags & SIZET) {
      return T_SIZET;
   }
   if (flags & LONGINT) {
      return isSigned ? T_LONG : T_U_LONG;
   }
   return isSigned ? T_INT : T_U_INT;
}

static enum ArgType ConversionType(char ch, int flags) {
   switch (ch) {
   case 'D':
      return T_LONG;
   case 'O':
   case 'U':
      return T_U_LONG;
   case 'd':
   case 'i':
      return IntType(flags, true);
   case 'o':
   case 'u':
   case 'x':
   case 'X':
      return IntType(flags, false);
   case 'c':
      return (flags & LONGINT) ? T_WINT : T_INT;
   case 'C':
      return T_WINT;
   case 's':
      return (flags & LONGINT) ? TP_WCHAR : TP_CHAR;
   case 'S':
      return TP_WCHAR;
   case 'p':
      return TP_VOID;
   case 'n':
      if (flags & CHARINT) {
         return TP_SCHAR;
      }
      if (flags & SHORTINT) {
         return TP_SHORT;
      }
      if (flags & (LONGINT | LLONGINT | INTMAXT | PTRDIFFT | SIZET)) {
         return TP_LLONG;
      }
      return TP_INT;
   case 'e':
   case 'E':
   case 'f':
   case 'F':
   case 'g':
   case 'G':
      return (flags & LLONGINT) ? T_LONG_DOUBLE : T_DOUBLE;
   default:
      return T_UNUSED;
   }
}

static ArgValue FetchFromList(va_list *ap, enum ArgType type) {
   ArgValue v;
   memset(&v, 0, sizeof v);
   switch (type) {
   case T_UNUSED:
   case T_INT:
      v.i = va_arg(*ap, int);
      break;
   case T_WINT:
      v.i = (intmax_t)va_arg(*ap, wint_t);
      break;
   case T_U_INT:
      v.u = va_arg(*ap, unsigned int);
      break;
   case T_LONG:
      v.i = va_arg(*ap, long);
      break;
   case T_U_LONG:
      v.u = va_arg(*ap, unsigned long);
      break;
   case T_LLONG:
      v.i = va_arg(*ap, long long);
      break;
   case T_U_LLONG:
      v.u = va_arg(*ap, unsigned long long);
      break;
   case T_PTRDIFFT:
      v.i = va_arg(*ap, ptrdiff_t);
      break;
   case T_SIZET:
      v.u = va_arg(*ap, size_t);
      break;
   case T_INTMAXT:
      v.i = va_arg(*ap, intmax_t);
      break;
   case T_UINTMAXT:
      v.u = va_arg(*ap, uintmax_t);
      break;
   case T_DOUBLE:
      v.d = va_arg(*ap, double);
      break;
   case T_LONG_DOUBLE:
      v.ld = va_arg(*ap, long double);
      break;
   default: /* every pointer kind */
      v.p = va_arg(*ap, void *);
      break;
   }
   return v;
}

typedef struct {
   unsigned char *types;
   unsigned char inlineTypes[STATIC_TYPES];
   int size;
   int maxIndex;
   bool ok;
} TypeTable;

static void RecordType(TypeTable *t, int index, enum ArgType type) {
   if (!t->ok || index <= 0) {
      return;
   }
   if (index >= t->size) {
      int newSize = t->size * 2 > index + 1 ? t->size * 2 : index + 1;
      unsigned char *grown;
      if (t->types == t->inlineTypes) {
         grown = malloc((size_t)newSize);
         if (grown != NULL) {
            memcpy(grown, t->inlineTypes, (size_t)t->size);
         }
      } else {
         grown = realloc(t->types, (size_t)newSize);
      }
      if (grown == NULL) {
         t->ok = false;
         return;
      }
      memset(grown + t->size, T_UNUSED, (size_t)(newSize - t->size));
      t->types = grown;
      t->size = newSize;
   }
   t->types[index] = (unsigned char)type;
   if (index > t->maxIndex) {
      t->maxIndex = index;
   }
}

/* Applies a length modifier character (and the digits of I32/I64); false for any other. */
static bool ParseModifier(char ch, const char **fmt, int *flags) {
   switch (ch) {
   case 'h':
      *flags |= (*flags & SHORTINT) ? CHARINT : SHORTINT;
      return true;
   case 'l':
      *flags |= (*flags & LONGINT) ? LLONGINT : LONGINT;
      return true;
   case 'L':
   case 'q':
      *flags |= LLONGINT;
      return true;
   case 'j':
      *flags |= INTMAXT;
      return true;
   case 't':
      *flags |= PTRDIFFT;
      return true;
   case 'z':
   case 'Z':
      *flags |= SIZET;
      return true;
   case 'I':
      if ((*fmt)[0] == '6' && (*fmt)[1] == '4') {
         *flags |= LLONGINT;
         *fmt += 2;
      } else if ((*fmt)[0] == '3' && (*fmt)[1] == '2') {
         *fmt += 2;
      } else {
         *flags |= SIZET;
      }
      return true;
   default:
      return false;
   }
}

/* Reads a decimal number; *after is left on the first non-digit. */
static int ReadNumber(const char *p, const char **after) {
   long n = 0;
   while (*p >= '0' && *p <= '9') {
      if (n < INT_MAX) {
         n = n * 10 + (*p - '0');
      }
      ++p;
   }
   *after = p;
   return n > INT_MAX ? INT_MAX : (int)n;
}

/*
 * One pass over the whole format recording the type of every argument position; width and
 * precision arguments are int. Returns false when the table cannot be allocated.
 */
static bool FindArguments(const char *fmt, TypeTable *t) {
   int next = 1;
   t->types = t->inlineTypes;
   t->size = STATIC_TYPES;
   t->maxIndex = 0;
   t->ok = true;
   memset(t->inlineTypes, T_UNUSED, sizeof t->inlineTypes);
   for (;;) {
      while (*fmt != '\0' && *fmt != '%') {
         ++fmt;
      }
      if (*fmt == '\0') {
         break;
      }
      ++fmt;
      int flags = 0;
      for (;;) {
         char ch = *fmt++;
         if (ch == ' ' || ch == '#' || ch == '-' || ch == '+' || ch == '\'' || ch == '0') {
            continue;
         }
         if (ch == '.') {
            continue;
         }
         if (ch == '*') {
            const char *q;
            int n = ReadNumber(fmt, &q);
            if (*q == '$' && q != fmt) {
               RecordType(t, n, T_INT);
               fmt = q + 1;
            } else {
               RecordType(t, next++, T_INT);
            }
            continue;
         }
         if (ch >= '1' && ch <= '9') {
            const char *q;
            int n = ReadNumber(fmt - 1, &q);
            if (*q == '$') {
               next = n;
               fmt = q + 1;
            } else {
               fmt = q;
            }
            continue;
         }
         if (ParseModifier(ch, &fmt, &flags)) {
            continue;
         }
         if (ch == '\0') {
            return t->ok;
         }
         enum ArgType type = ConversionType(ch, flags);
         if (type != T_UNUSED) {
            RecordType(t, next++, type);
         }
         break;
      }
   }
   return t->ok;
}

static bool BuildTable(Args *a) {
   TypeTable t;
   bool ok = FindArguments(a->format, &t);
   if (ok) {
      if (t.maxIndex > STATIC_VALUES) {
         a->table = calloc((size_t)t.maxIndex + 1, sizeof(ArgValue));
         ok = a->table != NULL;
      } else {
         a->table = a->staticTable;
      }
   }
   if (ok) {
      va_list ap;
      va_copy(ap, a->start);
      for (int i = 1; i <= t.maxIndex; ++i) {
         a->table[i] = FetchFromList(&ap, (enum ArgType)t.types[i]);
      }
      va_end(ap);
      a->tableSize = t.maxIndex + 1;
   }
   if (t.types != t.inlineTypes) {
      free(t.types);
   }
   return ok;
}

/* Readies the arguments for a positional reference. Records are addressed directly. */
static bool UsePositions(Args *a) { return a->records != NULL || a->table != NULL || BuildTable(a); }

/*
 * The record at a 1-based index as the given argument type; a record of another type, a position
 * out of range, %n and long double fail the call. A 32-bit integer record may serve a long, size
 * or ptrdiff conversion: *type then becomes T_INT, so that the value is read as 32 bits (signed or
 * not as the conversion says).
 */
__attribute__((noinline)) static ArgValue RecordArg(Args *a, enum ArgType *type, int index) {
   ArgValue v;
   memset(&v, 0, sizeof v);
   if (index < 1 || index > a->recordCount) {
      a->failed = true;
      return v;
   }
   const MsgFmt_Arg *r = &a->records[index - 1];
   switch (*type) {
   case T_INT:
   case T_U_INT:
   case T_WINT:
      if (r->type == MSGFMT_ARG_INT32) {
         v.i = r->v.signed32;
         return v;
      }
      break;
   case T_LONG:
   case T_U_LONG:
   case T_PTRDIFFT:
   case T_SIZET:
      if (r->type == MSGFMT_ARG_INT32) {
         v.i = r->v.signed32;
         *type = T_INT;
         return v;
      }
      /* fall through */
   case T_LLONG:
   case T_U_LLONG:
   case T_INTMAXT:
   case T_UINTMAXT:
      if (r->type == MSGFMT_ARG_INT64) {
         v.i = r->v.signed64;
         return v;
      }
      break;
   case T_DOUBLE:
      if (r->type == MSGFMT_ARG_FLOAT64) {
         v.d = r->v.float64;
         return v;
      }
      break;
   case TP_VOID:
      if (r->type == MSGFMT_ARG_PTR64) {
         v.p = (void *)r->v.ptr;
         return v;
      }
      if (r->type == MSGFMT_ARG_PTR32) {
         v.p = (void *)(uintptr_t)r->v.unsigned32;
         return v;
      }
      break;
   case TP_CHAR:
      if (r->type == MSGFMT_ARG_STRING8 || r->type == MSGFMT_ARG_ERRNO) {
         const char *text = r->alternate;
         const char *idStart;
         const char *idEnd;
         if (text == NULL && r->v.string8 != NULL) {
            /* A catalogue text prints without its marker and identifier. */
            text = MsgFmt_FindMessageId(r->v.string8, &idStart, &idEnd) ? idEnd + 1 : r->v.string8;
         }
         v.p = (void *)text;
         return v;
      }
      break;
   case TP_WCHAR:
      if (r->type == MSGFMT_ARG_STRING32) {
         v.p = r->v.string32;
         return v;
      }
      break;
   default: /* %n's pointers and long double */
      break;
   }
   a->failed = true;
   return v;
}

/*
 * The argument at a position, or the next one when position is 0. A record source may narrow
 * *type (see RecordArg).
 */
static inline __attribute__((always_inline)) ArgValue GetArg(Args *a, enum ArgType *type, int position) {
   if (a->records != NULL) {
      return RecordArg(a, type, position > 0 ? position : a->nextArg++);
   }
   if (a->table != NULL) {
      int index = position > 0 ? position : a->nextArg++;
      if (index < a->tableSize) {
         return a->table[index];
      }
      a->failed = true;
      ArgValue zero;
      memset(&zero, 0, sizeof zero);
      return zero;
   }
   a->nextArg++;
   return FetchFromList(&a->ap, *type);
}

static intmax_t SignedValue(ArgValue v, enum ArgType type, int flags) {
   intmax_t x = v.i;
   if (type == T_INT || type == T_U_INT || type == T_UNUSED) {
      if (flags & CHARINT) {
         return (signed char)x;
      }
      if (flags & SHORTINT) {
         return (short)x;
      }
      return (int)x;
   }
   if (type == T_LONG) {
      return (long)x;
   }
   return x;
}

static uintmax_t UnsignedValue(ArgValue v, enum ArgType type, int flags) {
   uintmax_t x = v.u;
   if (type == T_U_INT || type == T_INT) {
      if (flags & CHARINT) {
         return (unsigned char)x;
      }
      if (flags & SHORTINT) {
         return (unsigned short)x;
      }
      return (unsigned int)x;
   }
   if (type == T_U_LONG) {
      return (unsigned long)x;
   }
   return x;
}

/* ---- conversions ---- */

typedef struct {
   const char *grouping;
   char thousandsSep;
   const char *decimalPoint;
   size_t decimalPointLen;
} LocaleData;

/*
 * Writes the digits of value backwards ending at end; returns the first digit. Decimal output is
 * grouped with the locale's separator when asked to.
 */
static char *UltoA(uintmax_t value, int base, const char *xdigs, bool group, const LocaleData *loc, char *end) {
   char *cp = end;
   const char *grp = loc->grouping;
   int ndig = 0;
   bool grouping = group && base == 10 && loc->thousandsSep != '\0' && grp != NULL && *grp > 0 && *grp != CHAR_MAX;
   do {
      *--cp = xdigs[value % (unsigned)base];
      value /= (unsigned)base;
      ++ndig;
      if (grouping && value != 0 && ndig == *grp) {
         *--cp = loc->thousandsSep;
         ndig = 0;
         if (grp[1] != '\0') {
            ++grp;
            if (*grp <= 0 || *grp == CHAR_MAX) {
               grouping = false;
            }
         }
      }
   } while (value != 0);
   return cp;
}

/* Bytes of the UTF-8 sequence announced by a lead byte (1 for anything that is not a lead). */
static int Utf8SequenceLength(unsigned char lead) {
   if (lead >= 0xF0 && lead < 0xF8) {
      return 4;
   }
   if (lead >= 0xE0 && lead < 0xF0) {
      return 3;
   }
   if (lead >= 0xC0 && lead < 0xE0) {
      return 2;
   }
   return 1;
}

size_t StrFormat_Utf8Prefix(const char *text, size_t limit) {
   if (limit == 0) {
      return 0;
   }
   size_t i = limit - 1;
   while (i > 0 && ((unsigned char)text[i] & 0xC0) == 0x80) {
      --i;
   }
   if (((unsigned char)text[i] & 0xC0) == 0x80) {
      return limit; /* no lead byte at all: not UTF-8, keep the bytes */
   }
   return i + (size_t)Utf8SequenceLength((unsigned char)text[i]) > limit ? i : limit;
}

static size_t EncodeUtf8(uint32_t c, char *out) {
   if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
   }
   if (c < 0x80) {
      out[0] = (char)c;
      return 1;
   }
   if (c < 0x800) {
      out[0] = (char)(0xC0 | (c >> 6));
      out[1] = (char)(0x80 | (c & 0x3F));
      return 2;
   }
   if (c > 0x10FFFF) {
      c = 0xFFFD;
   }
   if (c < 0x10000) {
      out[0] = (char)(0xE0 | (c >> 12));
      out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
      out[2] = (char)(0x80 | (c & 0x3F));
      return 3;
   }
   out[0] = (char)(0xF0 | (c >> 18));
   out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
   out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
   out[3] = (char)(0x80 | (c & 0x3F));
   return 4;
}

/*
 * A wide string (UTF-32 elements) as new UTF-8 text; with a precision at most that many bytes and
 * never a partial character. Null when the work buffer cannot be allocated.
 */
static char *WideToUtf8(const wchar_t *ws, int prec, size_t *outLen) {
   size_t count = 0;
   while (ws[count] != 0) {
      ++count;
   }
   size_t cap = prec >= 0 ? (size_t)prec : count * 4;
   char *out = malloc(cap + 1);
   if (out == NULL) {
      return NULL;
   }
   size_t len = 0;
   for (size_t i = 0; i < count; ++i) {
      char seq[4];
      size_t n = EncodeUtf8((uint32_t)ws[i], seq);
      if (len + n > cap) {
         break;
      }
      memcpy(out + len, seq, n);
      len += n;
   }
   out[len] = '\0';
   *outLen = len;
   return out;
}

/* Case-insensitive test of a digit string against a word. */
static bool SameWord(const char *a, const char *word) {
   for (; *word != '\0'; ++a, ++word) {
      char c = *a;
      if (c >= 'A' && c <= 'Z') {
         c = (char)(c - 'A' + 'a');
      }
      if (c != *word) {
         return false;
      }
   }
   return *a == '\0';
}

/* Appends to a text being built; the caller sized the buffer. */
typedef struct {
   char *p;
   size_t len;
} Text;

static void TextAdd(Text *t, const char *s, size_t n) {
   memcpy(t->p + t->len, s, n);
   t->len += n;
}

static void TextChar(Text *t, char c) { t->p[t->len++] = c; }

/* The integer part of a fixed layout: digits up to the decimal exponent, grouped when asked. */
static void FixedIntegerPart(Text *t, const char *digits, int ndig, int decpt, bool group, const LocaleData *loc) {
   if (decpt <= 0) {
      TextChar(t, '0');
      return;
   }
   const char *grp = loc->grouping;
   bool grouping = group && loc->thousandsSep != '\0' && grp != NULL && *grp > 0 && *grp != CHAR_MAX;
   /* Group boundaries are counted from the right, so mark them first. */
   char marks[FLOAT_DIGITS];
   memset(marks, 0, sizeof marks);
   if (grouping) {
      int pos = decpt;
      for (;;) {
         pos -= *grp;
         if (pos <= 0) {
            break;
         }
         marks[pos] = 1;
         if (grp[1] != '\0') {
            ++grp;
            if (*grp <= 0 || *grp == CHAR_MAX) {
               break;
            }
         }
      }
   }
   for (int i = 0; i < decpt; ++i) {
      if (marks[i]) {
         TextChar(t, loc->thousandsSep);
      }
      TextChar(t, i < ndig ? digits[i] : '0');
   }
}

/*
 * Lays a floating-point value out into text (without sign). Returns false when the digit string
 * does not fit the work buffer.
 */
static bool FormatFloat(double value, char ch, int prec, int flags, const LocaleData *loc, Text *t, char *sign,
                        bool *special) {
   char digits[FLOAT_DIGITS];
   int decpt = 0;
   int negative = 0;
   bool alt = (flags & ALT) != 0;
   char lower = (char)(ch | 0x20);
   int rc;
   if (lower == 'f') {
      rc = fcvt_r(value, prec, &decpt, &negative, digits, sizeof digits);
      if (rc == 0 && (size_t)(decpt > 0 ? decpt : 0) + (size_t)prec + 1 > sizeof digits) {
         rc = -1;
      }
   } else {
      int ndigits = lower == 'e' ? prec + 1 : prec;
      rc = (size_t)ndigits + 1 > sizeof digits ? -1 : ecvt_r(value, ndigits, &decpt, &negative, digits, sizeof digits);
   }
   if (rc != 0) {
      return false;
   }
   if (negative) {
      *sign = '-';
   }
   const char *d = digits;
   if (*d == '-') {
      *sign = '-';
      ++d;
   }
   if (SameWord(d, "inf") || SameWord(d, "nan")) {
      const char *word = SameWord(d, "inf") ? (ch == lower ? "inf" : "INF") : (ch == lower ? "nan" : "NAN");
      TextAdd(t, word, 3);
      *special = true;
      return true;
   }
   int ndig = (int)strlen(d);
   while (ndig > 1 && d[ndig - 1] == '0') {
      --ndig;
   }
   if (ndig == 1 && d[0] == '0') {
      ndig = 0;
   }
   bool eStyle = lower == 'e';
   bool trim = false;
   if (lower == 'g') {
      int exponent = decpt - 1;
      if (ndig == 0) {
         exponent = 0; /* zero */
         decpt = 1;
      }
      eStyle = exponent < -4 || exponent >= prec;
      prec = eStyle ? prec - 1 : prec - 1 - exponent;
      trim = !alt;
   }
   if (eStyle) {
      int exponent = ndig == 0 ? 0 : decpt - 1;
      TextChar(t, ndig > 0 ? d[0] : '0');
      int frac = trim ? (ndig - 1 < prec ? ndig - 1 : prec) : prec;
      if (frac < 0) {
         frac = 0;
      }
      if (frac > 0 || alt) {
         TextAdd(t, loc->decimalPoint, loc->decimalPointLen);
      }
      for (int i = 1; i <= frac; ++i) {
         TextChar(t, i < ndig ? d[i] : '0');
      }
      TextChar(t, lower == ch ? 'e' : 'E');
      TextChar(t, exponent < 0 ? '-' : '+');
      char expBuf[16];
      char *e =
         UltoA((uintmax_t)(exponent < 0 ? -exponent : exponent), 10, xdigs_lower, false, loc, expBuf + sizeof expBuf);
      if (expBuf + sizeof expBuf - e < 2) {
         TextChar(t, '0');
      }
      TextAdd(t, e, (size_t)(expBuf + sizeof expBuf - e));
      return true;
   }
   if (ndig == 0) {
      decpt = 1;
   }
   FixedIntegerPart(t, d, ndig, decpt, (flags & GROUPING) != 0, loc);
   int frac = prec;
   if (trim) {
      int significant = ndig - decpt;
      frac = significant < 0 ? 0 : (significant < prec ? significant : prec);
   }
   if (frac > 0 || alt) {
      TextAdd(t, loc->decimalPoint, loc->decimalPointLen);
   }
   for (int j = 0; j < frac; ++j) {
      int pos = decpt + j;
      TextChar(t, pos >= 0 && pos < ndig ? d[pos] : '0');
   }
   return true;
}

/* ---- the engine ---- */

static LocaleData MakeLocale(const char *grouping, char thousandsSep, const char *decimalPoint) {
   LocaleData loc;
   loc.grouping = grouping != NULL ? grouping : "";
   loc.thousandsSep = thousandsSep;
   loc.decimalPoint = decimalPoint != NULL && *decimalPoint != '\0' ? decimalPoint : ".";
   loc.decimalPointLen = strnlen(loc.decimalPoint, 16);
   return loc;
}

static LocaleData CurrentLocale(void) {
   struct lconv *lc = localeconv();
   char sep = lc->thousands_sep != NULL ? lc->thousands_sep[0] : '\0';
   return MakeLocale(lc->grouping, sep, lc->decimal_point);
}

/* The one engine; the argument source in a is set up by the entry that called it. */
static int Format(char **buffer, size_t size, const LocaleData *locale, const char *format, Args *a) {
   Sink sink;
   memset(&sink, 0, sizeof sink);
   sink.slot = buffer;
   const LocaleData loc = *locale;

   if (*buffer == NULL) {
      size_t flen = strlen(format);
      sink.heap = true;
      sink.size = flen == 0 ? 1 : (flen / 64 + 1) * 64;
      sink.buf = malloc(sink.size);
      if (sink.buf == NULL) {
         return -1;
      }
   } else {
      sink.buf = *buffer;
      sink.size = size;
   }

   a->format = format;
   a->nextArg = 1;

   long total = 0;
   bool ok = true;
   const char *fmt = format;
   /* Work buffers that live until the conversion's pieces are flushed. */
   char numBuf[160];
   char textBuf[FLOAT_DIGITS * 2 + 64];
   char mbBuf[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
   char *wideText = NULL;

   while (ok) {
      const char *run = fmt;
      while (*fmt != '\0' && *fmt != '%') {
         ++fmt;
      }
      if (fmt != run) {
         size_t n = (size_t)(fmt - run);
         if ((long)n > INT_MAX - total) {
            ok = false;
            break;
         }
         total += (long)n;
         ok = SinkPut(&sink, run, n);
         if (!ok) {
            break;
         }
      }
      if (*fmt == '\0') {
         break;
      }
      ++fmt;

      int flags = 0;
      int width = 0;
      int prec = -1;
      char signChar = '\0';
      int position = 0;
      char ch;
      /* Parse flags, width, precision and modifiers up to the conversion character. */
      for (;;) {
         ch = *fmt++;
         if (ch == ' ') {
            if (signChar == '\0') {
               signChar = ' ';
            }
         } else if (ch == '+') {
            signChar = '+';
         } else if (ch == '#') {
            flags |= ALT;
         } else if (ch == '-') {
            flags |= LADJUST;
         } else if (ch == '\'') {
            flags |= GROUPING;
         } else if (ch == '*' || ch == '.') {
            bool isPrec = ch == '.';
            if (isPrec && *fmt != '*') {
               prec = ReadNumber(fmt, &fmt);
               continue;
            }
            if (isPrec) {
               ++fmt;
            }
            const char *q;
            int n = ReadNumber(fmt, &q);
            int argPos = 0;
            if (q != fmt && *q == '$') {
               argPos = n;
               fmt = q + 1;
               if (!UsePositions(a)) {
                  ok = false;
                  break;
               }
            }
            enum ArgType intType = T_INT;
            int v = (int)GetArg(a, &intType, argPos).i;
            if (isPrec) {
               prec = v < 0 ? -1 : v;
            } else if (v < 0) {
               flags |= LADJUST;
               width = v == INT_MIN ? INT_MAX : -v;
            } else {
               width = v;
            }
         } else if (ch == '0') {
            flags |= ZEROPAD;
         } else if (ch >= '1' && ch <= '9') {
            const char *q;
            int n = ReadNumber(fmt - 1, &q);
            fmt = q;
            if (*q == '$') {
               ++fmt;
               position = n;
               a->nextArg = n;
               if (!UsePositions(a)) {
                  ok = false;
                  break;
               }
            } else {
               width = n;
            }
         } else if (ParseModifier(ch, &fmt, &flags)) {
            continue;
         } else {
            break;
         }
      }
      if (!ok) {
         break;
      }
      if (ch == '\0') {
         break; /* a '%' at the end of the format ends the output */
      }
      (void)position;

      const char *cp = NULL; /* the field's text */
      size_t size = 0;
      char sign = '\0';
      const char *prefix = NULL; /* "0x" or "0X" */
      int dprec = 0; /* minimum digits of integer conversions */
      enum ArgType type = ConversionType(ch, flags);

      if (ch == 'D' || ch == 'O' || ch == 'U') {
         flags |= LONGINT;
         ch = (char)(ch | 0x20);
      }
      switch (ch) {
      case 'd':
      case 'i': {
         ArgValue arg = GetArg(a, &type, 0);
         intmax_t v = SignedValue(arg, type, flags);
         uintmax_t magnitude = v < 0 ? (uintmax_t)0 - (uintmax_t)v : (uintmax_t)v;
         sign = v < 0 ? '-' : signChar;
         char *end = numBuf + sizeof numBuf;
         if (prec >= 0) {
            flags &= ~ZEROPAD;
         }
         dprec = prec;
         if (magnitude != 0 || prec != 0) {
            cp = UltoA(magnitude, 10, xdigs_lower, (flags & GROUPING) != 0, &loc, end);
            size = (size_t)(end - cp);
         }
         break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'p': {
         uintmax_t v;
         int base = ch == 'o' ? 8 : ch == 'u' ? 10 : 16;
         const char *xdigs = (ch == 'x') ? xdigs_lower : xdigs_upper;
         if (ch == 'p') {
            v = (uintptr_t)GetArg(a, &type, 0).p;
            flags &= ~(ZEROPAD | ALT);
         } else {
            ArgValue arg = GetArg(a, &type, 0);
            v = UnsignedValue(arg, type, flags);
         }
         if (prec >= 0) {
            flags &= ~ZEROPAD;
         }
         dprec = prec;
         char *end = numBuf + sizeof numBuf;
         if (v != 0 || prec != 0) {
            cp = UltoA(v, base, xdigs, base == 10 && (flags & GROUPING) != 0, &loc, end);
         } else {
            cp = end;
         }
         if (base == 8 && (flags & ALT) && (cp == end || *cp != '0')) {
            char *digits = (char *)cp;
            *--digits = '0';
            cp = digits;
         }
         if (base == 16 && (flags & ALT) && v != 0) {
            prefix = ch == 'x' ? "0x" : "0X";
         }
         size = (size_t)(end - cp);
         break;
      }
      case 'c':
      case 'C':
         if (type == T_WINT) {
            mbstate_t state;
            memset(&state, 0, sizeof state);
            size_t n = wcrtomb(mbBuf, (wchar_t)GetArg(a, &type, 0).i, &state);
            if (n == (size_t)-1) {
               ok = false;
               break;
            }
            cp = mbBuf;
            size = n;
         } else {
            mbBuf[0] = (char)GetArg(a, &type, 0).i;
            cp = mbBuf;
            size = 1;
         }
         break;
      case 's':
      case 'S': {
         const void *p = GetArg(a, &type, 0).p;
         if (p == NULL) {
            cp = "(null)";
            size = prec >= 0 && prec < 6 ? (size_t)prec : 6;
         } else if (type == TP_WCHAR) {
            free(wideText);
            wideText = WideToUtf8((const wchar_t *)p, prec, &size);
            if (wideText == NULL) {
               ok = false;
               break;
            }
            cp = wideText;
         } else {
            cp = (const char *)p;
            if (prec >= 0) {
               size = strnlen(cp, (size_t)prec);
               /* The collector cut record texts to their precision in bytes; cut them alike. */
               if (size == (size_t)prec && a->records == NULL) {
                  size = StrFormat_Utf8Prefix(cp, size);
               }
            } else {
               size = strlen(cp);
            }
         }
         break;
      }
      case 'n': {
         void *p = GetArg(a, &type, 0).p;
         if (a->failed) {
            break; /* the record source never stores a count */
         }
         if (p != NULL) {
            if (type == TP_SCHAR) {
               *(signed char *)p = (signed char)total;
            } else if (type == TP_SHORT) {
               *(short *)p = (short)total;
            } else if (type == TP_LLONG) {
               *(int64_t *)p = total;
            } else {
               *(int *)p = (int)total;
            }
         }
         continue;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
         ArgValue v = GetArg(a, &type, 0);
         double value = type == T_LONG_DOUBLE ? (double)v.ld : v.d;
         if (prec < 0) {
            prec = 6;
         } else if (prec == 0 && (ch == 'g' || ch == 'G')) {
            prec = 1;
         }
         Text t = {textBuf, 0};
         bool special = false;
         if (!FormatFloat(value, ch, prec, flags, &loc, &t, &sign, &special)) {
            ok = false;
            break;
         }
         if (sign == '\0') {
            sign = signChar;
         }
         if (special) {
            flags &= ~ZEROPAD;
         }
         cp = textBuf;
         size = t.len;
         break;
      }
      default:
         /* A literal character, '%' included, is a one-character field. */
         mbBuf[0] = ch;
         cp = mbBuf;
         size = 1;
         break;
      }
      if (!ok || a->failed) {
         ok = false;
         break;
      }

      long realsz = dprec > (long)size ? dprec : (long)size;
      if (sign != '\0') {
         ++realsz;
      }
      if (prefix != NULL) {
         realsz += 2;
      }
      long fieldWidth = width > realsz ? width : realsz;
      if (fieldWidth > INT_MAX - total) {
         ok = false;
         break;
      }
      if ((flags & (LADJUST | ZEROPAD)) == 0) {
         ok = ok && SinkPad(&sink, (int)(width - realsz), blanks);
      }
      if (sign != '\0') {
         ok = ok && SinkPut(&sink, &sign, 1);
      }
      if (prefix != NULL) {
         ok = ok && SinkPut(&sink, prefix, 2);
      }
      if ((flags & (LADJUST | ZEROPAD)) == ZEROPAD) {
         ok = ok && SinkPad(&sink, (int)(width - realsz), zeroes);
      }
      ok = ok && SinkPad(&sink, dprec - (int)size, zeroes);
      ok = ok && SinkPut(&sink, cp, size);
      if (flags & LADJUST) {
         ok = ok && SinkPad(&sink, (int)(width - realsz), blanks);
      }
      total += fieldWidth;
      /* The pieces may point into this conversion's work buffers. */
      ok = ok && SinkFlush(&sink);
   }
   /* A fixed buffer keeps what was produced before a failure. */
   if (ok || !sink.heap) {
      ok = SinkFlush(&sink) && ok;
   }

   free(wideText);
   if (a->table != NULL && a->table != a->staticTable) {
      free(a->table);
   }

   if (sink.heap) {
      if (!ok) {
         free(sink.buf);
         return -1;
      }
      sink.buf[sink.used] = '\0';
      *buffer = sink.buf;
      return (int)total;
   }
   if (sink.size > 0) {
      sink.buf[sink.used] = '\0';
   }
   return ok ? (int)total : -1;
}

/* Everything but the value table, which is filled before it is read. */
static void ClearArgs(Args *a) {
   a->records = NULL;
   a->recordCount = 0;
   a->table = NULL;
   a->tableSize = 0;
   a->failed = false;
}

static int FormatList(char **buffer, size_t size, const LocaleData *loc, const char *format, va_list args) {
   Args a;
   ClearArgs(&a);
   va_copy(a.ap, args);
   va_copy(a.start, args);
   int n = Format(buffer, size, loc, format, &a);
   va_end(a.start);
   va_end(a.ap);
   return n;
}

int StrFormat_Engine(char **buffer, size_t size, const char *grouping, char thousandsSep, const char *decimalPoint,
                     const char *format, va_list args) {
   LocaleData loc = MakeLocale(grouping, thousandsSep, decimalPoint);
   return FormatList(buffer, size, &loc, format, args);
}

int StrFormat_EngineLocale(char **buffer, size_t size, const char *format, va_list args) {
   LocaleData loc = CurrentLocale();
   return FormatList(buffer, size, &loc, format, args);
}

static int FormatRecords(char **buffer, size_t size, const LocaleData *loc, const char *format,
                         const MsgFmt_Arg *records, int count) {
   Args a;
   ClearArgs(&a);
   a.records = records;
   a.recordCount = records != NULL && count > 0 ? count : 0;
   /* An empty array still selects the record source. */
   static const MsgFmt_Arg none[1];
   if (a.records == NULL) {
      a.records = none;
   }
   return Format(buffer, size, loc, format, &a);
}

int StrFormat_EngineRecords(char **buffer, size_t size, const char *grouping, char thousandsSep,
                            const char *decimalPoint, const char *format, const struct MsgFmt_Arg *records, int count) {
   LocaleData loc = MakeLocale(grouping, thousandsSep, decimalPoint);
   return FormatRecords(buffer, size, &loc, format, records, count);
}

int StrFormat_EngineRecordsLocale(char **buffer, size_t size, const char *format, const struct MsgFmt_Arg *records,
                                  int count) {
   LocaleData loc = CurrentLocale();
   return FormatRecords(buffer, size, &loc, format, records, count);
}
