#pragma once

// A process-wide reference that one module publishes (at start-up, or a test installs a double)
// while every other module's threads read it.

#include <mutex>
#include <utility>

#include "tamsk/lib/brask/main/ref.h"

template <class T>
class ZarvPublished {
public:
   Brask::Ref<T> Get() const {
      std::lock_guard<std::mutex> hold(_mutex);
      return _ref;
   }

   // The reference replaced is let go outside the lock: its object may read what is published as
   // it goes.
   void Set(const Brask::Ref<T> &value) {
      Brask::Ref<T> replaced(value);
      {
         std::lock_guard<std::mutex> hold(_mutex);
         std::swap(_ref, replaced);
      }
   }

private:
   mutable std::mutex _mutex;
   Brask::Ref<T> _ref;
};
