#pragma once

// A SOAP peer answered with a body the client cannot read.

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace Soap {

BRASK_DECLARE_EXCEPTION_NO_DEFAULT(InvalidResponseException, Exception)

}  // namespace Soap
}  // namespace Brask
