/*
 * Wraps one FileIODescriptor of the C library in an object. The constructor stores the name and
 * marks the descriptor invalid; Open makes it valid, and a failed Open or a Close marks it invalid
 * again, which is the state IsOpen and the destructor test. Open, Read and Write report failures
 * through ThrowFileIOResult with the file name, Seek and GetSize throw the last system error, and
 * Close, Sync and Truncate answer a bool.
 */
#include "tamsk/lib/brask/system/fileHandleImpl.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/fileIOError.h"

namespace Brask::System {

FileHandleImpl::FileHandleImpl(const std::string &fileName)
    : _descriptor(std::make_unique<FileIODescriptor>()), _fileName(fileName) {
   FileIO_Invalidate(_descriptor.get());
}

FileHandleImpl::~FileHandleImpl() {
   if (FileIO_IsValid(_descriptor.get())) {
      FileIO_Close(_descriptor.get());
   }
}

void FileHandleImpl::Open(int action, int access) {
   FileIOResult result = FileIO_Open(_descriptor.get(), _fileName.c_str(), static_cast<uint32_t>(access),
                                     static_cast<FileIOOpenAction>(action));
   if (result != FILEIO_SUCCESS) {
      FileIO_Invalidate(_descriptor.get());
      // ThrowFileIOResult returns quietly for end of file, which would make a failed open look
      // like success, so that code becomes the generic error first.
      ThrowFileIOResult(result == FILEIO_EOF ? FILEIO_ERROR : result, _fileName);
   }
}

bool FileHandleImpl::Close() {
   FileIOResult result = FileIO_Close(_descriptor.get());
   // Done after a failed close too, so that the destructor does not close the descriptor a second
   // time.
   FileIO_Invalidate(_descriptor.get());
   return result != FILEIO_SUCCESS;
}

bool FileHandleImpl::IsOpen() { return FileIO_IsValid(_descriptor.get()) != 0; }

int64_t FileHandleImpl::Read(void *buffer, uint64_t length) {
   size_t actual = 0;
   FileIOResult result = FileIO_Read(_descriptor.get(), buffer, static_cast<size_t>(length), &actual);
   // End of file does not throw here: a 16-byte read with 4 bytes left answers 4, and the next one
   // answers 0.
   ThrowFileIOResult(result, _fileName);
   return static_cast<int64_t>(actual);
}

int64_t FileHandleImpl::Write(const void *buffer, uint64_t length) {
   size_t actual = 0;
   FileIOResult result = FileIO_Write(_descriptor.get(), buffer, static_cast<size_t>(length), &actual);
   if (result != FILEIO_SUCCESS) {
      // End of file means nothing when writing; report it as the generic failure it is.
      ThrowFileIOResult(result == FILEIO_EOF ? FILEIO_ERROR : result, _fileName);
   }
   return static_cast<int64_t>(actual);
}

bool FileHandleImpl::Sync() { return FileIO_Sync(_descriptor.get()) == FILEIO_SUCCESS; }

int64_t FileHandleImpl::Seek(int64_t offset, int origin) {
   int64_t position = FileIO_Seek(_descriptor.get(), offset, static_cast<FileIOSeekOrigin>(origin));
   if (position == -1) {
      ThrowLastSystemError();
   }
   return position;
}

int64_t FileHandleImpl::GetSize() {
   int64_t size = FileIO_GetSize(_descriptor.get());
   if (size == -1) {
      ThrowLastSystemError();
   }
   return size;
}

bool FileHandleImpl::Truncate(int64_t length) {
   return FileIO_Truncate(_descriptor.get(), static_cast<uint64_t>(length)) != 0;
}

}  // namespace Brask::System
