#pragma once

// Process-wide settings read once from the framework configuration: the first reader publishes its
// copy with a compare-and-swap, a concurrent first reader's copy is dropped, and the published one
// is kept for the life of the process. Keys that are absent keep the defaults of T.

#include <atomic>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/service.h"

namespace Pektra {

template <class T, class Read>
const T &ReadSettingsOnce(std::atomic<const T *> &published, Read read) {
   if (const T *settings = published.load(std::memory_order_acquire)) {
      return *settings;
   }
   auto *fresh = new T();
   if (Brask::Service::IsAppInitialized()) {
      Brask::Service::Config *tree = Brask::Service::GetApp()->GetConfig();
      Brask::Ref<Brask::Service::Config::View> root;
      if (tree != nullptr && tree->GetRootView(root) && root) {
         read(*root, *fresh);
      }
   }
   const T *expected = nullptr;
   if (!published.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      delete fresh;
      return *expected;
   }
   return *fresh;
}

}  // namespace Pektra
