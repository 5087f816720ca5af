#pragma once

// The handler of one served API version's request bodies, as the SOAP request handler sees it:
// the keys under which requests belong to it.

#include <string>

#include "tamsk/lib/brask/main/object.h"

namespace Brask {
namespace Soap {

class BodyHandler : public virtual Object {
public:
   // Each answers whether the handler is registered under the key it stores.
   virtual bool GetNamespaceKey(std::string &key) const = 0;
   virtual bool GetVersionKey(std::string &key) const = 0;
   virtual bool GetHandlerFlag() const = 0;

protected:
   ~BodyHandler() = default;
};

}  // namespace Soap
}  // namespace Brask
