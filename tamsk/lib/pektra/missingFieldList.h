#pragma once

// What the readers of stored and received values hand each other besides the value itself.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// The server GUID that references read without a "serverGuid" attribute get: the GUID applies only
// when isSet is not 0.
struct MoRefDefaults {
   uint32_t isSet = 0;
   std::string guid;
};

// Shared by every reader that has no default of its own: flag clear, empty GUID.
extern const MoRefDefaults defaultMoRefDefaults;

// A non-optional field that a data object lacks because the version it was read in does not have
// the field; the owner of the list decides what becomes of it.
struct MissingField {
   const DataProperty *field;
   Brask::Ref<DataObject> object;
};
using MissingFieldList = std::vector<MissingField>;

}  // namespace Pektra
