#pragma once

// The inventory's tests: a fresh process-wide inventory per test, the datastore changes it
// announces, and what its logger wrote.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace InventoryTesting {

using Brask::Ref;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Notifications::DsStateChange;

// Every announced datastore change, one batch per announcement.
class DsRecorder : public Vask::Notifications::NotificationHandler<DsStateChange>, public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<DsStateChange> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _batches.push_back(notification->changes);
   }
   std::vector<std::vector<Ref<DsStateChange>>> Batches() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _batches;
   }

private:
   std::mutex _mutex;
   std::vector<std::vector<Ref<DsStateChange>>> _batches;
};

// How often the inventory's logger wrote exactly this text at the level.
inline int CountInvt(const Brask::Service::LogCapture &capture, int level, const std::string &text) {
   int n = 0;
   for (const std::string &line : ZarvTesting::Texts(capture, level, "Invt")) {
      n += line == text ? 1 : 0;
   }
   return n;
}

// Waits until the inventory's update queue has run everything posted before.
inline void DrainUpdates(Vask::Inventory::InventoryManagerImpl *inventory) {
   std::mutex mutex;
   bool done = false;
   inventory->GetUpdateQueue()->Enqueue([&] {
      std::lock_guard<std::mutex> hold(mutex);
      done = true;
   });
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      std::lock_guard<std::mutex> hold(mutex);
      return done;
   }));
}

class InventoryTest : public ZarvTesting::AppTest {
protected:
   InventoryTest() {
      Vask::Notifications::StartNotificationsModule();
      inventory_ = InventoryManagerImpl::Init();
      Vask::Notifications::AddListener<DsStateChange>(recorder_.GetPtr());
   }
   ~InventoryTest() override {
      Drain();
      Vask::Notifications::RemoveListener<DsStateChange>(recorder_.GetPtr());
   }

   // Waits until the update queue has run everything posted before.
   void Drain() { DrainUpdates(inventory_.GetPtr()); }

   static Ref<DsStateChange> Change(const std::string &path, uint32_t changeType, const std::string &hostId = "",
                                    const std::string &moId = "ds-1") {
      Ref<DsStateChange> change(new DsStateChange(path, changeType, 1, std::nullopt));
      change->hostId = hostId;
      if (!moId.empty()) {
         change->calydMoId = moId;
      }
      return change;
   }

   // Applies on the update queue and waits for it.
   void Apply(const std::vector<Ref<DsStateChange>> &changes) {
      inventory_->QueueDsChanges(changes);
      Drain();
   }

   bool Logged(int level, const std::string &text) { return Count(level, text) > 0; }
   int Count(int level, const std::string &text) { return CountInvt(capture_, level, text); }

   Brask::Service::LogCapture capture_{{"Invt"}};
   Ref<InventoryManagerImpl> inventory_;
   Ref<DsRecorder> recorder_{new DsRecorder()};
};

}  // namespace InventoryTesting
