// The host task-info publisher's handling of the recent tasks' updates, without a service.

#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"

#include <gtest/gtest.h>

#include <memory>

#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using Brask::Ref;
using Pektra::Core::ObjectUpdateKind;

// The type decides whether ProcessUpdates looks at an update at all, since it compares the
// reference's type with that of a task before anything else.
Ref<Pektra::MoRef> RefTo(const Pektra::Type *type, const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, type, id);
   return ref;
}

// Sets only the key and the state. The key repeats the id of task_, so the info and the reference
// name the same task.
Ref<Tamsk::TaskInfo> Info(Tamsk::TaskInfo::State state) {
   Ref<Tamsk::TaskInfo> info(new Tamsk::TaskInfo());
   info->key = "hostTask-7";
   info->state = state;
   return info;
}

// Builds an update batch by chained calls. Change adds to the object appended last, so an Object
// call has to come first; on an empty batch the index in Change would wrap below zero.
class Updates {
public:
   Updates &Object(Pektra::MoRef *obj, ObjectUpdateKind kind) {
      Ref<Pektra::Core::ObjectUpdate> update(new Pektra::Core::ObjectUpdate());
      update->obj = obj;
      update->kind = kind;
      _array->Append(update.GetPtr());
      return *this;
   }
   Updates &Change(const std::string &name, Pektra::Any *value) {
      Ref<Pektra::Core::Change> change(new Pektra::Core::Change());
      change->name = Pektra::PropertyPath(name);
      change->op = Pektra::Core::PropertyChangeOp::assign;
      change->val = value;
      _array->Get(_array->GetLength() - 1)->GetChangeSet()->Append(change.GetPtr());
      return *this;
   }
   Pektra::DataArray<Pektra::Core::ObjectUpdate> *Get() { return _array.GetPtr(); }

private:
   Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>> _array{new Pektra::DataArray<Pektra::Core::ObjectUpdate>()};
};

class RavikTaskInfoTest : public ZarvTesting::AppTest {
protected:
   RavikTaskInfoTest() { Pektra::InitTypeSystem(); }

   Ref<RavikTaskInfoPublisher> publisher_{new RavikTaskInfoPublisher()};
   Ref<Pektra::MoRef> task_ = RefTo(Pektra::GetType<Tamsk::Task>(), "hostTask-7");
};

// The lookup that may create a channel throws HostNotReachable when there is no listener, and
// ProcessUpdates swallows that and goes on. The second lookup passes false, so it cannot create
// the channel it checks for.
TEST_F(RavikTaskInfoTest, WithoutAnyListenerAWholeInfoIsDropped) {
   Updates updates;
   updates.Object(task_.GetPtr(), ObjectUpdateKind::enter)
      .Change("info", Info(Tamsk::TaskInfo::State::queued).GetPtr());
   EXPECT_NO_THROW(publisher_->ProcessUpdates(updates.Get()));
   EXPECT_FALSE(publisher_->GetChannelForUpdate(task_.GetPtr(), false));
}

// The listener has to stay alive here, or the whole info would be dropped. That info creates the
// channel, the two field changes find it again, and the set of touched channels holds it once, so
// three changes give version 1.
TEST_F(RavikTaskInfoTest, SeveralChangesOfOneTaskAreOneVersionStep) {
   auto listener = std::make_shared<TaskInfoListener>(publisher_.GetPtr());
   Updates updates;
   updates.Object(task_.GetPtr(), ObjectUpdateKind::enter)
      .Change("info", Info(Tamsk::TaskInfo::State::queued).GetPtr())
      .Change("info.state", Pektra::Box(Tamsk::TaskInfo::State::running))
      .Change("info.progress", Pektra::Box(int32_t(40)));
   publisher_->ProcessUpdates(updates.Get());
   Ref<TaskInfoChannel> channel = publisher_->GetChannelForUpdate(task_.GetPtr(), false);
   ASSERT_TRUE(channel);
   EXPECT_EQ(channel->GetVersion(), 1);
   EXPECT_EQ(publisher_->GetUnclaimedCount(), 1u);
   EXPECT_TRUE(publisher_->WantsPartialUpdates());
}

// Each update ends at a different check: the first at its kind, the second at its object type. In
// the third, "info.state" looks for a channel without creating one, and "name" matches neither the
// whole info nor its prefix.
TEST_F(RavikTaskInfoTest, LeavesOtherObjectsAndFieldChangesWithoutAChannelChangeNothing) {
   Ref<Pektra::MoRef> vm = RefTo(Pektra::GetType<Tamsk::VirtualMachine>(), "vm-42");
   Updates updates;
   updates.Object(task_.GetPtr(), ObjectUpdateKind::leave)
      .Change("info", Info(Tamsk::TaskInfo::State::success).GetPtr());
   updates.Object(vm.GetPtr(), ObjectUpdateKind::modify).Change("info", Info(Tamsk::TaskInfo::State::success).GetPtr());
   updates.Object(task_.GetPtr(), ObjectUpdateKind::modify)
      .Change("info.state", Pektra::Box(Tamsk::TaskInfo::State::running))
      .Change("name", Pektra::Box(std::string("x")));
   publisher_->ProcessUpdates(updates.Get());
   EXPECT_FALSE(publisher_->GetChannelForUpdate(task_.GetPtr(), false));
   EXPECT_EQ(publisher_->GetUnclaimedCount(), 0u);
}

// A boxed integer fails the cast to TaskInfo. The type mismatch is raised before the channel
// lookup, outside the try block there, so it leaves ProcessUpdates.
TEST_F(RavikTaskInfoTest, AnInfoOfAnotherTypeEndsTheCall) {
   auto listener = std::make_shared<TaskInfoListener>(publisher_.GetPtr());
   Updates updates;
   updates.Object(task_.GetPtr(), ObjectUpdateKind::enter).Change("info", Pektra::Box(int32_t(3)));
   EXPECT_THROW(publisher_->ProcessUpdates(updates.Get()), Brask::Exception);
}

}  // namespace
