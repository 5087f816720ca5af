#pragma once

// The buffers a response collects its bytes in before they go to the stream. Space is kept free in
// front of the data (the prepend reserve) so a head or a chunk-size line can be put before bytes
// already buffered without moving them.
//
// Filling mode: data is [start, position), limit is the capacity. After Flip (emptying mode): data
// is [position, limit) and start follows position.

#include <cstdint>
#include <deque>
#include <memory>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"

namespace Brask {
namespace Http {

using DrainSink = Functor<void, const char *, int32_t>;
using DrainWriter = Functor<void, const char *, int32_t, const System::WriteCompletion &>;

class CharBuffer : public virtual Object {
public:
   virtual uint64_t GetCapacity() = 0;
   virtual uint64_t GetPrependReserve() = 0;
   virtual uint64_t GetPosition() = 0;
   virtual uint64_t GetStart() = 0;
   virtual uint64_t GetLimit() = 0;
   virtual void Clear() = 0;
   virtual void Flip() = 0;
   virtual uint64_t Compact() = 0;
   virtual uint64_t Write(const char *data, uint64_t length) = 0;
   virtual uint64_t Prepend(const char *data, uint64_t length) = 0;
   virtual uint64_t Read(char *out, uint64_t length) = 0;
   // Hands [position, limit) to the sink and marks it consumed.
   virtual void Drain(const DrainSink &sink) = 0;
   // The same through an asynchronous writer; done runs exactly once and never inside this call.
   virtual void AsyncDrain(const DrainWriter &writer, const System::WriteCompletion &done) = 0;

protected:
   ~CharBuffer() = default;
};

// The cursor both kinds share.
class CharBufferBase : public CharBuffer, public ObjectImpl {
public:
   uint64_t GetPrependReserve() override { return _prependReserve; }
   uint64_t GetPosition() override { return _position; }
   uint64_t GetStart() override { return _start; }
   uint64_t GetLimit() override { return _limit; }
   void Flip() override;

protected:
   CharBufferBase(uint64_t allocationSize, uint64_t prependReserve);
   // Back to the initial filling state over the first block.
   void ResetCursor();
   // The bytes to read from position, at most length; advances position and start past them.
   uint64_t TakeForRead(uint64_t length);

   uint64_t _allocationSize;
   uint64_t _prependReserve;
   uint64_t _position;
   uint64_t _start;
   uint64_t _limit;
};

class FixedCharBuffer : public CharBufferBase {
public:
   // InvalidArgumentException "Prepend reserve exceeds capacity" for a reserve above the size.
   FixedCharBuffer(uint64_t allocationSize, uint64_t prependReserve);
   ~FixedCharBuffer() override;

   uint64_t GetCapacity() override { return _allocationSize; }
   void Clear() override;
   uint64_t Compact() override;
   uint64_t Write(const char *data, uint64_t length) override;
   uint64_t Prepend(const char *data, uint64_t length) override;
   uint64_t Read(char *out, uint64_t length) override;
   void Drain(const DrainSink &sink) override;
   void AsyncDrain(const DrainWriter &writer, const System::WriteCompletion &done) override;

private:
   std::unique_ptr<char[]> _block;
   System::WriteCompletion _done;
};

class DynamicCharBuffer : public CharBufferBase {
public:
   // InvalidArgumentException "Prepend reserve exceeds allocation size", then "Allocation size must
   // be non-zero".
   DynamicCharBuffer(uint64_t allocationSize, uint64_t prependReserve);
   ~DynamicCharBuffer() override;

   uint64_t GetCapacity() override { return _blocks.size() * _allocationSize; }
   void Clear() override;
   uint64_t Compact() override;
   uint64_t Write(const char *data, uint64_t length) override;
   uint64_t Prepend(const char *data, uint64_t length) override;
   uint64_t Read(char *out, uint64_t length) override;
   void Drain(const DrainSink &sink) override;
   void AsyncDrain(const DrainWriter &writer, const System::WriteCompletion &done) override;

private:
   void CopyIn(uint64_t at, const char *data, uint64_t length);
   void CopyOut(uint64_t at, char *out, uint64_t length);
   // The piece at position: to the end of its block or to the limit.
   uint64_t PieceLength() const;
   void DrainStep(bool first);
   void FinishDrain(bool first, const Exception *error);

   std::deque<std::unique_ptr<char[]>> _blocks;
   DrainWriter _writer;
   System::WriteCompletion _done;
};

}  // namespace Http
}  // namespace Brask
