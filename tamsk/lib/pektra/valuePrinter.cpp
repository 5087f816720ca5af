// Value and byte printers for log messages.

#include "tamsk/lib/pektra/valuePrinter.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/simpleTextVisitor.h"

namespace Pektra {

void ThrowingTruncatingWriter::Write(const char *data, int32_t length) {
   if (length < 0) {
      return;
   }
   uint64_t room = _limit - _written;
   if (static_cast<uint64_t>(length) > room) {
      if (room > 0) {
         _target->Write(data, static_cast<int32_t>(room));
      }
      throw StopVisiting();
   }
   _target->Write(data, length);
   _written += static_cast<uint64_t>(length);
}

void PrintValueTruncated(Brask::Writer &writer, const Any *value, uint64_t limit, uint32_t options) {
   Brask::Ref<Brask::Writer> out(&writer);
   if (limit != kNoPrintLimit) {
      out = Brask::Ref<Brask::Writer>(new ThrowingTruncatingWriter(writer, limit));
   }
   try {
      if (!value) {
         out->Write("(null)", 6);
         return;
      }
      try {
         PrintValueAsText(*out, value, options);
      } catch (const Brask::Exception &e) {
         Brask::Format(*out, "\nFormat Fault %1", &e);
      }
   } catch (const StopVisiting &) {
   }
}

void FormatValueArg(Brask::Writer &writer, const void *value, uint64_t limit) {
   auto *v = static_cast<const Any *>(*static_cast<const void *const *>(value));
   PrintValueTruncated(writer, v, limit, SimpleTextVisitor::kHideSecrets);
}

void FormatBinaryArg(Brask::Writer &writer, const void *bytes, size_t count) {
   static const char kDigits[] = "0123456789abcdef";
   auto *p = static_cast<const unsigned char *>(bytes);
   std::string text;
   text.reserve(count * 2 + count / 4);
   for (size_t i = 0; i < count; ++i) {
      text += kDigits[p[i] >> 4];
      text += kDigits[p[i] & 0xF];
      if (i % 4 == 3 && i + 1 < count) {
         text += ' ';
      }
   }
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

}  // namespace Pektra
