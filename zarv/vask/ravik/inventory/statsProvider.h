#pragma once

// Performance statistics of the local host and its VMs for the rest of the agent: quick statistics
// delivered to one subscriber per VM at every poll, and one-shot queries answered once.

#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"

namespace Vask {
namespace Inventory {

class VmQuickStats : public Brask::ObjectImpl {
public:
   enum : uint8_t { kHbNone = 0, kHbGreen = 1, kHbYellow = 2, kHbRed = 3 };

   explicit VmQuickStats(const std::string &id_ = std::string()) : id(id_) {}

   std::string id;
   uint8_t hbStatus = kHbNone;
   // Present from the start: a sample without the heartbeat counter reads as count 0.
   Pektra::Optional<int32_t> hbValue{0};
   Pektra::Optional<int32_t> uptime;
};

class QuickStats : public Brask::ObjectImpl {
public:
   Brask::Ref<VmQuickStats> vmStats;
   Pektra::Optional<int32_t> sampleInterval;  // seconds
};

class StatsProvider : public virtual Brask::Object {
public:
   class NotConnectedException : public Brask::Exception {
   public:
      NotConnectedException() : Brask::Exception("Stats provider is not connected") {}
      NotConnectedException(const NotConnectedException &) = default;
      Brask::Exception *Clone() const override { return new NotConnectedException(*this); }
      [[noreturn]] void Throw() const override { throw NotConnectedException(*this); }
   };
   class EntityNotFoundException : public Brask::Exception {
   public:
      EntityNotFoundException() : Brask::Exception("Entity with stats is not found") {}
      EntityNotFoundException(const EntityNotFoundException &) = default;
      Brask::Exception *Clone() const override { return new EntityNotFoundException(*this); }
      [[noreturn]] void Throw() const override { throw EntityNotFoundException(*this); }
   };

   // Exactly one of the two pointers is non-null.
   using QuickStatsCallback = std::function<void(const std::string &vmId, QuickStats *stats, Brask::Exception *error)>;
   using QueryCallback = std::function<void(
      const std::string &vmId, Tamsk::PerformanceManager::EntityMetricBase *metric, Brask::Exception *error)>;

   // False when the VM has a subscriber already (whose callback stays).
   virtual bool SubscribeForQuickStats(const std::string &vmId, const QuickStatsCallback &callback) = 0;
   virtual void UnsubscribeForQuickStats(const std::string &vmId) = 0;
   // The window, sample count and counters go to the performance manager unchanged; the callback
   // runs once, from a later poll.
   virtual void QueryStats(const std::string &vmId, const Brask::DateTime &startTime, const Brask::DateTime &endTime,
                           const Pektra::Optional<int32_t> &maxSample,
                           Pektra::DataArray<Tamsk::PerformanceManager::MetricId> *metricIds,
                           const QueryCallback &callback) = 0;
};

}  // namespace Inventory
}  // namespace Vask
