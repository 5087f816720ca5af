#pragma once

// The bare-library baseline of the parsing benchmarks: expat handlers that only count elements
// and character bytes, so a parse does the least work expat allows.

#include <expat.h>

#include <cstdint>

namespace Bench {

struct ExpatCounts {
   int64_t elements = 0;
   int64_t characters = 0;
};

// Resets the parser and points its element and character handlers at counts.
inline void ResetCountingParser(XML_Parser parser, ExpatCounts &counts) {
   XML_ParserReset(parser, nullptr);
   XML_SetUserData(parser, &counts);
   XML_SetElementHandler(
      parser, [](void *c, const XML_Char *, const XML_Char **) { ++static_cast<ExpatCounts *>(c)->elements; },
      [](void *, const XML_Char *) {});
   XML_SetCharacterDataHandler(
      parser, [](void *c, const XML_Char *, int length) { static_cast<ExpatCounts *>(c)->characters += length; });
}

}  // namespace Bench
