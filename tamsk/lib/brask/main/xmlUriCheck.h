#pragma once

#include <string>

namespace Brask {
namespace Xml {

// The check a URI text passes before it is taken as a URI value. Every text passes: URI values
// are carried as written, and their users judge them where they use them.
inline void NoOp(const std::string &) {}

}  // namespace Xml
}  // namespace Brask
