#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "tamsk/lib/brask/main/addressStripe.h"
#include "tamsk/lib/brask/main/object.h"

namespace Brask {

// Intrusive owning pointer to a counted object. It holds exactly one reference on a non-null target.
// Assignment takes the new reference before it drops the old one, so self-assignment is safe.
template <class T>
class Ref {
public:
   using element_type = T;

   Ref() noexcept = default;
   Ref(std::nullptr_t) noexcept {}
   Ref(T *p) : _p(p) {
      if (_p) {
         _p->IncRef();
      }
   }
   Ref(const Ref &other) : Ref(other._p) {}
   Ref(Ref &&other) noexcept : _p(std::exchange(other._p, nullptr)) {}
   template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
   Ref(const Ref<U> &other) : Ref(static_cast<T *>(other.GetPtr())) {}
   template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
   Ref(Ref<U> &&other) noexcept : _p(other.Detach()) {}

   ~Ref() {
      if (_p) {
         _p->DecRef();
      }
   }

   Ref &operator=(const Ref &other) {
      Assign(other._p);
      return *this;
   }
   Ref &operator=(Ref &&other) noexcept {
      if (this != &other) {
         T *old = std::exchange(_p, std::exchange(other._p, nullptr));
         if (old) {
            old->DecRef();
         }
      }
      return *this;
   }
   template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
   Ref &operator=(const Ref<U> &other) {
      Assign(static_cast<T *>(other.GetPtr()));
      return *this;
   }
   Ref &operator=(T *p) {
      Assign(p);
      return *this;
   }
   Ref &operator=(std::nullptr_t) {
      Reset();
      return *this;
   }

   // Takes a reference on p (if any), stores it, then releases what was held before.
   void Assign(T *p) {
      if (p) {
         p->IncRef();
      }
      T *old = _p;
      _p = p;
      if (old) {
         old->DecRef();
      }
   }

   void Reset() {
      T *old = std::exchange(_p, nullptr);
      if (old) {
         old->DecRef();
      }
   }

   // For slots that several threads may clear: one atomic exchange with null, then the release.
   void AtomicReset() {
      T *old = std::atomic_ref<T *>(_p).exchange(nullptr, std::memory_order_acq_rel);
      if (old) {
         old->DecRef();
      }
   }

   void Swap(Ref &other) noexcept { std::swap(_p, other._p); }

   // Gives up ownership without dropping the reference.
   T *Detach() noexcept { return std::exchange(_p, nullptr); }

   T *GetPtr() const noexcept { return _p; }
   T *get() const noexcept { return _p; }
   T *operator->() const noexcept { return _p; }
   T &operator*() const noexcept { return *_p; }
   explicit operator bool() const noexcept { return _p != nullptr; }

   friend bool operator==(const Ref &a, const Ref &b) noexcept { return a._p == b._p; }
   friend bool operator==(const Ref &a, std::nullptr_t) noexcept { return a._p == nullptr; }
   friend bool operator==(const Ref &a, const T *b) noexcept { return a._p == b; }
   friend bool operator<(const Ref &a, const Ref &b) noexcept { return a._p < b._p; }

private:
   T *_p = nullptr;
};

// Makes a new counted object and takes its first reference.
template <class T, class... Args>
Ref<T> MakeRef(Args &&...args) {
   return Ref<T>(new T(std::forward<Args>(args)...));
}

// Casts between interfaces of one object (through the virtual base when needed).
template <class To, class From>
Ref<To> DynamicCast(const Ref<From> &from) {
   return Ref<To>(dynamic_cast<To *>(from.GetPtr()));
}

// Shared Ref slots that other threads may replace: read them with AtomicSnapshot and write them
// with AtomicStore. Both hold the slot's address stripe only around the pointer itself, so a stripe
// is never held while an object is destroyed (which could take another stripe).

// A reference to what the slot holds right now.
template <class T>
Ref<T> AtomicSnapshot(const Ref<T> &slot) {
   AddressStripe *stripe = LockAddressStripe(&slot);
   Ref<T> copy(slot.GetPtr());
   UnlockAddressStripe(stripe);
   return copy;
}

// Replaces what the slot holds; the old target is released after the stripe is unlocked.
template <class T>
void AtomicStore(Ref<T> &slot, Ref<T> value) {
   AddressStripe *stripe = LockAddressStripe(&slot);
   slot.Swap(value);
   UnlockAddressStripe(stripe);
}

// Once-only creation of an instance held in a shared slot: make() runs outside the stripe, and a
// creator that loses the race releases its own instance and gets the winner's.
template <class T, class Make>
Ref<T> CreateOnce(Ref<T> &slot, Make &&make) {
   Ref<T> current = AtomicSnapshot(slot);
   if (current) {
      return current;
   }
   Ref<T> made = make();
   AddressStripe *stripe = LockAddressStripe(&slot);
   if (!slot) {
      slot = made;
   }
   current = Ref<T>(slot.GetPtr());
   UnlockAddressStripe(stripe);
   return current;
}

}  // namespace Brask
