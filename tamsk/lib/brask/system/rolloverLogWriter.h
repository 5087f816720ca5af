#pragma once

// The sink a log output writes its file records into: counts the bytes of the current numbered
// file and moves on to the next one before a record would overflow the size limit.

#include <cstdint>
#include <functional>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/fileRoller.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {

// Not locked: the log output serialises Write, Flush and Close.
class RolloverLogWriterImpl : public virtual Writer, public ObjectImpl {
public:
   // Opens the first file and runs onOpen on it.
   RolloverLogWriterImpl(int64_t maxFileSize, const Ref<FileRoller> &roller, LogSectionFunctor onOpen,
                         LogSectionFunctor onClose);
   ~RolloverLogWriterImpl() override;

   // A failed roll writes "Failed to roll: ..." into the file in use, keeps writing there (the
   // next attempt comes after another maxFileSize bytes) and throws once the whole record is
   // written, so the log output learns of it without losing the record.
   void Write(const char *data, int32_t length) override;
   // Closes the current file; writing afterwards throws InvalidStateException.
   void Close() override;
   void Flush() override;

private:
   void Roll(std::exception_ptr &failure);
   void WriteRollFailure(std::exception_ptr failure);

   int64_t _remaining;
   int64_t _maxFileSize;
   Ref<Writer> _current;
   Ref<FileRoller> _roller;
   LogSectionFunctor _onOpen;
   LogSectionFunctor _onClose;
};

// Writes the section header line: local date and time with zone, product name, pid, version,
// build and "Release". Does nothing for a null writer.
void WriteLogHeader(Writer *writer);
LogSectionFunctor GetLogHeaderWriter();

}  // namespace Brask::System
