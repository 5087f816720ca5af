#pragma once

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {

// Discards what it is given and counts it: the length of a text that is never kept.
class CountingWriter : public virtual Writer, public ObjectImpl {
public:
   void Write(const char *, int32_t length) override { _count += length; }
   void Close() override {}
   int64_t GetCount() const { return _count; }

private:
   int64_t _count = 0;
};

}  // namespace Brask
