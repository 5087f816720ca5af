#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

MutexImpl::~MutexImpl() = default;

}  // namespace System
}  // namespace Brask
