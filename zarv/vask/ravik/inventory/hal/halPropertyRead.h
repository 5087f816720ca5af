#pragma once

// One property of a managed object on the current connection, as the proxies read it.

#include "tamsk/lib/pektra/fieldOps.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"

namespace Hal {

// Read through the service's property collector (the stubs fetch no properties themselves):
// HostNotReachable without a connection, the service's faults as they come, the core runtime's
// type mismatch for a value of another type.
template <class T>
void ReadProperty(Pektra::MoRef *object, const char *path, T &out) {
   Brask::Ref<Pektra::StubAdapter> adapter;
   if (!HalCnx::GetStubAdapter(adapter)) {
      HalCnx::ThrowHostNotReachable();
   }
   Brask::Ref<Pektra::Any> value =
      HalCnx::ReadProperty(adapter.GetPtr(), HalCnx::GetServiceContent().GetPtr(), object, path);
   Pektra::FieldOps::UnpackResult(value.GetPtr(), out);
}

}  // namespace Hal
