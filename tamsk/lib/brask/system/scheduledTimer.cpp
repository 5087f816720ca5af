#include "tamsk/lib/brask/system/scheduledTimer.h"

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

ScheduledTimer::time_traits::time_type ScheduledTimer::time_traits::now() { return GetMonotonicMicros(); }

boost::posix_time::time_duration ScheduledTimer::time_traits::to_posix_duration(duration_type d) {
   if (d > kSimulatedClockSliceMicros && GetClock().IsSimulated()) {
      d = kSimulatedClockSliceMicros;
   }
   return boost::posix_time::microseconds(d);
}

ScheduledTimer::ScheduledTimer(boost::asio::io_context &io)
    : _service(&boost::asio::use_service<Service>(io)), _executor(io.get_executor()) {
   _service->construct(_impl);
}

ScheduledTimer::~ScheduledTimer() { _service->destroy(_impl); }

bool ScheduledTimer::Cancel() {
   boost::system::error_code ec;
   return _service->cancel(_impl, ec) != 0;
}

}  // namespace System
}  // namespace Brask
