#pragma once

// Turns the SOAP fault of a response into the typed fault the call then throws, or throws at once
// when the peer does not speak the caller's version (Brask::NotSupportedVersionException) or the
// fault cannot be understood. Children are found by local name only.

#include <string>

#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/pektra/elementReaders.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// The fault reference changes only once the whole fault has been read; its message is
// "Received SOAP response fault from [endpoint]: method\nfault string".
void ReadSoapFault(const Brask::Xml::ElementNode &fault, const Version *version, Brask::Ref<MethodFault> &out,
                   const std::string &endpoint, const std::string &method);

}  // namespace Pektra
