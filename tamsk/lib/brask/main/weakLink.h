#pragma once

#include <utility>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {

// A weak reference to a weakly linkable object: Get yields a strong reference while the object
// lives, and fails for good once its count has reached zero.
class WeakLink : public virtual Object {
public:
   // Stores a strong reference into out (releasing what it held) and returns true, or stores null
   // and returns false when the object is gone or going.
   virtual bool Get(Ref<Object> &out) = 0;
   virtual bool IsNull() const = 0;

   // Get, cast to the interface the caller holds the object by.
   template <class T>
   bool GetAs(Ref<T> &out) {
      Ref<Object> object;
      Get(object);
      out = DynamicCast<T>(object);
      return static_cast<bool>(out);
   }

protected:
   ~WeakLink() = default;
};

class WeakLinkable {
public:
   // Gives the caller its own reference to the object's link.
   virtual void GetWeakLink(Ref<WeakLink> &out) = 0;
   virtual bool HasWeakLink(const WeakLink *link) const = 0;

protected:
   ~WeakLinkable() = default;
};

class WeakLinkImpl : public WeakLink, public ObjectImpl {
public:
   explicit WeakLinkImpl(ObjectImpl *target) : _target(target) {}
   ~WeakLinkImpl() override;

   bool Get(Ref<Object> &out) override;
   bool IsNull() const override { return _target.load(std::memory_order_acquire) == nullptr; }

   // Called by the final DecRef of the target before the target is destroyed.
   void ClearTarget();

private:
   std::atomic<ObjectImpl *> _target;
   System::Mutex _mutex;
};

// Used only by the constructor of WeakLinkableImpl.
Ref<WeakLinkImpl> CreateWeakLink(ObjectImpl *target);

// Makes Base (ObjectImpl or LockableObjectImpl) weakly linkable. Its final DecRef cuts the link
// under the link's mutex before the object dies, so a racing Get either sees the object alive with a
// reference taken in time or fails.
template <class Base>
class WeakLinkableImpl : public virtual WeakLinkable, public Base {
public:
   template <class... Args>
   explicit WeakLinkableImpl(Args &&...args) : Base(std::forward<Args>(args)...) {
      _link = CreateWeakLink(this);
   }
   ~WeakLinkableImpl() override {
      // Reached without the final DecRef only when the first reference's hook threw.
      if (_link && !_link->IsNull()) {
         _link->ClearTarget();
      }
   }

   void DecRef() override {
      if (this->_refCount.fetch_sub(1, std::memory_order_seq_cst) == 1) {
         _link->ClearTarget();
         this->OnLastRef();
         // The virtual destructor frees the whole object from its start; GCC, once it has inlined
         // a Ref of the most derived class, sees only this base's non-zero offset in it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
         delete this;
#pragma GCC diagnostic pop
      }
   }

   void GetWeakLink(Ref<WeakLink> &out) override { out = _link; }
   bool HasWeakLink(const WeakLink *link) const override { return _link.GetPtr() == link; }

private:
   Ref<WeakLinkImpl> _link;
};

}  // namespace Brask
