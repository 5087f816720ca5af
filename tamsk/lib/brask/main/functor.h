#pragma once

#include <functional>

namespace Brask {

// A bound callable: copying clones the target, calling an empty one throws std::bad_function_call.
template <class R, class... Args>
using Functor = std::function<R(Args...)>;

}  // namespace Brask
