#pragma once

namespace Brask {
namespace Ssl {

// Empties the calling thread's crypto-library error queue once the library is loaded; before that
// there is no queue and nothing happens. Pool workers call it before every item, so one item's
// leftover errors are never reported by the next.
void ClearErrorQueue() noexcept;

}  // namespace Ssl
}  // namespace Brask
