#pragma once

// Background checks that the addresses this agent depends on answer ICMP echo: the cluster's
// isolation addresses, and (on a slave) every address of every other host. A monitor pings all of
// its addresses every poll interval, retries only the silent ones every retry interval, and raises
// an event only when the list of silent addresses changes. The pinging goes through the agent's
// ICMP service; reports and pinger calls run without the monitor's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"

namespace Tamsk::Event {
class Event;
}

namespace Vask {
namespace Monitor {

// What the monitors read of the cluster manager and where their events go; tests give their own.
struct MonitorSources {
   std::function<void(std::set<std::string> &addresses)> isolationAddresses;
   std::function<std::string()> hostId;
   std::function<void(Cluster::ClusterManager::HostMap &hosts)> hostMap;
   std::function<void(const Brask::Ref<Tamsk::Event::Event> &event)> post;
   // The ICMP service the pinger lives in.
   Brask::Ref<Cluster::ClusterPing> ping;
};

class PingableAddressMonitor : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                               public Notifications::NotificationHandler<Notifications::ClusterConfigChange> {
public:
   using AddressList = std::vector<Brask::Ref<Cluster::HostAddrInfo>>;
   struct Constants {
      const char *pollIntervalKey;
      uint32_t minPollInterval;
      uint32_t maxPollInterval;
      uint32_t retryInterval;
      const char *pingerName;
   };
   static constexpr uint32_t kDefaultPollInterval = 300;
   static constexpr uint32_t kDefaultReplyTimeout = 3;
   static constexpr uint32_t kMaxReplyTimeout = 30;

   PingableAddressMonitor(const Constants &constants, const MonitorSources &sources);
   virtual ~PingableAddressMonitor();

   // Registers for the notifications and reads the options.
   virtual void Initialize();
   // Unregisters and stops; for tests and a module stop.
   virtual void Shutdown();
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) override;

   void Start();
   void Stop();

   uint32_t GetPollInterval() const noexcept { return _pollInterval; }
   uint32_t GetReplyTimeout() const noexcept { return _replyTimeout; }
   bool IsRunning();
   // Poll steps and reply checks done, so that a test knows when to move its clock on.
   uint32_t GetStepCount() const noexcept { return _steps.load(); }
   // Addresses of the current poll that have not answered yet.
   size_t GetPendingReplies();

protected:
   virtual void ReportChange(const std::string &unanswered) = 0;
   // Whether the address list was replaced; called with the lock held.
   virtual bool RefreshAddresses() = 0;
   // The monitor's state in the state change: true to run.
   virtual bool WantsToRun(uint32_t clusterState) const = 0;

   void ReadOptions();
   void PollStep();
   void OnReply(const std::string &address);
   void ReplyCheck();
   void Evaluate(const std::string &unanswered);
   void ScheduleNext(int64_t delaySeconds, bool poll);
   Brask::Ref<Tamsk::Event::Event> Named(const char *eventTypeId, const char *severity,
                                         const std::string &argumentKey = std::string(),
                                         const std::string &argumentValue = std::string());

   const Constants _constants;
   MonitorSources _sources;
   uint32_t _pollInterval = kDefaultPollInterval;
   uint32_t _replyTimeout = kDefaultReplyTimeout;
   uint64_t _lastFullPoll = 0;
   AddressList _addresses;
   AddressList _retryAddresses;
   AddressList _pinged;
   std::string _reported = "Uninitialized";
   bool _running = false;
   bool _loopActive = false;
   std::atomic<bool> _configChanged{true};
   Brask::Ref<ZarvMutex> _lock;
   std::set<std::string> _unanswered;
   std::atomic<bool> _unansweredChanged{false};
   Cluster::HostPinger::Callback _replyCallback;
   // What the pinger's replies reach the monitor through: the pinger hands a reply over on its own
   // thread and may do so after it was stopped, so a reply under way when the monitor shuts down
   // is waited for, and a later one finds the monitor gone.
   class ReplyOwner : public Brask::ObjectImpl {
   public:
      explicit ReplyOwner(PingableAddressMonitor *monitor_);
      Brask::Ref<ZarvMutex> lock;
      // Guarded by lock; null once the monitor shut down.
      PingableAddressMonitor *monitor;
   };
   Brask::Ref<ReplyOwner> _replyOwner;
   Brask::Ref<Cluster::HostPinger> _pinger;
   Brask::Ref<Brask::System::ScheduledItem> _timer;
   std::atomic<uint32_t> _steps{0};
};

class IsoAddressMonitor : public PingableAddressMonitor, public Brask::ObjectImpl {
public:
   explicit IsoAddressMonitor(const MonitorSources &sources);

protected:
   void ReportChange(const std::string &unanswered) override;
   bool RefreshAddresses() override;
   bool WantsToRun(uint32_t clusterState) const override;
};

class HostAccessMonitor : public PingableAddressMonitor,
                          public Notifications::NotificationHandler<Notifications::ClusterMembershipChange>,
                          public Brask::ObjectImpl {
public:
   explicit HostAccessMonitor(const MonitorSources &sources);
   void Initialize() override;
   void Shutdown() override;
   using PingableAddressMonitor::Handle;
   void Handle(const Notifications::Notification<Notifications::ClusterMembershipChange> *notification) override;

protected:
   void ReportChange(const std::string &unanswered) override;
   bool RefreshAddresses() override;
   bool WantsToRun(uint32_t clusterState) const override;

private:
   std::unordered_map<std::string, std::string> _hostNameOfAddress;
};

// The module start: makes the "Monitor" logger and both monitors over the cluster manager, and
// initialises them. True.
bool Init();

}  // namespace Monitor
}  // namespace Vask
