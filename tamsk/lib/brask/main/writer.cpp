/*
 * Implements in-memory byte writers and readers, which callers get only as interface references
 * from the Create functions at the end. One writer collects into a string, one gathers small
 * writes for another writer, one keeps the newest bytes in a ring, and one is filled first and
 * read back afterwards; the reader walks over a string. A write of negative length adds nothing,
 * and both Read methods return -1 at the end. Positions and lengths are plain members changed
 * without locking, so threads sharing an object must lock outside.
 */
#include "tamsk/lib/brask/main/writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {

namespace {

class StringWriterImpl : public StringWriter, public ObjectImpl {
public:
   void Write(const char *data, int32_t length) override {
      if (length > 0) {
         _text.append(data, static_cast<size_t>(length));
      }
   }
   void Close() override { Clear(); }
   // The swap hands the old storage to a temporary that frees it; clear() alone may keep the
   // memory.
   void Clear() override { std::string().swap(_text); }
   size_t GetLength() const override { return _text.size(); }
   const std::string &GetString() const override { return _text; }
   void Reserve(size_t capacity) override { _text.reserve(capacity); }
   std::string ToString() const override { return _text; }

private:
   std::string _text;
};

class BufferedWriterImpl : public BufferedWriter, public ObjectImpl {
public:
   // A negative capacity counts as 0, and then each non-empty write goes straight to the target.
   // _capacity is declared before _buffer, so it is already set when the size is computed.
   BufferedWriterImpl(int32_t capacity, const Ref<Writer> &target)
       : _capacity(std::max(capacity, 0)), _buffer(new char[static_cast<size_t>(_capacity) + 1]), _target(target) {}

   // Small writes are gathered; a write larger than the buffer goes straight through, never split.
   void Write(const char *data, int32_t length) override {
      if (length <= 0) {
         return;
      }
      if (length > _capacity) {
         Flush();
         _target->Write(data, length);
      } else if (_used + length <= _capacity) {
         std::memcpy(_buffer.get() + _used, data, static_cast<size_t>(length));
         _used += length;
      } else {
         // With capacity 8, 5 bytes held and 5 more coming, 10 does not fit: the held 5 go out and
         // the new 5 start the buffer.
         Flush();
         std::memcpy(_buffer.get(), data, static_cast<size_t>(length));
         _used = length;
      }
   }

   void Flush() override {
      if (_used > 0) {
         int32_t used = _used;
         // Zeroed before the call, so if the target throws, a later Flush does not send the same
         // bytes again.
         _used = 0;
         _target->Write(_buffer.get(), used);
      }
   }

   void Close() override {
      // Gathered bytes must reach the target before it is closed. Flush on its own passes bytes on
      // but does not flush the target.
      Flush();
      _target->Flush();
      _target->Close();
   }

private:
   int32_t _capacity;
   int32_t _used = 0;
   std::unique_ptr<char[]> _buffer;
   Ref<Writer> _target;
};

// Room behind the ring for the whole marker when _position equals _capacity.
constexpr int32_t kRingSpare = 13;

// Carries a mutex for users that share the ring between threads; it never locks itself.
class RingBufferWriterImpl : public RingBufferWriter, public System::LockableObjectImpl {
public:
   // The clamp appears twice because _storage is declared, and so initialised, before _capacity.
   // The zero fill makes ToString find no older part before the first wrap.
   explicit RingBufferWriterImpl(int32_t capacity)
       : _storage(new char[static_cast<size_t>(std::max(capacity, 0) + kRingSpare)]()),
         _capacity(std::max(capacity, 0)) {}

   void Write(const char *data, int32_t length) override {
      // Refused before any byte or the position changes.
      if (length > _capacity) {
         throw NotSupportedException("Not Supported");
      }
      if (length <= 0) {
         return;
      }
      if (_position + length > _capacity) {
         // With capacity 32 and position 28, a write of 8 puts 4 bytes at 28 to 31 and 4 at the
         // start. The previous marker reached into the spare area, so that is zeroed; otherwise
         // ToString would take its asterisks for older text.
         int32_t head = _capacity - _position;
         std::memcpy(_storage.get() + _position, data, static_cast<size_t>(head));
         std::memset(_storage.get() + _capacity, 0, kRingSpare);
         _position = 0;
         data += head;
         length -= head;
      }
      std::memcpy(_storage.get() + _position, data, static_cast<size_t>(length));
      _position += length;
      // The marker shows readers of a raw dump where the newest byte ends.
      static const char kMarker[kRingSpare] = {'*', '*', '*', '*', '*', '*', '*', '*', '*', '*', 0, 0, 0};
      std::memcpy(_storage.get() + _position, kMarker, kRingSpare);
   }

   void Close() override { Reset(); }
   void Reset() override { _position = 0; }
   char *GetCurrent() override { return _storage.get() + _position; }
   char *GetBuffer() override { return _storage.get(); }

protected:
   std::unique_ptr<char[]> _storage;
   int32_t _position = 0;
   int32_t _capacity;
};

class RingStringWriter : public RingBufferWriterImpl {
public:
   explicit RingStringWriter(int32_t capacity) : RingBufferWriterImpl(capacity), _ringCapacity(_capacity) {}

   // The older part (after the marker, up to the first NUL) then the newer part, in writing order.
   std::string ToString() const override {
      std::string text;
      // With capacity 32 and position 8 the marker covers 8 to 20, so the older part is 21 to 31:
      // 11 bytes, plus 8 newer ones. From position 19 on, the marker leaves no older text.
      if (_ringCapacity > _position) {
         const char *older = _storage.get() + _position + kRingSpare;
         const char *limit = _storage.get() + _ringCapacity + kRingSpare;
         text.append(older, strnlen(older, static_cast<size_t>(limit - older)));
      }
      text.append(_storage.get(), static_cast<size_t>(_position));
      return text;
   }

private:
   int32_t _ringCapacity;
};

constexpr int32_t kChunkSize = 1024;

// Has two phases, writing and then reading, which share _index and _offset as their cursor. Close
// keeps the data.
class WriteReadBufferImpl : public WriteReadBuffer, public ObjectImpl {
public:
   WriteReadBufferImpl() {
      _chunks.reserve(10);
      _chunks.emplace_back(new char[kChunkSize]);
   }

   void Write(const char *data, int32_t length) override {
      if (_reading) {
         throw InvalidStateException("Invalid state");
      }
      while (length > 0) {
         int32_t n = std::min(length, kChunkSize - _offset);
         std::memcpy(_chunks[static_cast<size_t>(_index)].get() + _offset, data, static_cast<size_t>(n));
         data += n;
         length -= n;
         _offset += n;
         // The next chunk is made as soon as one is full, so _chunks[_index] exists for the next
         // write and _offset stays below kChunkSize. After exactly 1024 bytes _index is 1 and
         // _offset 0.
         if (_offset == kChunkSize) {
            _chunks.emplace_back(new char[kChunkSize]);
            ++_index;
            _offset = 0;
         }
      }
      _length = _index * kChunkSize + _offset;
   }

   int32_t Read(char *buffer, int32_t capacity) override {
      // The first Read ends the writing phase for good, even on an empty buffer; Rewind only moves
      // the cursor back.
      if (!_reading) {
         _reading = 1;
         _index = 0;
         _offset = 0;
      }
      int32_t remaining = _length - (_index * kChunkSize + _offset);
      // Tested before the capacity, so a capacity of 0 returns 0 while bytes are left and -1 at
      // the end.
      if (remaining == 0) {
         return -1;
      }
      int32_t total = std::min(std::max(capacity, 0), remaining);
      int32_t left = total;
      while (left > 0) {
         int32_t n = std::min(left, kChunkSize - _offset);
         std::memcpy(buffer, _chunks[static_cast<size_t>(_index)].get() + _offset, static_cast<size_t>(n));
         buffer += n;
         left -= n;
         _offset += n;
         if (_offset == kChunkSize) {
            ++_index;
            _offset = 0;
         }
      }
      return total;
   }

   void Rewind() override {
      if (!_reading) {
         throw InvalidStateException("Invalid state");
      }
      _index = 0;
      _offset = 0;
   }

   int32_t GetLength() const override { return _length; }
   void Close() override {}

private:
   uint8_t _reading = 0;
   int32_t _index = 0;
   int32_t _offset = 0;
   int32_t _length = 0;
   std::vector<std::unique_ptr<char[]>> _chunks;
};

class StringReaderImpl : public StringReader, public ObjectImpl {
public:
   explicit StringReaderImpl(const std::string &text) : _text(text) {}

   int32_t Read(char *buffer, int32_t capacity) override {
      int64_t remaining = static_cast<int64_t>(_text.size()) - _position;
      if (remaining < 1) {
         return -1;
      }
      // The result is at most capacity, so narrowing from 64 bits loses nothing; a negative
      // capacity reads 0 bytes.
      int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max(capacity, 0), remaining));
      std::memcpy(buffer, _text.data() + _position, static_cast<size_t>(n));
      _position += n;
      return n;
   }

   void Reset(const std::string &text) override {
      _text = text;
      _position = 0;
   }
   void Close() override {}

private:
   std::string _text;
   int32_t _position = 0;
};

}  // namespace

Ref<StringWriter> CreateStringWriter() { return MakeRef<StringWriterImpl>(); }

Ref<BufferedWriter> CreateBufferedWriter(int32_t capacity, const Ref<Writer> &target) {
   return MakeRef<BufferedWriterImpl>(capacity, target);
}

Ref<RingBufferWriter> CreateRingStringWriter(int32_t capacity) { return MakeRef<RingStringWriter>(capacity); }

void CreateWriteReadBuffer(Ref<WriteReadBuffer> *out) { *out = MakeRef<WriteReadBufferImpl>(); }

void CreateStringReader(const std::string &text, Ref<StringReader> *out) { *out = MakeRef<StringReaderImpl>(text); }

}  // namespace Brask
