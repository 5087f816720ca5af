#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>

namespace Brask {

// The counted base of nearly every class. Interfaces derive from it virtually so that an object
// implementing several interfaces still has a single count.
class Object {
public:
   virtual void IncRef() = 0;
   virtual void DecRef() = 0;
   virtual std::string ToString() const = 0;
   virtual uint32_t GetRefCount() const = 0;

protected:
   // Destruction always goes through the implementation's own virtual destructor.
   ~Object() = default;
};

// Implementation base of counted objects: born with count 0; the reference that brings the count
// back to 0 destroys the object right after OnLastRef.
class ObjectImpl : public virtual Object {
public:
   ObjectImpl() = default;
   ObjectImpl(const ObjectImpl &) = delete;
   ObjectImpl &operator=(const ObjectImpl &) = delete;
   virtual ~ObjectImpl();

   void IncRef() override;
   void DecRef() override;
   std::string ToString() const override;
   uint32_t GetRefCount() const override;

protected:
   virtual void OnFirstRef() {}
   virtual void OnLastRef() {}

   std::atomic<uint32_t> _refCount{0};

   // A weak link takes a temporary count on its target to tell a live object from a dying one.
   friend class WeakLinkImpl;
};

// The lighter variant for records that never need a second interface: no hooks, non-virtual base.
class CommonObject : public Object {
public:
   CommonObject() = default;
   CommonObject(const CommonObject &) = delete;
   CommonObject &operator=(const CommonObject &) = delete;
   virtual ~CommonObject();

   void IncRef() override;
   void DecRef() override;
   std::string ToString() const override;
   uint32_t GetRefCount() const override;

protected:
   std::atomic<uint32_t> _refCount{0};
};

// "[%1:0x%2]" with the dynamic type name and the address; "<Unknown Type>" when that fails.
std::string ObjectToString(const void *self, const std::type_info &type) noexcept;

}  // namespace Brask
