#pragma once

// Lines that callers from outside can make the agent write as often as they like (a refused login,
// a connection dropped at a full port), summed up so that no flood of them rolls the log away: in
// each interval the first line of each kind is written in full and the others are only counted,
// with the address each came from; when the interval ends, one line per kind says how many more
// there were and from where: "In the last 10 s, 57 more logins were refused, from 192.0.2.7 (50),
// 192.0.2.8 (7)". The interval starts with its first line and the summary is written by a timer at
// its end (or by the next line, should the timer be late or not be set).
//
// A caller's own peers (the hosts of its list) are few, and their lines are the ones an operator
// must not miss: a listed address has a first line of its own in each interval, and the summary
// names it whatever others sent, so that no flood from elsewhere hides a peer's own fault.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

class ZarvSummedLines : public Brask::ObjectImpl {
public:
   struct Kind {
      // The summary's level, and what it says of the lines counted: the text completes
      // "In the last %1 s, %2 more %3, from %4" ("logins were refused").
      int32_t level;
      std::string what;
   };
   static constexpr int64_t kDefaultIntervalMicros = 10 * 1000 * 1000;
   // How many of the addresses a summary names, and how many it counts apart at most.
   static constexpr size_t kNamedAddresses = 8;
   static constexpr size_t kCountedAddresses = 256;
   // How many listed addresses a kind keeps apart at most in an interval; past them a listed
   // address is counted as any other (a caller's list is far shorter).
   static constexpr size_t kListedAddresses = 256;

   // Sets a timer that calls the functor at the monotonic point due (microseconds); the item comes
   // back through out, which stays empty when no timer could be set.
   using Timer = std::function<void(const std::function<void()> &functor, int64_t due,
                                    Brask::Ref<Brask::System::ScheduledItem> &out)>;

   // The logger lives as long as the process. Without a timer, the process pool's ends intervals.
   ZarvSummedLines(Brask::Service::Logger *logger, std::vector<Kind> kinds,
                   int64_t intervalMicros = kDefaultIntervalMicros, Timer timer = Timer());
   ~ZarvSummedLines() override;
   ZarvSummedLines(const ZarvSummedLines &) = delete;
   ZarvSummedLines &operator=(const ZarvSummedLines &) = delete;

   // One line of the kind, about the address ("" when it is not known): true when the caller is to
   // write it in full now, false when it was counted for the summary. listed: the address is one of
   // the caller's own peers.
   bool Note(size_t kind, const std::string &address, bool listed = false);
   // Whether a line was noted less than an interval ago: a flood may be going on.
   bool NotedLately();
   // Writes the summaries of the lines counted so far and starts a new interval.
   void Flush();
   // For good: what was counted is written now, and every line from now on is written in full.
   void Close();

private:
   struct Counted {
      bool said = false;
      uint64_t more = 0;
      std::map<std::string, uint64_t> from;
      uint64_t fromOthers = 0;
      // Listed addresses: how many more after each one's own first line.
      std::map<std::string, uint64_t> listed;
   };
   struct Summary {
      int32_t level;
      const std::string *what;
      uint64_t more;
      std::string from;
   };

   // Ends the interval (lock held): the summaries to write once the lock is released, and the
   // interval's length in whole seconds.
   std::vector<Summary> TakeLocked(int64_t now, int64_t &seconds);
   // Sets the timer that ends the interval at due.
   void Arm(int64_t due);
   void Due();
   void Write(const std::vector<Summary> &summaries, int64_t seconds);

   Brask::Service::Logger *const _logger;
   const std::vector<Kind> _kinds;
   const int64_t _interval;
   const Timer _setTimer;
   std::mutex _mutex;
   std::vector<Counted> _counted;  // one per kind; every field below under _mutex
   int64_t _start = -1;  // monotonic microseconds of the interval's first line
   int64_t _lastNoted = -1;
   bool _closed = false;
   bool _armed = false;
   Brask::Ref<Brask::System::ScheduledItem> _timer;
};
