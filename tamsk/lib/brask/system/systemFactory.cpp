#include "tamsk/lib/brask/system/systemFactory.h"

#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/posix/conditionPosix.h"

namespace Brask {
namespace System {

namespace {

// Builds the object and its first reference before the out parameter is touched, so a throwing
// constructor or first-reference hook leaves the caller's reference as it was.
template <class Interface, class Impl>
void Produce(Ref<Interface> *out) {
   Ref<Interface> made(new Impl());
   *out = std::move(made);
}

class DefaultSystemFactory : public SystemFactory {
public:
   void CreateMutex(Ref<LockableObject> *out) override { Produce<LockableObject, MutexImpl>(out); }

   void CreateRWLock(RWLockKind kind, Ref<RWLockableObject> *out) override {
      switch (kind) {
      case kRWLockReaderPreferring:
         Produce<RWLockableObject, CountedUnfairRWLock>(out);
         break;
      case kRWLockWriterPreferring:
      case 3:
         Produce<RWLockableObject, CountedFairRWLock>(out);
         break;
      default:
         Produce<RWLockableObject, PlainFairRWLock>(out);
         break;
      }
   }

   void CreateCondition(Ref<Condition> *out) override { Produce<Condition, ConditionPosix>(out); }
};

}  // namespace

SystemFactory *GetSystemFactory() {
   static SystemFactory *const factory = new DefaultSystemFactory();
   return factory;
}

}  // namespace System
}  // namespace Brask
