/*
 * Creates conditions whose timed waits run on the monotonic clock, so setting the wall clock
 * cannot stretch them, and throws only after freeing the attributes.
 */
#include "tamsk/lib/brask/system/mutex.h"

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace System {

MutexCondition::MutexCondition() {
   pthread_condattr_t attributes;
   pthread_condattr_init(&attributes);
   pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
   int rc = pthread_cond_init(&_cond, &attributes);
   pthread_condattr_destroy(&attributes);
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

MutexImpl::~MutexImpl() = default;

}  // namespace System
}  // namespace Brask
