#include "tamsk/lib/brask/system/mutex.h"

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace System {

MutexCondition::MutexCondition() {
   int rc = pthread_cond_init(&_cond, nullptr);
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

MutexImpl::~MutexImpl() = default;

}  // namespace System
}  // namespace Brask
