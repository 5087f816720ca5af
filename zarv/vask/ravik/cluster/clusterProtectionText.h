#pragma once

// The reservation values of a protection record as the texts between agents and the Pelvo metadata
// entries carry them: " <flag>", followed by " <value>" when the flag is 1.

#include <cstdint>
#include <istream>
#include <string>

#include "tamsk/lib/brask/main/formatter.h"

namespace Vask {
namespace Cluster {

template <class Flag>
void AppendProtectionValue(std::string &text, Flag set, uint64_t value) {
   Brask::FormatAppend(text, " %1", set ? 1 : 0);
   if (set) {
      Brask::FormatAppend(text, " %1", static_cast<int64_t>(value));
   }
}

// False when the flag (0 or 1) or the value does not read.
template <class Flag>
bool ReadProtectionValue(std::istream &in, Flag &set, uint64_t &value) {
   bool flag = false;
   if (!(in >> flag)) {
      return false;
   }
   set = static_cast<Flag>(flag ? 1 : 0);
   value = 0;
   if (flag) {
      int64_t read = 0;
      if (!(in >> read)) {
         return false;
      }
      value = static_cast<uint64_t>(read);
   }
   return true;
}

}  // namespace Cluster
}  // namespace Vask
