#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {

// The byte sink of the whole system: files, console, log outputs and in-memory buffers.
class Writer : public virtual Object {
public:
   virtual void Write(const char *data, int32_t length) = 0;
   virtual void Close() = 0;
   virtual void Flush() {}

protected:
   virtual ~Writer() = default;
};

// The byte source; Read returns the number of bytes read, or -1 at the end (never an exception).
class Reader : public virtual Object {
public:
   virtual int32_t Read(char *buffer, int32_t capacity) = 0;
   virtual void Close() = 0;

protected:
   virtual ~Reader() = default;
};

// Marker of writers that live in a stack frame and are never counted.
class StackAllocated {};

class StringWriter : public virtual Writer {
public:
   virtual void Clear() = 0;
   virtual size_t GetLength() const = 0;
   virtual const std::string &GetString() const = 0;
   virtual void Reserve(size_t capacity) = 0;
};

class BufferedWriter : public virtual Writer {};

class RingBufferWriter : public virtual Writer {
public:
   virtual void Reset() = 0;
   virtual char *GetCurrent() = 0;
   virtual char *GetBuffer() = 0;
};

class WriteReadBuffer : public virtual Writer, public virtual Reader {
public:
   virtual int32_t GetLength() const = 0;
   virtual void Rewind() = 0;
};

class StringReader : public virtual Reader {
public:
   virtual void Reset(const std::string &text) = 0;
};

// Uncounted writer that appends to a caller's string; the two kinds below differ only in Close.
class StackStringWriterBase : public Writer, public StackAllocated {
public:
   explicit StackStringWriterBase(std::string &target) : _target(&target) {}
   StackStringWriterBase(const StackStringWriterBase &) = delete;
   StackStringWriterBase &operator=(const StackStringWriterBase &) = delete;
   ~StackStringWriterBase() override = default;

   void IncRef() override {}
   void DecRef() override {}
   uint32_t GetRefCount() const override { return 1; }
   std::string ToString() const override { return *_target; }

   void Write(const char *data, int32_t length) override {
      if (length > 0) {
         _target->append(data, static_cast<size_t>(length));
      }
   }

protected:
   std::string *_target;
};

// Close empties the string.
class StackStringWriter final : public StackStringWriterBase {
public:
   using StackStringWriterBase::StackStringWriterBase;
   void Close() override { _target->clear(); }
};

// Close leaves the string alone (used to build backtrace texts).
class ScratchStringWriter final : public StackStringWriterBase {
public:
   using StackStringWriterBase::StackStringWriterBase;
   void Close() override {}
};

Ref<StringWriter> CreateStringWriter();
Ref<BufferedWriter> CreateBufferedWriter(int32_t capacity, const Ref<Writer> &target);
Ref<RingBufferWriter> CreateRingStringWriter(int32_t capacity);
void CreateWriteReadBuffer(Ref<WriteReadBuffer> *out);
void CreateStringReader(const std::string &text, Ref<StringReader> *out);

}  // namespace Brask
