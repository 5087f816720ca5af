/*
 * Dump fields are read from a stdio stream one character or one line at a time, and a character
 * that ends a field is pushed back with ungetc so the next reader starts on it. The stream
 * position is the state the readers share, and a failed read does not rewind it. Scan interprets a
 * format string over the number collectors and parsers, and ScanCount builds on Scan and
 * BytesLeft. Token reads run on across line breaks while line reads stop at one, so the calls must
 * follow the layout of the text. The housekeeping part is separate: KaspEnforceDumpSpace turns a
 * dump file's path and an option into a directory and a byte limit for TrimDirectory.
 */
#include "zarv/lodun/algo/kaspDump.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "tamsk/lib/brask/system/file.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspOptions.h"

namespace KaspDump {
namespace {

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void SkipWhite(FILE *file) {
   int c;
   while ((c = fgetc(file)) != EOF && IsBlank(c)) {
   }
   if (c != EOF) {
      ungetc(c, file);
   }
}

// The characters of one number; at most 63 of them (no field of the format needs more).
bool CollectNumber(FILE *file, bool allowSign, bool isFloat, std::string &out) {
   // Leading white space goes first, so a number matches even when the format has no blank before
   // its conversion.
   SkipWhite(file);
   out.clear();
   int c;
   while ((c = fgetc(file)) != EOF && out.size() < 63) {
      bool take = std::isdigit(c) || (allowSign && (c == '-' || c == '+') && out.empty());
      if (isFloat && !take) {
         // Letters are taken so that forms strtod knows, such as "1e-5" or "inf", arrive whole;
         // the caller rejects the rest by checking that strtod used the entire text.
         take = c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+' || std::isalpha(c);
      }
      if (!take) {
         break;
      }
      out.push_back(static_cast<char>(c));
   }
   if (c != EOF) {
      ungetc(c, file);
   }
   return !out.empty();
}

bool ParseSigned(const std::string &text, int64_t min, int64_t max, int64_t &out) {
   // strtoll reports overflow only through errno, which it does not reset on success, so errno is
   // cleared first. The end checks refuse a lone "-", which converts nothing, and trailing
   // characters.
   errno = 0;
   char *end = nullptr;
   long long v = strtoll(text.c_str(), &end, 10);
   if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) {
      return false;
   }
   out = v;
   return true;
}

bool ParseUnsigned(const std::string &text, uint64_t max, uint64_t &out) {
   // strtoull accepts "-1" and wraps it to a huge value, so the text must start with a digit.
   if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   unsigned long long v = strtoull(text.c_str(), &end, 10);
   if (errno != 0 || *end != '\0' || v > max) {
      return false;
   }
   out = v;
   return true;
}

// Walks the format and the stream together and stops at the first mismatch. Arguments matched
// before that point have already been written, so a caller must not rely on them after false.
bool ScanV(FILE *file, const char *format, va_list args) {
   std::string number;
   for (const char *p = format; *p != '\0'; ++p) {
      if (IsBlank(static_cast<unsigned char>(*p))) {
         SkipWhite(file);
         continue;
      }
      if (*p != '%') {
         if (fgetc(file) != static_cast<unsigned char>(*p)) {
            return false;
         }
         continue;
      }
      ++p;
      char size = 0;
      // The size letter selects both the accepted range and the pointer type taken from args, so
      // each argument must have exactly the type its conversion names.
      if (*p == 'l' || *p == 'z') {
         size = *p++;
      }
      switch (*p) {
      case 'd': {
         int64_t v;
         bool wide = size == 'l';
         if (!CollectNumber(file, true, false, number) ||
             !ParseSigned(number, wide ? INT64_MIN : INT32_MIN, wide ? INT64_MAX : INT32_MAX, v)) {
            return false;
         }
         if (wide) {
            *va_arg(args, int64_t *) = v;
         } else {
            *va_arg(args, int32_t *) = static_cast<int32_t>(v);
         }
         break;
      }
      case 'u': {
         uint64_t v;
         bool wide = size != 0;
         if (!CollectNumber(file, false, false, number) || !ParseUnsigned(number, wide ? UINT64_MAX : UINT32_MAX, v)) {
            return false;
         }
         if (size == 'z') {
            *va_arg(args, size_t *) = v;
         } else if (wide) {
            *va_arg(args, uint64_t *) = v;
         } else {
            *va_arg(args, uint32_t *) = static_cast<uint32_t>(v);
         }
         break;
      }
      case 'f': {
         if (!CollectNumber(file, true, true, number)) {
            return false;
         }
         char *end = nullptr;
         double v = strtod(number.c_str(), &end);
         if (*end != '\0') {
            return false;
         }
         *va_arg(args, double *) = v;
         break;
      }
      default:
         return false;  // a conversion the format does not use
      }
   }
   return true;
}

}  // namespace

bool Scan(FILE *file, const char *format, ...) {
   va_list args;
   va_start(args, format);
   bool ok = ScanV(file, format, args);
   va_end(args);
   return ok;
}

size_t BytesLeft(FILE *file) {
   struct stat st;
   long pos = ftell(file);
   // Pipes and other streams that are not regular files have no usable size. They report SIZE_MAX,
   // which makes the check in ScanCount pass for such input.
   if (pos < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
      return SIZE_MAX;
   }
   return st.st_size > pos ? static_cast<size_t>(st.st_size - pos) : 0;
}

bool ScanCount(FILE *file, const char *format, size_t &count) {
   int64_t v;
   // Counts are written with "%zu" or "%d"; both read as one wide signed number here.
   std::string wide(format);
   // Both conversions become "%ld" to match the int64_t below. A "-1" is then parsed as a number
   // and refused by the sign test, and a large "%d" count is judged by the file size rather than
   // by the int32_t range.
   size_t at = wide.find("%zu");
   if (at == std::string::npos) {
      at = wide.find("%d");
      if (at == std::string::npos) {
         return false;
      }
      wide.replace(at, 2, "%ld");
   } else {
      wide.replace(at, 3, "%ld");
   }
   // The bytes left are measured after the whole format, including a trailing "\n", has been
   // consumed. For "C\t5\nabcde" that leaves 5 bytes, so 5 passes and 6 would not. The count
   // argument is untouched on failure.
   if (!Scan(file, wide.c_str(), &v) || v < 0 || static_cast<uint64_t>(v) > BytesLeft(file)) {
      return false;
   }
   count = static_cast<size_t>(v);
   return true;
}

void SkipBlanks(FILE *file) {
   int c;
   while ((c = fgetc(file)) == ' ' || c == '\t') {
   }
   if (c != EOF) {
      ungetc(c, file);
   }
}

bool ReadToken(FILE *file, std::string &out) {
   SkipWhite(file);
   std::string word;
   int c;
   // The length is tested before fgetc, so a full word takes no further character from the stream.
   // The rest of a longer word stays there for the next read.
   while (word.size() < 255 && (c = fgetc(file)) != EOF && !IsBlank(c)) {
      word.push_back(static_cast<char>(c));
   }
   // With a full word, c is still its last stored character; pushing it back would make the next
   // read see it twice.
   if (word.size() < 255 && c != EOF) {
      ungetc(c, file);
   }
   if (word.empty()) {
      return false;
   }
   // This also consumes line breaks, so a line read that follows starts at the next text that is
   // not blank, even if that is several lines further on.
   SkipWhite(file);
   out = word == kEmptyString ? std::string() : word;
   return true;
}

bool ReadRawLine(FILE *file, std::string &out) {
   char buffer[256];
   // fgets stops after 255 characters, in which case no line end is found below and the remainder
   // of the line is returned by the next call.
   if (!fgets(buffer, sizeof buffer, file)) {
      return false;
   }
   size_t n = strlen(buffer);
   if (n > 0 && buffer[n - 1] == '\n') {
      buffer[--n] = '\0';
      if (n > 0 && buffer[n - 1] == '\r') {
         buffer[--n] = '\0';
      }
   }
   out.assign(buffer, n);
   return true;
}

bool ReadLine(FILE *file, std::string &out) {
   if (!ReadRawLine(file, out)) {
      return false;
   }
   if (out == kEmptyString) {
      out.clear();
   }
   return true;
}

bool ReadMoRef(FILE *file, Brask::Ref<Pektra::MoRef> &out, bool atEndOfLine) {
   std::string text;
   if (!(atEndOfLine ? ReadRawLine(file, text) : ReadToken(file, text))) {
      return false;
   }
   // The old reference is dropped once the text has been read, so a true result without a
   // reference leaves null and not the caller's former value. A failed read leaves it alone.
   out = nullptr;
   // The first colon separates type and id, so "ResourcePool:resgroup-1:x" gives the id
   // "resgroup-1:x".
   size_t colon = text.find(':');
   if (colon == std::string::npos) {
      return true;  // "NULL_MOREF" among them
   }
   std::string typePart = text.substr(0, colon);
   const std::pair<const char *, const Pektra::Type *> types[] = {
      {"VirtualMachine", Pektra::GetManagedType<Tamsk::VirtualMachine>()},
      {"HostSystem", Pektra::GetManagedType<Tamsk::HostSystem>()},
      {"ResourcePool", Pektra::GetManagedType<Tamsk::ResourcePool>()},
      {"Datastore", Pektra::GetManagedType<Tamsk::Datastore>()},
   };
   for (const auto &[name, type] : types) {
      // A substring match lets a prefixed name such as "tamsk.HostSystem" find its type; the first
      // table entry that matches wins.
      if (typePart.find(name) != std::string::npos) {
         Pektra::MoRef::Get(out, type, text.substr(colon + 1));
         break;
      }
   }
   return true;
}

// The result may point into text, so it is valid only while that string lives unchanged. The
// placeholder keeps an empty field visible to ReadToken, which would otherwise take the following
// word.
const char *StringOrEmpty(const std::string &text) { return text.empty() ? kEmptyString : text.c_str(); }

std::string MoRefText(const Pektra::MoRef *ref) { return ref ? ref->ToString() : std::string(kNullMoRef); }

bool TrimDirectory(const std::string &directory, const std::string &pattern, uint64_t limit) {
   Brask::Ref<Brask::System::File> dir;
   Brask::System::GetSystemFactory()->CreateFile(directory, &dir);
   std::vector<Brask::Ref<Brask::System::File>> files;
   try {
      dir->Find({pattern}, Brask::System::FindCaseSensitive, -1, files);
   } catch (...) {
      return false;
   }
   struct Entry {
      Brask::Ref<Brask::System::File> file;
      int64_t micros;
      uint64_t rounded;
   };
   std::vector<Entry> entries;
   uint64_t total = 0;
   for (auto &file : files) {
      if (file->IsDirectory()) {
         continue;
      }
      int64_t size = std::max<int64_t>(file->GetSize(), 0);
      // Rounds up to whole 4096-byte units: 700000 becomes 171 * 4096 = 700416, 1 becomes 4096 and
      // 0 stays 0.
      uint64_t rounded = (static_cast<uint64_t>(size) + 4095) / 4096 * 4096;
      int64_t micros = 0;  // a time the C library cannot represent sorts first
      try {
         micros = file->GetModificationTime().ToMicros();
      } catch (...) {
      }
      total += rounded;
      entries.push_back({file, micros, rounded});
   }
   if (total <= limit) {
      return true;
   }
   // The stable sort keeps files with equal times in the order Find returned them.
   std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.micros < b.micros; });
   // The bound i + 1 leaves the last entry, the newest, out of reach. With a single entry the loop
   // does not run, and the result is true even above the limit.
   for (size_t i = 0; i + 1 < entries.size() && total > limit; ++i) {
      if (!entries[i].file->Delete()) {
         return false;
      }
      total -= entries[i].rounded;
   }
   return true;
}

}  // namespace KaspDump

void KaspEnforceDumpSpace(const std::string &dumpPath, const KaspOptions &options) {
   int32_t space = options.IntOption(KaspOptions::kDumpSpace);
   // A value below 1 switches trimming off.
   if (dumpPath.empty() || space < 1) {
      return;
   }
   size_t slash = dumpPath.rfind('/');
   // A bare file name or a file directly under "/" is ignored, so neither the working directory
   // nor the root directory is trimmed.
   if (slash == std::string::npos || slash == 0) {
      return;
   }
   // The cast comes before the multiplication because 2048 megabytes already exceed the int32_t
   // range. A failure is logged and not passed on to the caller.
   if (!KaspDump::TrimDirectory(dumpPath.substr(0, slash), "*.dump*", static_cast<uint64_t>(space) * 1048576)) {
      Brask::Service::Log(KaspLogger(), Brask::Service::kLogError, "Failed to enforce dump space");
   }
}
