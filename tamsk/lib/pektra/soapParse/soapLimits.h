#pragma once

// The limits under which untrusted SOAP documents are read: requests get both, responses and
// stored objects the depth limit alone, so no peer drives the handlers' recursion past it while
// a large retrieval's element count stays unlimited.

#include <cstdint>

namespace Brask {
namespace Service {
class Config;
}
}  // namespace Brask

namespace Pektra {
namespace SoapParse {

struct SoapRequestLimits {
   uint32_t maxDepth = 100;
   uint32_t maxElements = 500000;
};

// "pektra/soapRequest" ("maxDepth", "maxElements"), or without that section "brask/xml/doc"
// ("maxDepth", "maxNodes"); each missing key keeps its default.
SoapRequestLimits ReadSoapRequestLimits(Brask::Service::Config &config);
// The same from the application's configuration; the defaults before there is one.
SoapRequestLimits ReadSoapRequestLimits();

}  // namespace SoapParse
}  // namespace Pektra
