/*
 * Limits repeated log lines by counting them per kind and address within an interval and writing
 * one summary at its end. Note decides whether a line is written or counted, and its first counted
 * line sets a timer through Arm. The interval ends in TakeLocked, reached from Due, a late Note or
 * Flush, whichever comes first. Counts change under the mutex, while logging and timer calls
 * happen after its release, because Arm takes the same non-recursive mutex itself.
 */
#include "zarv/common/zarvSummedLines.h"

#include <algorithm>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/workItems.h"

// The counters are sized from the member _kinds, which is declared earlier and so already filled;
// the parameter has been moved from by then.
ZarvSummedLines::ZarvSummedLines(Brask::Service::Logger *logger, std::vector<Kind> kinds, int64_t intervalMicros,
                                 Timer timer)
    : _logger(logger),
      _kinds(std::move(kinds)),
      _interval(intervalMicros),
      _setTimer(std::move(timer)),
      _counted(_kinds.size()) {}

ZarvSummedLines::~ZarvSummedLines() = default;

// A kind must be an index into the constructor's list; at() throws std::out_of_range otherwise.
bool ZarvSummedLines::Note(size_t kind, const std::string &address, bool listed) {
   std::vector<Summary> late;
   int64_t seconds = 0;
   bool full = false;
   int64_t due = -1;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      const int64_t now = Brask::System::GetMonotonicMicros();
      // With a 10 s interval begun at 100 s, a line at 112 s gets here: the old counts are taken
      // as 12 s, and the line then opens a new interval as its first.
      if (_start >= 0 && now - _start >= _interval) {
         // The timer has not ended the interval yet, or could not be set: this line ends it.
         late = TakeLocked(now, seconds);
      }
      _lastNoted = now;
      Counted &counted = _counted.at(kind);
      // A listed address's first line of the interval is its own (and stands for the kind's first
      // line to everyone else, as any first line does); its others are counted apart.
      const bool apart = listed && !_closed;
      // After Close apart is false and own is end(), so the lines fall through to the _closed
      // branch and nothing is counted any more.
      auto own = apart ? counted.listed.find(address) : counted.listed.end();
      if (apart && own == counted.listed.end() && counted.listed.size() < kListedAddresses) {
         counted.listed.emplace(address, 0);
         counted.said = true;
         full = true;
      } else if (own != counted.listed.end()) {
         ++counted.more;
         ++own->second;
      } else if (_closed || !counted.said) {
         counted.said = true;
         full = true;
      } else {
         ++counted.more;
         auto it = counted.from.find(address);
         if (it != counted.from.end()) {
            ++it->second;
         } else if (counted.from.size() < kCountedAddresses) {
            counted.from.emplace(address, 1);
         } else {
            ++counted.fromOthers;
         }
      }
      if (_start < 0) {
         _start = now;
      }
      // A line written in full leaves nothing to sum up, so the timer waits for the first counted
      // one. It is still due from the interval's start: lines at 100 s and 103 s give 110 s, not
      // 113 s. Setting _armed under the lock keeps a second thread from arming too.
      if (!full && !_armed) {
         _armed = true;
         due = _start + _interval;
      }
   }
   // Written before returning, so the old interval's summary precedes the line the caller may now
   // write.
   Write(late, seconds);
   if (due >= 0) {
      Arm(due);
   }
   return full;
}

// Flush leaves _lastNoted alone, so this can stay true after the counts were written.
bool ZarvSummedLines::NotedLately() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _lastNoted >= 0 && Brask::System::GetMonotonicMicros() - _lastNoted < _interval;
}

void ZarvSummedLines::Flush() {
   std::vector<Summary> summaries;
   int64_t seconds = 0;
   Brask::Ref<Brask::System::ScheduledItem> timer;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      summaries = TakeLocked(Brask::System::GetMonotonicMicros(), seconds);
      timer = std::move(_timer);
      _armed = false;
   }
   // Outside the lock: withdrawing the item may wait on the pool's own locks.
   if (timer) {
      timer->Cancel();
   }
   Write(summaries, seconds);
}

void ZarvSummedLines::Close() {
   {
      std::lock_guard<std::mutex> hold(_mutex);
      // Set before the flush: a line noted between the two locks is then written in full instead
      // of being counted after the last summary.
      _closed = true;
   }
   Flush();
}

std::vector<ZarvSummedLines::Summary> ZarvSummedLines::TakeLocked(int64_t now, int64_t &seconds) {
   std::vector<Summary> summaries;
   // Rounded up, and at least 1: 10000001 microseconds give 11, and 0 gives 1.
   seconds = _start >= 0 ? std::max<int64_t>((now - _start + 999999) / 1000000, 1) : 0;
   for (size_t i = 0; i < _counted.size(); ++i) {
      Counted &counted = _counted[i];
      if (counted.more > 0) {
         struct From {
            uint64_t count;
            std::string address;
            bool listed;
         };
         std::vector<From> most;
         for (const auto &[address, count] : counted.from) {
            // An address that was listed for some of its lines (the caller's list changed) is
            // named with all of them.
            auto own = counted.listed.find(address);
            const uint64_t apart = own != counted.listed.end() ? own->second : 0;
            most.push_back({count + apart, address.empty() ? "an unknown address" : address, apart > 0});
         }
         // Addresses also found in from were merged above; adding them here would name them twice.
         for (const auto &[address, count] : counted.listed) {
            if (count > 0 && counted.from.count(address) == 0) {
               most.push_back({count, address.empty() ? "an unknown address" : address, true});
            }
         }
         std::stable_sort(most.begin(), most.end(), [](const From &a, const From &b) { return a.count > b.count; });
         std::string from;
         uint64_t rest = counted.fromOthers;
         // Lines in fromOthers have no address kept, so together they count as one address at
         // least. With 256 unlisted addresses of one line each and 4 lines past the limit, 8 are
         // named and the rest reads "and 252 from 249 or more other addresses".
         size_t others = counted.fromOthers > 0 ? 1 : 0;
         for (size_t n = 0; n < most.size(); ++n) {
            // Listed addresses with counted repeats are named even past the eighth place, so the
            // text can hold more than kNamedAddresses.
            if (n < kNamedAddresses || most[n].listed) {
               from += (from.empty() ? "" : ", ") + most[n].address + " (" + std::to_string(most[n].count) + ")";
            } else {
               rest += most[n].count;
               ++others;
            }
         }
         if (rest > 0) {
            from += (from.empty() ? "" : ", ") + std::string("and ") + std::to_string(rest) + " from " +
                    std::to_string(others) + (counted.fromOthers > 0 ? " or more" : "") + " other addresses";
         }
         summaries.push_back({_kinds[i].level, &_kinds[i].what, counted.more, std::move(from)});
      }
      // Cleared for kinds without a summary too, or their next first line would be counted instead
      // of written.
      counted = Counted();
   }
   _start = -1;
   return summaries;
}

void ZarvSummedLines::Arm(int64_t due) {
   // The functor holds this reference, so the object outlives a pending timer. It must therefore
   // be owned through a Ref.
   Brask::Ref<ZarvSummedLines> self(this);
   Brask::Ref<Brask::System::ScheduledItem> item;
   // The summary belongs to no one operation: the line that armed the timer lends it no id.
   const std::string opId = Brask::Service::SetLogContext("opID", "");
   try {
      if (_setTimer) {
         _setTimer([self] { self->Due(); }, due, item);
      } else {
         ZarvUtil_ScheduleTimerAtWrapper([self] { self->Due(); }, due, item, false);
      }
   } catch (const Brask::Exception &) {
      // No pool (the process is stopping): the interval's next line writes the summary.
   }
   Brask::Service::SetLogContext("opID", opId);
   // The timer may have fired, or Flush run, before this lock. _armed is then false and the item
   // is not stored. Without an item, clearing _armed lets the next counted line try again.
   std::lock_guard<std::mutex> hold(_mutex);
   if (!item) {
      _armed = false;
   } else if (_armed) {
      _timer = std::move(item);
   }
}

void ZarvSummedLines::Due() {
   std::vector<Summary> summaries;
   int64_t seconds = 0;
   int64_t again = -1;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      _armed = false;
      _timer = nullptr;
      const int64_t now = Brask::System::GetMonotonicMicros();
      if (_start >= 0 && now - _start >= _interval) {
         summaries = TakeLocked(now, seconds);
      } else if (_start >= 0) {
         // A late line ended the interval this timer was set for, and began the next one.
         for (const Counted &counted : _counted) {
            if (counted.more > 0) {
               _armed = true;
               again = _start + _interval;
               break;
            }
         }
      }
   }
   Write(summaries, seconds);
   if (again >= 0) {
      Arm(again);
   }
}

// Runs without the lock, on constant members and the caller's own list. Summaries above the
// logger's level are dropped, as their counts were already reset.
void ZarvSummedLines::Write(const std::vector<Summary> &summaries, int64_t seconds) {
   for (const Summary &s : summaries) {
      if (_logger->level >= s.level) {
         Brask::Service::Log(_logger, s.level, "In the last %1 s, %2 more %3, from %4", seconds, s.more, *s.what,
                             s.from);
      }
   }
}
