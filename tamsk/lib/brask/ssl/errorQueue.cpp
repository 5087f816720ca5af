#include "tamsk/lib/brask/ssl/errorQueue.h"

#include <openssl/err.h>

#include "lib/ssl/sslLoader.h"

namespace Brask {
namespace Ssl {

void ClearErrorQueue() noexcept {
   // The wrapper stops the process when its slot is empty, so look at the slot first.
   if (__atomic_load_n(&ERR_clear_errorFn, __ATOMIC_ACQUIRE) != nullptr) {
      ERR_clear_error();
   }
}

}  // namespace Ssl
}  // namespace Brask
