#include "tamsk/lib/brask/main/object.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"

#include <typeinfo>

namespace Brask {

ObjectImpl::~ObjectImpl() = default;

void ObjectImpl::IncRef() {
   uint32_t previous = _refCount.fetch_add(1, std::memory_order_acquire);
   if (previous == 0) {
      try {
         OnFirstRef();
      } catch (...) {
         _refCount.fetch_sub(1, std::memory_order_acq_rel);
         delete this;
         throw;
      }
   }
}

void ObjectImpl::DecRef() {
   if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      OnLastRef();
      delete this;
   }
}

std::string ObjectImpl::ToString() const { return ObjectToString(dynamic_cast<const void *>(this), typeid(*this)); }

uint32_t ObjectImpl::GetRefCount() const { return _refCount.load(std::memory_order_seq_cst); }

CommonObject::~CommonObject() = default;

void CommonObject::IncRef() { _refCount.fetch_add(1, std::memory_order_relaxed); }

void CommonObject::DecRef() {
   if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
   }
}

std::string CommonObject::ToString() const { return ObjectToString(dynamic_cast<const void *>(this), typeid(*this)); }

uint32_t CommonObject::GetRefCount() const { return _refCount.load(std::memory_order_seq_cst); }

}  // namespace Brask

namespace Brask {

std::string ObjectToString(const void *self, const std::type_info &type) noexcept {
   try {
      return FormatToString("[%1:0x%2]", RecordedTypeName(type), self);
   } catch (...) {
      return "<Unknown Type>";
   }
}

}  // namespace Brask
