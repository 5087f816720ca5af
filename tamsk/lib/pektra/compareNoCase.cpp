/*
 * Orders strings byte by byte with A to Z folded to lower case through a table built on first use;
 * the shorter sorts first when it is a prefix of the other.
 */
#include "tamsk/lib/pektra/compareNoCase.h"

#include <array>

namespace Pektra {

namespace {

// Filled once; the locale of the process does not change what a path means.
const std::array<unsigned char, 256> &FoldTable() {
   static const std::array<unsigned char, 256> table = [] {
      std::array<unsigned char, 256> t{};
      for (int c = 0; c < 256; ++c) {
         t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
      return t;
   }();
   return table;
}

}  // namespace

int CompareNoCase(const std::string &a, const std::string &b) {
   const std::array<unsigned char, 256> &fold = FoldTable();
   size_t n = a.size() < b.size() ? a.size() : b.size();
   for (size_t i = 0; i < n; ++i) {
      // Without the cast a byte above 127 would be a negative index where char is signed.
      int x = fold[static_cast<unsigned char>(a[i])];
      int y = fold[static_cast<unsigned char>(b[i])];
      if (x != y) {
         return x - y;
      }
   }
   return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace Pektra
