/*
 * Expands format texts with the placeholders %1 to %9 from arguments wrapped as tagged FormatArg
 * values. The public overloads collect the addresses of their arguments in an array; FormatArgs
 * then walks the format, copies literal text and calls Print for each placeholder it meets, and
 * Print picks the conversion by the argument's tag. The string variants reserve room from the
 * estimated lengths first and then run the same walk through a StackStringWriter. Strings, objects
 * and exceptions are reached through pointers, so they must stay alive until the call returns.
 */
#include "tamsk/lib/brask/main/formatter.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "lib/string/str.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/backtrace.h"

namespace Brask {

namespace {

// Being noreturn, this also lets EstimateLength end its switch without a return value.
[[noreturn]] void NotReached(int line) { Panic("NOT_REACHED %s:%d\n", __FILE__, line); }

// Writer takes a 32-bit signed length, so longer data goes out in pieces: 3000000000 bytes become
// one write of 2147483647 and one of 852516353. An empty text causes no write at all.
void WriteBytes(Writer &writer, const char *data, size_t length) {
   while (length > 0) {
      int32_t piece = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
      writer.Write(data, piece);
      data += piece;
      length -= static_cast<size_t>(piece);
   }
}

// The text must not be null; Print puts kNull in place of null pointers before coming here.
void WriteText(Writer &writer, const char *text) { WriteBytes(writer, text, std::strlen(text)); }

constexpr char kNull[] = "(null)";

// Applies a caller's printf format into a bounded buffer with the C base library's engine, so that
// every formatted text of the process follows one set of conversion rules. A result that does not
// fit is cut back to a whole UTF-8 character; callers only pass formats whose output fits.
void PrintSpec(Writer &writer, size_t size, const char *spec, ...) {
   // The output is bounded by size and not by this array, so a caller's size must not exceed 64;
   // the largest that Print passes is 50.
   char buffer[64];
   if (spec == nullptr) {
      return;
   }
   va_list args;
   va_start(args, spec);
   int n = Str_Vsnprintf(buffer, size, spec, args);
   va_end(args);
   WriteBytes(writer, buffer, n >= 0 ? static_cast<size_t>(n) : std::strlen(buffer));
}

void WriteUnsigned(Writer &writer, uint64_t value, bool negative) {
   if (!negative && value <= 9) {
      char digit = static_cast<char>('0' + value);
      writer.Write(&digit, 1);
      return;
   }
   // Digits come out lowest first, so the buffer is filled from its end: 305 stores 5, 0, 3 and p
   // then points at the 3. The longest 64-bit value has 20 digits, which with a sign still fits in
   // 24.
   char buffer[24];
   char *end = buffer + sizeof buffer;
   char *p = end;
   do {
      *--p = static_cast<char>('0' + value % 10);
      value /= 10;
   } while (value != 0);
   if (negative) {
      *--p = '-';
   }
   writer.Write(p, static_cast<int32_t>(end - p));
}

void WriteSigned(Writer &writer, int64_t value) {
   // For -5 the cast gives 2^64 - 5, and subtracting that from 0 wraps round to 5.
   if (value < 0) {
      // The magnitude is computed unsigned so that the most negative value prints correctly.
      WriteUnsigned(writer, 0 - static_cast<uint64_t>(value), true);
   } else {
      WriteUnsigned(writer, static_cast<uint64_t>(value), false);
   }
}

// Writes for example "N5Brask21InvalidStateExceptionE(Invalid state)"; the name is that of the
// dynamic type and stays mangled.
void WriteExceptionHead(Writer &writer, const std::exception &e) {
   WriteText(writer, RecordedTypeName(typeid(e)));
   writer.Write("(", 1);
   WriteText(writer, e.what());
   writer.Write(")", 1);
}

// The frames every exception shares (its own construction path) are left out.
void WriteExceptionBacktrace(Writer &writer, const Throwable &e) {
   const System::BacktraceSettings &settings = System::GetBacktraceSettings();
   // A configured size of zero switches exception backtraces off, leaving only the head.
   if (settings.exceptionBacktraceLogSize == 0) {
      return;
   }
   System::Backtrace *backtrace = e.GetBacktrace();
   if (backtrace == nullptr) {
      return;
   }
   const System::BacktraceFrames *frames = backtrace->GetFrames();
   // Scans down from the last common frame and stops at the first position where both stacks
   // agree. With three common frames, if index 2 differs and index 1 matches, k becomes 2 and
   // index 0 is not compared. The check against count keeps a short backtrace from being read past
   // its end; no match gives 0.
   size_t k = settings.commonFrames.size();
   while (k > 0 && (k - 1 >= frames->count || frames->frames[k - 1] != settings.commonFrames[k - 1])) {
      --k;
   }
   std::string text;
   backtrace->Format(text, 0, static_cast<int32_t>(k), settings.exceptionBacktraceLogSize, 1);
   // Written only once a backtrace is certain, so an exception without one stays on a single line.
   writer.Write("\n", 1);
   WriteBytes(writer, text.data(), text.size());
}

}  // namespace

// The tag decides which member of _value is read, so a new tag needs a case both here and in
// EstimateLength; a tag without one ends in NotReached.
void FormatArg::Print(Writer &writer) const {
   switch (_type) {
   case kBool:
      if (_value.b) {
         writer.Write("true", 4);
      } else {
         writer.Write("false", 5);
      }
      break;
   case kChar:
      writer.Write(&_value.c, 1);
      break;
   case kCharSpec:
      // Going through unsigned char avoids sign extension: the byte 0xE9 is passed as 233, not as
      // 4294967273 where char is signed.
      PrintSpec(writer, 5, _spec, static_cast<unsigned>(static_cast<unsigned char>(_value.c)));
      break;
   case kInt32:
   case kInt64:
      // Both widths are read as 64 bits, so a 32-bit value must have been stored sign-extended.
      WriteSigned(writer, _value.i64);
      break;
   case kUint32:
   case kUint64:
      WriteUnsigned(writer, _value.u64, false);
      break;
   case kInt32Spec:
      // Variadic arguments must have the width the conversion expects, so the value is narrowed
      // back to 32 bits for a format such as "%d".
      PrintSpec(writer, 24, _spec, static_cast<int32_t>(_value.i64));
      break;
   case kUint32Spec:
      PrintSpec(writer, 24, _spec, static_cast<uint32_t>(_value.u64));
      break;
   case kInt64Spec:
      PrintSpec(writer, 50, _spec, static_cast<long>(_value.i64));
      break;
   case kUint64Spec:
      PrintSpec(writer, 50, _spec, static_cast<unsigned long>(_value.u64));
      break;
   case kCString:
      WriteText(writer, _value.p ? static_cast<const char *>(_value.p) : kNull);
      break;
   case kString: {
      const std::string &s = *static_cast<const std::string *>(_value.p);
      WriteBytes(writer, s.data(), s.size());
      break;
   }
   case kObject:
      if (_value.p == nullptr) {
         WriteText(writer, kNull);
      } else {
         // The text is held in a local because WriteBytes needs its storage until the write is
         // done.
         std::string text = static_cast<const Object *>(_value.p)->ToString();
         WriteBytes(writer, text.data(), text.size());
      }
      break;
   case kPointer:
      // A null pointer gets no special text here and prints as sixteen zeros.
      PrintSpec(writer, 20, "%016lx", reinterpret_cast<unsigned long>(_value.p));
      break;
   case kPointerSpec:
      PrintSpec(writer, 20, _spec, _value.p);
      break;
   case kFloat:
      // Without a format of their own the two types print differently: a float 0.5 gives
      // "0.500000", a double 0.5 gives "0.5".
      PrintSpec(writer, 50, "%f", _value.d);
      break;
   case kDouble:
      PrintSpec(writer, 50, "%g", _value.d);
      break;
   case kFloatSpec:
   case kDoubleSpec:
      PrintSpec(writer, 50, _spec, _value.d);
      break;
   case kXmlNode:
      if (_value.p == nullptr) {
         WriteText(writer, kNull);
      } else {
         // The callback is reached only for a non-null node; the kCallback case below makes no
         // such check, so its callback has to cope with whatever value was stored.
         _callback(writer, &_value, _spec);
      }
      break;
   case kStdException:
      if (_value.p == nullptr) {
         WriteText(writer, kNull);
      } else {
         WriteExceptionHead(writer, *static_cast<const std::exception *>(_value.p));
      }
      break;
   case kThrowable:
      if (_value.p == nullptr) {
         WriteText(writer, kNull);
      } else {
         // The pointer is stored untyped and the cast adjusts nothing, so it must have been stored
         // as the address of the Throwable part.
         const Throwable &e = *static_cast<const Throwable *>(_value.p);
         WriteExceptionHead(writer, e);
         WriteExceptionBacktrace(writer, e);
      }
      break;
   case kCallback:
      _callback(writer, &_value, _spec);
      break;
   default:
      NotReached(__LINE__);
   }
}

// The results only size the reservation in FormatAppendArgs. A guess that is too low costs a
// reallocation and one too high some spare memory, but the text is the same.
size_t FormatArg::EstimateLength() const {
   switch (_type) {
   case kBool:
      return _value.b ? 4 : 5;
   case kChar:
   case kCharSpec:
      return 1;
   case kInt32:
   case kInt32Spec:
   case kUint32:
   case kUint32Spec: {
      // Seen as unsigned, a negative number is large and gets 11, the length of "-2147483648".
      uint32_t v = static_cast<uint32_t>(_value.u64);
      return v <= 99 ? 2 : v <= 9999 ? 4 : 11;
   }
   case kInt64:
   case kInt64Spec:
   case kUint64:
   case kUint64Spec:
      // Negative values again count as large; 20 covers both "-9223372036854775808" and the
      // largest unsigned value.
      return _value.u64 <= 999999 ? 6 : 20;
   case kCString:
      // Six is the length of "(null)", which Print writes for a null pointer.
      return _value.p ? std::strlen(static_cast<const char *>(_value.p)) : 6;
   case kString:
      return static_cast<const std::string *>(_value.p)->size();
   case kObject:
   case kStdException:
   case kThrowable:
      return 200;
   case kPointer:
   case kPointerSpec:
      return 8;
   case kFloat:
   case kFloatSpec:
   case kDouble:
   case kDoubleSpec:
      return 22;
   case kXmlNode:
      return 100;
   case kCallback:
      return 50;
   default:
      NotReached(__LINE__);
   }
}

void FormatArg::AppendTo(std::string &out) const {
   StackStringWriter writer(out);
   Print(writer);
}

void FormatArg::ToString(std::string &out) const {
   // Clearing first makes this variant replace the old content, where AppendTo keeps it.
   out.clear();
   AppendTo(out);
}

std::string FormatArg::ToString() const {
   std::string out;
   AppendTo(out);
   return out;
}

// With the arguments 3 and 10, "%1 of %2%%" gives "3 of 10%". A placeholder is one digit long, so
// "%10" is the first argument followed by a literal 0. Arguments may be used repeatedly, in any
// order or not at all.
void FormatArgs(Writer &writer, const char *format, const FormatArg *const *args, size_t count) {
   const char *p = format;
   while (*p != '\0') {
      const char *run = p;
      while (*p != '\0' && *p != '%') {
         ++p;
      }
      if (p != run) {
         WriteBytes(writer, run, static_cast<size_t>(p - run));
      }
      if (*p == '\0') {
         break;
      }
      char next = p[1];
      if (next == '\0') {
         break;  // a lone trailing '%' is dropped
      }
      if (next >= '1' && next <= '9') {
         size_t index = static_cast<size_t>(next - '1');
         if (index < count) {
            args[index]->Print(writer);
         } else {
            // A placeholder without an argument stays visible rather than vanishing.
            writer.Write(p, 2);
         }
      } else if (next == '%') {
         writer.Write("%", 1);
      } else {
         // Other pairs, such as "%d" or "%0", are copied unchanged.
         writer.Write(p, 2);
      }
      p += 2;
   }
}

void FormatAppendArgs(std::string &out, const char *format, const FormatArg *const *args, size_t count) {
   // Each argument is assumed to replace one two-character placeholder. For "id %1" with the
   // number 7 and an empty out that is 5 - 2 + 2 = 5. The comparison keeps the unsigned
   // subtraction from wrapping when the format is shorter than its assumed placeholders.
   size_t formatLength = std::strlen(format);
   size_t estimate = formatLength > 2 * count ? formatLength - 2 * count : 0;
   estimate += out.size();
   for (size_t i = 0; i < count; ++i) {
      estimate += args[i]->EstimateLength();
   }
   // Growing only when needed avoids a reserve call below the current capacity, which older
   // library versions may treat as a request to shrink.
   if (out.capacity() < estimate) {
      out.reserve(estimate);
   }
   StackStringWriter writer(out);
   FormatArgs(writer, format, args, count);
}

// Taking n from the array keeps the count in step with the list. The array holds addresses of the
// parameters, so it is valid only inside the overload that expands the macro.
#define BRASK_ARGS(...)                     \
   const FormatArg *args[] = {__VA_ARGS__}; \
   constexpr size_t n = sizeof args / sizeof args[0]

void Format(Writer &w, const char *f, FA a1) {
   BRASK_ARGS(&a1);
   FormatArgs(w, f, args, n);
}
void Format(Writer &w, const char *f, FA a1, FA a2) {
   BRASK_ARGS(&a1, &a2);
   FormatArgs(w, f, args, n);
}
void Format(Writer &w, const char *f, FA a1, FA a2, FA a3) {
   BRASK_ARGS(&a1, &a2, &a3);
   FormatArgs(w, f, args, n);
}
void Format(Writer &w, const char *f, FA a1, FA a2, FA a3, FA a4) {
   BRASK_ARGS(&a1, &a2, &a3, &a4);
   FormatArgs(w, f, args, n);
}
void Format(Writer &w, const char *f, FA a1, FA a2, FA a3, FA a4, FA a5) {
   BRASK_ARGS(&a1, &a2, &a3, &a4, &a5);
   FormatArgs(w, f, args, n);
}
void Format(Writer &w, const char *f, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6) {
   BRASK_ARGS(&a1, &a2, &a3, &a4, &a5, &a6);
   FormatArgs(w, f, args, n);
}
void Format(Writer &w, const char *f, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6, FA a7) {
   BRASK_ARGS(&a1, &a2, &a3, &a4, &a5, &a6, &a7);
   FormatArgs(w, f, args, n);
}
void Format(Writer &w, const char *f, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6, FA a7, FA a8) {
   BRASK_ARGS(&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8);
   FormatArgs(w, f, args, n);
}
// Nine arguments are the limit of the placeholder syntax, which has only the digits 1 to 9.
void Format(Writer &w, const char *f, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6, FA a7, FA a8, FA a9) {
   BRASK_ARGS(&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9);
   FormatArgs(w, f, args, n);
}

void FormatAppend(std::string &out, const char *f, FA a1) {
   BRASK_ARGS(&a1);
   FormatAppendArgs(out, f, args, n);
}
void FormatAppend(std::string &out, const char *f, FA a1, FA a2) {
   BRASK_ARGS(&a1, &a2);
   FormatAppendArgs(out, f, args, n);
}
void FormatAppend(std::string &out, const char *f, FA a1, FA a2, FA a3) {
   BRASK_ARGS(&a1, &a2, &a3);
   FormatAppendArgs(out, f, args, n);
}
void FormatAppend(std::string &out, const char *f, FA a1, FA a2, FA a3, FA a4) {
   BRASK_ARGS(&a1, &a2, &a3, &a4);
   FormatAppendArgs(out, f, args, n);
}
void FormatAppend(std::string &out, const char *f, FA a1, FA a2, FA a3, FA a4, FA a5) {
   BRASK_ARGS(&a1, &a2, &a3, &a4, &a5);
   FormatAppendArgs(out, f, args, n);
}

// Expands to a whole function body including its return, and expects the format parameter to be
// named f.
#define BRASK_TO_STRING(...)          \
   std::string out;                   \
   BRASK_ARGS(__VA_ARGS__);           \
   FormatAppendArgs(out, f, args, n); \
   return out

std::string FormatToString(const char *f, FA a1) { BRASK_TO_STRING(&a1); }
std::string FormatToString(const char *f, FA a1, FA a2) { BRASK_TO_STRING(&a1, &a2); }
std::string FormatToString(const char *f, FA a1, FA a2, FA a3) { BRASK_TO_STRING(&a1, &a2, &a3); }
std::string FormatToString(const char *f, FA a1, FA a2, FA a3, FA a4) { BRASK_TO_STRING(&a1, &a2, &a3, &a4); }
std::string FormatToString(const char *f, FA a1, FA a2, FA a3, FA a4, FA a5) {
   BRASK_TO_STRING(&a1, &a2, &a3, &a4, &a5);
}
std::string FormatToString(const char *f, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6) {
   BRASK_TO_STRING(&a1, &a2, &a3, &a4, &a5, &a6);
}
std::string FormatToString(const char *f, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6, FA a7, FA a8) {
   BRASK_TO_STRING(&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8);
}

}  // namespace Brask
