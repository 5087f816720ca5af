#pragma once

// Printers of values and bytes for log messages, and the bounded writer that cuts a dump off.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// Thrown by ThrowingTruncatingWriter at its limit and caught by PrintValueTruncated only; not a
// Brask::Exception, so that no handler of ordinary failures mistakes it for one.
class StopVisiting {};

constexpr uint64_t kNoPrintLimit = std::numeric_limits<uint64_t>::max();

class ThrowingTruncatingWriter : public Brask::ObjectImpl, public virtual Brask::Writer {
public:
   ThrowingTruncatingWriter(Brask::Writer &target, uint64_t limit) : _target(&target), _limit(limit) {}

   // Passes on what still fits; a write that does not fit whole throws StopVisiting.
   void Write(const char *data, int32_t length) override;
   void Close() override { _target->Close(); }

private:
   Brask::Ref<Brask::Writer> _target;
   uint64_t _limit;
   uint64_t _written = 0;
};

// The text dump of a value (or "(null)") cut off after limit bytes; a Brask::Exception of the
// dump is appended as "\nFormat Fault %1".
void PrintValueTruncated(Brask::Writer &writer, const Any *value, uint64_t limit, uint32_t options);
// value points to a pointer to the Pektra::Any; secrets are hidden (dump option 8).
void FormatValueArg(Brask::Writer &writer, const void *value, uint64_t limit);
// Two lower-case hex digits per byte, a blank after every fourth byte but the last.
void FormatBinaryArg(Brask::Writer &writer, const void *bytes, size_t count);

}  // namespace Pektra
