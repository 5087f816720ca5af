#include "tamsk/lib/brask/system/scheduledTimer.h"

#include <limits>
#include <mutex>

#include <boost/asio/post.hpp>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

ScheduledTimer::time_traits::time_type ScheduledTimer::time_traits::now() { return GetMonotonicMicros(); }

namespace {

// Makes the reactor of an I/O context that has scheduled timers look at them again whenever a
// simulated clock moves: a timer of its own, re-armed on every move to be the earliest of all,
// changes the earliest expiry, which the reactor re-reads (a reactor woken by anything else may
// keep its old timer deadline). It lives and goes with the context.
class ClockWakeService : public boost::asio::execution_context::service, public ClockWaker {
public:
   static boost::asio::execution_context::id id;
   using Timers = boost::asio::detail::deadline_timer_service<ScheduledTimer::time_traits>;

   explicit ClockWakeService(boost::asio::execution_context &context)
       : boost::asio::execution_context::service(context),
         _executor(static_cast<boost::asio::io_context &>(context).get_executor()),
         _timers(boost::asio::use_service<Timers>(static_cast<boost::asio::io_context &>(context))) {
      _timers.construct(_impl);
      AddClockWaker(this);
   }
   ~ClockWakeService() override { Stop(); }

   // The clock may move inside one of its reads, which the reactor makes under its own lock: the
   // timer is re-armed from a handler, never from here.
   void WakeForClock() override {
      boost::asio::post(_executor, [this] { Rearm(); });
   }

private:
   // Due before any other timer can be, so that it is the earliest, which is what makes the reactor
   // read the timers again.
   void Rearm() {
      std::lock_guard<std::mutex> hold(_mutex);
      if (_stopped) {
         return;
      }
      boost::system::error_code ec;
      _timers.expires_at(_impl, std::numeric_limits<int64_t>::min() / 2, ec);
      auto ignore = [](const boost::system::error_code &) {};
      _timers.async_wait(_impl, ignore, _executor);
   }
   void shutdown() override { Stop(); }
   void Stop() {
      RemoveClockWaker(this);  // no wake is posted after this
      std::lock_guard<std::mutex> hold(_mutex);
      if (!_stopped) {
         _stopped = true;
         _timers.destroy(_impl);
      }
   }

   boost::asio::io_context::executor_type _executor;
   Timers &_timers;
   std::mutex _mutex;
   Timers::implementation_type _impl;  // under _mutex
   bool _stopped = false;  // under _mutex
};

boost::asio::execution_context::id ClockWakeService::id;

}  // namespace

boost::posix_time::time_duration ScheduledTimer::time_traits::to_posix_duration(duration_type d) {
   Clock &clock = GetClock();
   if (d > 0 && clock.WakesWaiters()) {
      // Simulated time does not pass while the reactor waits; it is woken when the clock moves.
      return boost::posix_time::minutes(5);
   }
   if (d > kSimulatedClockSliceMicros && clock.IsSimulated()) {
      d = kSimulatedClockSliceMicros;
   }
   return boost::posix_time::microseconds(d);
}

ScheduledTimer::ScheduledTimer(boost::asio::io_context &io)
    : _service(&boost::asio::use_service<Service>(io)), _executor(io.get_executor()) {
   boost::asio::use_service<ClockWakeService>(io);
   _service->construct(_impl);
}

ScheduledTimer::~ScheduledTimer() { _service->destroy(_impl); }

bool ScheduledTimer::Cancel() {
   boost::system::error_code ec;
   return _service->cancel(_impl, ec) != 0;
}

}  // namespace System
}  // namespace Brask
