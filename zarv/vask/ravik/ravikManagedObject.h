#pragma once

// The base of the agent's own served objects. For now it is the common served-object base with the
// object's id; the agent's journal-version and per-property hooks come with the service object.

#include <string>
#include <utility>

#include "zarv/common/zarvMoBase.h"

class RavikManagedObject : public ZarvMoBase {
protected:
   explicit RavikManagedObject(std::string moId) : ZarvMoBase(std::move(moId)) {}
   ~RavikManagedObject() override = default;
};
