#pragma once

// Least form of the per-thread request context that outgoing calls of a thread carry, until the
// client stubs bring the full one: string values by key, set for the lifetime of a scope and
// restored when it ends. A scope must end on the thread that made it.

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace Pektra {
namespace ThreadRequestContext {

namespace Detail {
inline std::map<std::string, std::string> &Values() {
   thread_local std::map<std::string, std::string> values;
   return values;
}
}  // namespace Detail

// The calling thread's value of key, empty when unset.
inline std::string GetValue(const std::string &key) {
   auto &values = Detail::Values();
   auto found = values.find(key);
   return found == values.end() ? std::string() : found->second;
}

class ScopedValue {
public:
   ScopedValue() = default;
   ScopedValue(const std::string &key, const std::string &value) { Begin(key, value); }
   ~ScopedValue() { End(); }
   ScopedValue(const ScopedValue &) = delete;
   ScopedValue &operator=(const ScopedValue &) = delete;

   // Another value for the scope's own key keeps what the key had before the scope; another key
   // restores the first key and takes the new one.
   void Set(const std::string &key, const std::string &value) {
      if (_active && key == _key) {
         Detail::Values()[key] = value;
         return;
      }
      End();
      Begin(key, value);
   }

private:
   void Begin(const std::string &key, const std::string &value) {
      auto &values = Detail::Values();
      auto found = values.find(key);
      _previous = found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
      values[key] = value;
      _key = key;
      _active = true;
   }
   void End() {
      if (!_active) {
         return;
      }
      auto &values = Detail::Values();
      if (_previous) {
         values[_key] = std::move(*_previous);
      } else {
         values.erase(_key);
      }
      _active = false;
      _previous.reset();
   }

   bool _active = false;
   std::string _key;
   std::optional<std::string> _previous;
};

}  // namespace ThreadRequestContext
}  // namespace Pektra
