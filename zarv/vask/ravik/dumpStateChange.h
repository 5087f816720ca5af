#pragma once

// The state-dump request: every module that listens writes its state into the writer. The dump's
// writer and reason come with the agent's service; until then the record carries nothing.

#include "tamsk/lib/brask/main/object.h"
#include "zarv/vask/public/ravikNotification.h"

namespace Vask {
namespace Notifications {

class DumpStateChange : public Brask::ObjectImpl {};

}  // namespace Notifications
}  // namespace Vask
