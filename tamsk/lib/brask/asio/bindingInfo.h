#pragma once

// Binding information: what one end of a connection is (a TCP endpoint, a socket file, a pipe end,
// a TLS peer). Callers ask a stream for the kind they understand by its type.

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"

namespace Brask {
namespace System {

class BindingInfo : public virtual Object {
protected:
   ~BindingInfo() = default;
};

// One end of an anonymous pipe (or any inherited descriptor).
class AnonPipeBindingInfo : public virtual BindingInfo {
public:
   virtual int32_t GetDescriptor() const = 0;

protected:
   ~AnonPipeBindingInfo() = default;
};

// Type equality as the platform records it: equal names, except that a name that begins with '*'
// (a type local to one library) matches only itself.
bool SameBindingType(const std::type_info &a, const std::type_info &b) noexcept;

}  // namespace System
}  // namespace Brask
