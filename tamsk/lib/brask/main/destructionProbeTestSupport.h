#pragma once

#include "tamsk/lib/brask/main/object.h"

namespace Brask {
namespace Testing {

// A counted object that counts its destructions into the caller's integer.
class DestructionProbe : public ObjectImpl {
public:
   explicit DestructionProbe(int *destroyed) : _destroyed(destroyed) {}
   ~DestructionProbe() override { ++*_destroyed; }

private:
   int *_destroyed;
};

}  // namespace Testing
}  // namespace Brask
