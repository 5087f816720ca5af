#pragma once

// The state-dump request: every module that listens writes its state into the writer.

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "zarv/vask/public/ravikNotification.h"

namespace Vask {
namespace Notifications {

class DumpStateChange : public Brask::ObjectImpl {
public:
   // Why the dump was asked for; written after "Dump Reason=".
   enum : uint32_t { kUser = 0, kFailoverStart = 1, kFailoverEnd = 2, kIsolation = 3, kPartition = 4 };

   DumpStateChange() = default;
   DumpStateChange(const Brask::Ref<Brask::Writer> &writer, uint32_t reason) : writer(writer), reason(reason) {}

   Brask::Ref<Brask::Writer> writer;
   uint32_t reason = kUser;
};

}  // namespace Notifications
}  // namespace Vask
