#pragma once

// The task-info publisher of the host-management service: a property listener of the host-agent
// connection that turns the updates of the host's recent tasks into channel updates, and the
// listener type the agent creates to wait for one of those tasks.

#include "zarv/common/taskInfo.h"
#include "zarv/vask/ravik/inventory/hal/ravikHalPropertyListener.h"

class RavikTaskInfoPublisher : public TaskInfoPublisher, public RavikHalPropertyListener {
public:
   RavikTaskInfoPublisher();

   void ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) override;
   // HostCommunication without the content of a connection.
   void GetFilterSpec(Brask::Ref<Pektra::Core::FilterSpec> &out) override;
   bool WantsPartialUpdates() override { return true; }

protected:
   bool StartPublishing(const std::function<void()> &ready) override;
   void StopPublishing() override;
};

// Bound to the connection's publisher.
class RavikTaskInfoListener : public TaskInfoListener {
public:
   RavikTaskInfoListener();
};
