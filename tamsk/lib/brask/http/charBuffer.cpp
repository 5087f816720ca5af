/*
 * Keeps bytes in memory behind one shared cursor, either in a single block that cuts off what does
 * not fit or in a chain of equal blocks that grows. Bytes are written and optionally prepended,
 * then Flip turns the filled range into the readable one, which reads and drains use up; Compact
 * or Clear leads back to filling. Cursor values are absolute offsets, which the chained kind
 * splits into a block index and an offset in that block. An asynchronous drain stores the caller's
 * completion in a member and takes it out again when the drain ends.
 */
#include "tamsk/lib/brask/http/charBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tamsk/lib/brask/asio/streamEnvironment.h"

namespace Brask {
namespace Http {
namespace {

// Calls a completion found inside the starting call later, on the calling thread's pool.
void PostCompletion(const Exception *error, Functor<void, Exception *> call) {
   // The error is cloned because the caller's exception object may be gone by the time the pool
   // runs the call.
   System::GetStreamEnvironment().PostCompletion(error ? error->Clone() : nullptr, 0,
                                                 [call](Exception *e, int32_t) { call(e); });
}

// The slot is emptied before the completion is called, so a second attempt finds nothing to run,
// and a completion that starts another drain can store its successor there. The explicit null does
// not rely on what a move leaves behind.
System::WriteCompletion TakeCompletion(System::WriteCompletion &slot) {
   System::WriteCompletion done = std::move(slot);
   slot = nullptr;
   return done;
}

}  // namespace

CharBufferBase::CharBufferBase(uint64_t allocationSize, uint64_t prependReserve)
    : _allocationSize(allocationSize),
      _prependReserve(prependReserve),
      _position(prependReserve),
      _start(prependReserve),
      _limit(allocationSize) {}

// Position goes back to start, not to the reserve, so prepended bytes are read first. With 4
// reserved, 6 written and 3 prepended, start 1 and position 10 become the range [1, 10).
void CharBufferBase::Flip() {
   _limit = _position;
   _position = _start;
}

void CharBufferBase::ResetCursor() {
   _position = _start = _prependReserve;
   _limit = _allocationSize;
}

uint64_t CharBufferBase::TakeForRead(uint64_t length) {
   uint64_t n = std::min(length, _limit - _position);
   _position += n;
   _start = _position;
   return n;
}

FixedCharBuffer::FixedCharBuffer(uint64_t allocationSize, uint64_t prependReserve)
    : CharBufferBase(allocationSize, prependReserve) {
   if (prependReserve > allocationSize) {
      throw InvalidArgumentException("Prepend reserve exceeds capacity");
   }
   _block.reset(new char[allocationSize ? allocationSize : 1]);
}

FixedCharBuffer::~FixedCharBuffer() = default;

void FixedCharBuffer::Clear() { ResetCursor(); }

uint64_t FixedCharBuffer::Compact() {
   // Bytes are moved only once position has passed the reserve. Otherwise the data stays in place,
   // including prepended bytes not yet read, and only the cursor returns to filling mode.
   if (_position > _prependReserve) {
      uint64_t left = _limit - _position;
      std::memmove(_block.get() + _prependReserve, _block.get() + _position, left);
      _position = _prependReserve + left;
      _start = _prependReserve;
   } else {
      _start = _position;
      _position = _limit;
   }
   _limit = _allocationSize;
   return _position;
}

uint64_t FixedCharBuffer::Write(const char *data, uint64_t length) {
   uint64_t n = std::min(length, _allocationSize - _position);
   std::memcpy(_block.get() + _position, data, n);
   _position += n;
   return n;
}

uint64_t FixedCharBuffer::Prepend(const char *data, uint64_t length) {
   // When the gap is too small, the first n bytes of data are taken: "HEADER" with 4 bytes free
   // stores "HEAD" and returns 4.
   uint64_t n = std::min(length, _start);
   _start -= n;
   std::memcpy(_block.get() + _start, data, n);
   return n;
}

uint64_t FixedCharBuffer::Read(char *out, uint64_t length) {
   uint64_t from = _position;
   uint64_t n = TakeForRead(length);
   std::memcpy(out, _block.get() + from, n);
   return n;
}

void FixedCharBuffer::Drain(const DrainSink &sink) {
   if (!sink) {
      throw std::bad_function_call();
   }
   sink(_block.get() + _position, static_cast<int32_t>(_limit - _position));
   _position = _start = _limit;
}

void FixedCharBuffer::AsyncDrain(const DrainWriter &writer, const System::WriteCompletion &done) {
   _done = done;
   // Captured by the callbacks, this reference keeps the buffer and its block alive while the
   // write is pending.
   Ref<FixedCharBuffer> self(this);
   try {
      writer(_block.get() + _position, static_cast<int32_t>(_limit - _position),
             [self](System::Stream *, Exception *error) {
                if (error == nullptr) {
                   self->_position = self->_start = self->_limit;
                }
                System::WriteCompletion call = TakeCompletion(self->_done);
                if (call) {
                   call(nullptr, error);
                }
             });
   } catch (const Exception &e) {
      PostCompletion(&e, [self](Exception *error) {
         System::WriteCompletion call = TakeCompletion(self->_done);
         if (call) {
            call(nullptr, error);
         }
      });
   }
}

DynamicCharBuffer::DynamicCharBuffer(uint64_t allocationSize, uint64_t prependReserve)
    : CharBufferBase(allocationSize, prependReserve) {
   if (prependReserve > allocationSize) {
      throw InvalidArgumentException("Prepend reserve exceeds allocation size");
   }
   if (allocationSize == 0) {
      throw InvalidArgumentException("Allocation size must be non-zero");
   }
   _blocks.emplace_back(new char[allocationSize]);
}

DynamicCharBuffer::~DynamicCharBuffer() = default;

void DynamicCharBuffer::Clear() {
   _blocks.resize(1);
   ResetCursor();
}

uint64_t DynamicCharBuffer::Compact() {
   // Whole leading blocks are released instead of moving bytes, keeping the reserve in front.
   while (_position > _allocationSize && _position >= _allocationSize + _prependReserve) {
      // With blocks of 8 and a reserve of 2, position 14 drops one block and becomes 6. Position 9
      // would become 1, less than the reserve, so its block stays. A position past the first block
      // means a second one exists, so at least one block remains.
      _blocks.pop_front();
      _position -= _allocationSize;
      _limit -= _allocationSize;
   }
   _start = _position;
   _position = _limit;
   _limit = GetCapacity();
   return _limit;
}

// The blocks must already cover the whole range. With blocks of 8, 5 bytes at offset 6 are split
// into 2 for the first block and 3 for the second.
void DynamicCharBuffer::CopyIn(uint64_t at, const char *data, uint64_t length) {
   while (length > 0) {
      uint64_t offset = at % _allocationSize;
      uint64_t n = std::min(length, _allocationSize - offset);
      std::memcpy(_blocks[at / _allocationSize].get() + offset, data, n);
      at += n;
      data += n;
      length -= n;
   }
}

void DynamicCharBuffer::CopyOut(uint64_t at, char *out, uint64_t length) {
   while (length > 0) {
      uint64_t offset = at % _allocationSize;
      uint64_t n = std::min(length, _allocationSize - offset);
      std::memcpy(out, _blocks[at / _allocationSize].get() + offset, n);
      at += n;
      out += n;
      length -= n;
   }
}

uint64_t DynamicCharBuffer::Write(const char *data, uint64_t length) {
   while (_position + length > _limit) {
      _blocks.emplace_back(new char[_allocationSize]);
      _limit = GetCapacity();
   }
   CopyIn(_position, data, length);
   _position += length;
   return length;
}

uint64_t DynamicCharBuffer::Prepend(const char *data, uint64_t length) {
   uint64_t n = std::min(length, _start);
   _start -= n;
   CopyIn(_start, data, n);
   return n;
}

uint64_t DynamicCharBuffer::Read(char *out, uint64_t length) {
   uint64_t from = _position;
   uint64_t n = TakeForRead(length);
   CopyOut(from, out, n);
   return n;
}

uint64_t DynamicCharBuffer::PieceLength() const {
   // A position on a block boundary belongs to the block that starts there, so a piece is never
   // empty while position is below the limit.
   uint64_t blockEnd = (_position / _allocationSize + 1) * _allocationSize;
   return std::min(blockEnd, _limit) - _position;
}

void DynamicCharBuffer::Drain(const DrainSink &sink) {
   if (!sink) {
      throw std::bad_function_call();
   }
   while (_position < _limit) {
      uint64_t n = PieceLength();
      sink(_blocks[_position / _allocationSize].get() + _position % _allocationSize, static_cast<int32_t>(n));
      _position += n;
   }
   _start = _position;
}

void DynamicCharBuffer::AsyncDrain(const DrainWriter &writer, const System::WriteCompletion &done) {
   _writer = writer;
   _done = done;
   DrainStep(true);
}

// The flag is true only for the step AsyncDrain makes itself and has FinishDrain post the
// completion. Later steps run from a write's completion, where it is called directly.
void DynamicCharBuffer::DrainStep(bool first) {
   if (_position >= _limit) {
      _start = _position;
      FinishDrain(first, nullptr);
      return;
   }
   uint64_t n = PieceLength();
   Ref<DynamicCharBuffer> self(this);
   // A copy: a writer whose stream completes at once would otherwise end the drain, and clear the
   // stored writer, while it runs.
   DrainWriter writer = _writer;
   try {
      writer(_blocks[_position / _allocationSize].get() + _position % _allocationSize, static_cast<int32_t>(n),
             [self, n](System::Stream *, Exception *error) {
                if (error == nullptr) {
                   // Position moves only after a successful write, so a failed drain stops at the
                   // piece that was not written.
                   self->_position += n;
                   self->DrainStep(false);
                } else {
                   self->FinishDrain(false, error);
                }
             });
   } catch (const Exception &e) {
      FinishDrain(first, &e);
   }
}

void DynamicCharBuffer::FinishDrain(bool first, const Exception *error) {
   // Clearing the writer may drop the last other reference to this buffer, whose members are still
   // used below.
   Ref<DynamicCharBuffer> self(this);
   // The writer may hold its owner; it is not needed once the drain ends.
   _writer = nullptr;
   if (first) {
      PostCompletion(error, [self](Exception *e) {
         System::WriteCompletion call = TakeCompletion(self->_done);
         if (call) {
            call(nullptr, e);
         }
      });
      return;
   }
   System::WriteCompletion call = TakeCompletion(_done);
   if (call) {
      call(nullptr, const_cast<Exception *>(error));
   }
}

}  // namespace Http
}  // namespace Brask
