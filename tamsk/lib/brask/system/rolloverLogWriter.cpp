/*
 * Spreads a stream of log records over numbered files of bounded size. A record that fits into
 * _remaining goes straight to _current; a longer one makes Write roll to the next file first and,
 * if it exceeds a whole file, split it. The roller supplies the files and does the clean-up after
 * a roll, while the two section functors write opening and closing lines that are not counted
 * against the limit. A failure during a roll is carried in an exception_ptr until the record is
 * written.
 */
#include "tamsk/lib/brask/system/rolloverLogWriter.h"

#include <unistd.h>

#include <typeinfo>
#include <utility>

#include "lib/misc/productInfo.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/dateTime.h"

namespace Brask::System {

RolloverLogWriterImpl::RolloverLogWriterImpl(int64_t maxFileSize, const Ref<FileRoller> &roller,
                                             LogSectionFunctor onOpen, LogSectionFunctor onClose)
    : _remaining(maxFileSize),
      _maxFileSize(maxFileSize),
      _roller(roller),
      _onOpen(std::move(onOpen)),
      _onClose(std::move(onClose)) {
   _roller->NextWriter(&_current);
   _onOpen(_current.GetPtr());
   _roller->FinishRoll();
}

RolloverLogWriterImpl::~RolloverLogWriterImpl() = default;

void RolloverLogWriterImpl::Write(const char *data, int32_t length) {
   if (!_current) {
      throw InvalidStateException("Invalid state");
   }
   // An exact fit does not roll: with a limit of 20, two records of 10 bytes leave _remaining at
   // 0, and the next byte opens a new file.
   if (_remaining >= length) {
      _current->Write(data, length);
      _remaining -= length;
      return;
   }
   std::exception_ptr failure;
   Roll(failure);
   Flush();
   while (length > 0 && length > _remaining) {
      // The cast cannot truncate, since _remaining is below length here. With a limit of 100, a
      // record of 250 bytes goes out as 100, 100 and 50.
      auto part = static_cast<int32_t>(_remaining);
      _current->Write(data, part);
      _remaining -= part;
      data += part;
      length -= part;
      if (length > 0) {
         Roll(failure);
      }
   }
   if (length > 0) {
      _current->Write(data, length);
      _remaining -= length;
   }
   if (failure) {
      std::rethrow_exception(failure);
   }
}

// The new file is in place before the old one gets its closing line and is closed, and only a
// closed file is handed to the clean-up, so no record lands in a file that is compressed away.
void RolloverLogWriterImpl::Roll(std::exception_ptr &failure) {
   // Reset before the attempt, so that a failed roll gets a full allowance too; otherwise the very
   // next record would try to roll again.
   _remaining = _maxFileSize;
   Ref<Writer> next;
   try {
      _roller->NextWriter(&next);
      _onOpen(next.GetPtr());
   } catch (...) {
      if (next) {
         try {
            next->Close();
         } catch (...) {
         }
      }
      WriteRollFailure(std::current_exception());
      if (!failure) {
         failure = std::current_exception();
      }
      return;
   }
   Ref<Writer> old = std::exchange(_current, next);
   try {
      _onClose(old.GetPtr());
      old->Close();
   } catch (...) {
      if (!failure) {
         failure = std::current_exception();
      }
      // If _onClose threw, the first Close was not reached, so the file is closed here; a second
      // error is dropped in favour of the one already kept.
      try {
         old->Close();
      } catch (...) {
      }
   }
   old = nullptr;
   try {
      _roller->FinishRoll();
   } catch (...) {
      // _current is already the new file at this point, so the failure line lands there.
      WriteRollFailure(std::current_exception());
      if (!failure) {
         failure = std::current_exception();
      }
   }
}

void RolloverLogWriterImpl::WriteRollFailure(std::exception_ptr failure) {
   std::string line;
   try {
      std::rethrow_exception(failure);
   } catch (const Throwable &e) {
      line = FormatToString("Failed to roll: %1", e.GetMessage());
   } catch (const std::exception &e) {
      line = FormatToString("Failed to roll: %1(%2)", e.what(), RecordedTypeName(typeid(e)));
   } catch (...) {
      line = "Failed to roll: unknown exception";
   }
   line += '\n';
   _current->Write(line.data(), static_cast<int32_t>(line.size()));
}

void RolloverLogWriterImpl::Close() {
   if (_current) {
      // Moved out first, so that _current is empty even if Close throws.
      Ref<Writer> current = std::move(_current);
      current->Close();
   }
}

void RolloverLogWriterImpl::Flush() {
   if (_current) {
      _current->Flush();
   }
}

void WriteLogHeader(Writer *writer) {
   if (writer == nullptr) {
      return;
   }
   DateTime now = DateTime::Now();
   char date[16];
   char time[16];
   char zone[8];
   DateTime::FormatDate(now, date);
   DateTime::FormatTime(now, time, sizeof time);
   DateTime::FormatZone(now, zone);
   const char *name = ProductInfo_GetName();
   const char *version = ProductInfo_GetVersion();
   Format(*writer,
          "%1T%2%3 - time the service was last started, Section for %4, pid=%5, version=%6, build=%7, option=%8\n",
          date, time, zone, name ? name : "", static_cast<int32_t>(::getpid()), version ? version : "",
          ProductInfo_GetBuildNumber(), "Release");
}

LogSectionFunctor GetLogHeaderWriter() {
   return [](Writer *writer) { WriteLogHeader(writer); };
}

}  // namespace Brask::System
