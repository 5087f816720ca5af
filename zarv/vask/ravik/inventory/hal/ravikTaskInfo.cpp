// The host's recent tasks, fed into the task-info channels.

#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"

#include <set>

#include "zarv/vask/ravik/inventory/hal/halCnx.h"

using Brask::Ref;

namespace {

const char kInfo[] = "info";
const char kInfoPrefix[] = "info.";

}  // namespace

RavikTaskInfoPublisher::RavikTaskInfoPublisher() : TaskInfoPublisher(std::string()) {}

bool RavikTaskInfoPublisher::StartPublishing(const std::function<void()> &) { return true; }

void RavikTaskInfoPublisher::StopPublishing() { DropChannels(nullptr); }

void RavikTaskInfoPublisher::GetFilterSpec(Ref<Pektra::Core::FilterSpec> &out) {
   Ref<Tamsk::ServiceInstanceContent> content = HalCnx::GetServiceContent();
   if (!content || !content->taskManager) {
      HalCnx::ThrowHostCommunication();
   }
   out = BuildTaskFilterSpec(content->taskManager.GetPtr());
}

void RavikTaskInfoPublisher::ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) {
   // Each touched channel is notified once, after the whole batch, so a burst of changes of one
   // task is one version step.
   std::set<Ref<TaskInfoChannel>> touched;
   const Pektra::Type *taskType = Pektra::GetManagedType<Tamsk::Task>();
   const size_t prefix = sizeof(kInfoPrefix) - 1;
   for (uint32_t i = 0; updates != nullptr && i < updates->GetLength(); ++i) {
      Pektra::Core::ObjectUpdate *update = updates->Get(i);
      if (update == nullptr || !update->obj || update->obj->GetObjectType() != taskType ||
          update->kind == Pektra::Core::ObjectUpdateKind::leave || !update->changeSet) {
         continue;
      }
      Pektra::MoRef *task = update->obj.GetPtr();
      for (uint32_t c = 0; c < update->changeSet->GetLength(); ++c) {
         Pektra::Core::Change *change = update->changeSet->Get(c);
         if (change == nullptr) {
            continue;
         }
         const std::string &name = change->name.text;
         if (name == kInfo) {
            // An info without a value would leave the channel nothing to complete on.
            if (!change->val) {
               continue;
            }
            auto *info = dynamic_cast<Tamsk::TaskInfo *>(change->val.GetPtr());
            if (info == nullptr) {
               const auto &actual = *change->val.GetPtr();
               Brask::ThrowTypeMismatchException(typeid(Tamsk::TaskInfo), typeid(actual));
            }
            Ref<TaskInfoChannel> channel;
            try {
               channel = GetChannelForUpdate(task, true);
            } catch (const Pektra::Fault::HostNotReachable::Exception &) {
               // No listener at all, so nobody can wait for this task; the recent tasks of the
               // host arrive anyway, and refusing them would break the update stream.
               continue;
            }
            if (channel) {
               channel->SetTaskInfo(info);
               touched.insert(channel);
            }
         } else if (name.compare(0, prefix, kInfoPrefix) == 0) {
            Ref<TaskInfoChannel> channel = GetChannelForUpdate(task, false);
            if (channel) {
               channel->ApplyPartialUpdate(name.substr(prefix), change->val.GetPtr());
               touched.insert(channel);
            }
         }
      }
   }
   for (const Ref<TaskInfoChannel> &channel : touched) {
      channel->NotifyWaiters();
   }
}

RavikTaskInfoListener::RavikTaskInfoListener() : TaskInfoListener(HalCnx::GetPublisher().GetPtr()) {}
