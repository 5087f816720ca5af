#include "tamsk/lib/brask/main/weakLink.h"

namespace Brask {

WeakLinkImpl::~WeakLinkImpl() = default;

void WeakLinkImpl::ClearTarget() {
   _mutex.Lock();
   _target.store(nullptr, std::memory_order_release);
   _mutex.Unlock();
}

bool WeakLinkImpl::Get(Ref<Object> &out) {
   _mutex.Lock();
   ObjectImpl *target = _target.load(std::memory_order_acquire);
   if (target != nullptr) {
      // The temporary count keeps an object seen alive here from dying before the real reference.
      if (target->_refCount.fetch_add(1, std::memory_order_acquire) != 0) {
         _mutex.Unlock();
         out = Ref<Object>(target);
         target->_refCount.fetch_sub(1, std::memory_order_release);
         return true;
      }
      // Count 0: the final DecRef is under way and waits for this mutex to cut the link.
      target->_refCount.fetch_sub(1, std::memory_order_release);
   }
   _mutex.Unlock();
   out = nullptr;
   return false;
}

Ref<WeakLinkImpl> CreateWeakLink(ObjectImpl *target) { return MakeRef<WeakLinkImpl>(target); }

}  // namespace Brask
