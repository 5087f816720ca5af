#pragma once

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace System {

// The cancellable handle of delayed work.
class ScheduledItem : public virtual Object {
public:
   // Whether a pending execution was cancelled.
   virtual bool Cancel() = 0;
   virtual Object *GetAttachment() = 0;
   virtual void SetAttachment(Object *object) = 0;

protected:
   virtual ~ScheduledItem() = default;
};

// The attachment part of every scheduled item: the owner's object, kept as long as the item.
class ScheduledItemMixin : public virtual ScheduledItem {
public:
   Object *GetAttachment() override { return _attachment.GetPtr(); }
   // The new reference is taken before the old one is released, so re-attaching is safe.
   void SetAttachment(Object *object) override { _attachment.Assign(object); }

protected:
   ~ScheduledItemMixin() override = default;

private:
   Ref<Object> _attachment;
};

}  // namespace System
}  // namespace Brask
