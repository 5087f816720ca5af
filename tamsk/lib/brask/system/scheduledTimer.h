#pragma once

// A one-shot, re-armable timer on an I/O context, on the monotonic clock of the time seam. Its handler
// runs exactly once per Arm on a thread running the context: with success when the delay passed, or
// with the operation-aborted error when Cancel, a later Arm or the destructor cancelled the wait.

#include <cstdint>

#include <boost/asio/detail/deadline_timer_service.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "tamsk/lib/brask/system/scheduledItem.h"

namespace Brask {
namespace System {

class ScheduledTimer : public ScheduledItemMixin, public ObjectImpl {
public:
   struct time_traits {
      typedef int64_t time_type;  // monotonic microseconds
      typedef int64_t duration_type;  // microseconds
      static time_type now();
      static time_type add(time_type t, duration_type d) { return t + d; }
      static duration_type subtract(time_type t1, time_type t2) { return t1 - t2; }
      static bool less_than(time_type t1, time_type t2) { return t1 < t2; }
      // A simulated clock that wakes the reactor when it moves has it wait until then; any other
      // has the reactor look again after a short real wait rather than sleep out the whole
      // simulated delay.
      static boost::posix_time::time_duration to_posix_duration(duration_type d);
   };

   explicit ScheduledTimer(boost::asio::io_context &io);
   ~ScheduledTimer() override;

   // Cancels a pending wait (its handler runs with the aborted error) and starts a new one. A
   // negative delay completes at the next reactor run.
   template <typename Handler>
   void Arm(int64_t delayMicros, const Handler &handler) {
      ArmAt(time_traits::add(time_traits::now(), delayMicros), handler);
   }

   // As Arm, at a point of the monotonic clock. A caller that holds a due time arms it as it is:
   // turning it back into a delay reads the clock a second time, and whatever time passed between
   // the two reads would be added to the wait.
   template <typename Handler>
   void ArmAt(int64_t dueMicros, const Handler &handler) {
      boost::system::error_code ec;
      _service->expires_at(_impl, dueMicros, ec);  // cancels what was pending
      Handler copy(handler);
      _service->async_wait(_impl, copy, _executor);
   }

   // True when a wait was still in the timer queue and is now cancelled.
   bool Cancel() override;

private:
   using Service = boost::asio::detail::deadline_timer_service<time_traits>;

   Service *_service;
   Service::implementation_type _impl;
   boost::asio::io_context::executor_type _executor;
};

}  // namespace System
}  // namespace Brask
