#pragma once

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

namespace Brask {
namespace System {

// A scheduled-item handle whose cancellation is whatever the owner bound into it.
class CancellableItem : public ScheduledItemMixin, public ObjectImpl {
public:
   explicit CancellableItem(Functor<bool> cancel) : _cancel(std::move(cancel)) {}

   // The bound functor's answer; an empty functor throws std::bad_function_call.
   bool Cancel() override { return _cancel(); }

protected:
   ~CancellableItem() override = default;

private:
   Functor<bool> _cancel;
};

}  // namespace System
}  // namespace Brask
