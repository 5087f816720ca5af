// The key-store file: a sequence of records, each a 256-byte NUL-terminated name, a 32-bit
// little-endian data length L and L bytes of data. The certificate chain is the record
// "--BEGIN CERTIFICATE--": a 32-bit total N of the bytes that follow, then per certificate (leaf
// first) its 32-bit DER length and DER bytes. Other records are carried along when the file is
// rewritten.

#include <string.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/file/file.h"
#include "tamsk/lib/brask/crypto/certificateImpl.h"
#include "tamsk/lib/brask/crypto/certificateReadWrite.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/file.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace Crypto {

namespace {

constexpr const char *kChainRecord = "--BEGIN CERTIFICATE--";
constexpr size_t kNameSize = 256;
constexpr size_t kHeaderSize = kNameSize + 4;
// Record data is read in pieces of at most this size, so that a damaged length cannot make us
// allocate more than the file really holds.
constexpr uint32_t kReadPiece = 1 << 20;

uint32_t GetU32(const unsigned char *p) {
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
          static_cast<uint32_t>(p[3]) << 24;
}

void PutU32(unsigned char *p, uint32_t value) {
   p[0] = static_cast<unsigned char>(value);
   p[1] = static_cast<unsigned char>(value >> 8);
   p[2] = static_cast<unsigned char>(value >> 16);
   p[3] = static_cast<unsigned char>(value >> 24);
}

// A field without a NUL byte matches no name.
bool NameMatches(const unsigned char *field, const char *name) {
   const void *end = memchr(field, '\0', kNameSize);
   return end != nullptr && strcmp(reinterpret_cast<const char *>(field), name) == 0;
}

struct Record {
   unsigned char header[kHeaderSize];
   std::vector<unsigned char> data;
};

// The next record, or none at the end of the file; a record cut short is a damaged file.
std::optional<Record> ReadRecord(Reader &reader) {
   Record record;
   int32_t count = reader.Read(reinterpret_cast<char *>(record.header), kHeaderSize);
   if (count == -1) {
      return std::nullopt;
   }
   if (count != static_cast<int32_t>(kHeaderSize)) {
      throw FileFormatException();
   }
   uint32_t length = GetU32(record.header + kNameSize);
   while (record.data.size() < length) {
      size_t have = record.data.size();
      uint32_t piece = std::min<uint32_t>(kReadPiece, length - static_cast<uint32_t>(have));
      record.data.resize(have + piece);
      int32_t got = reader.Read(reinterpret_cast<char *>(record.data.data() + have), static_cast<int32_t>(piece));
      if (got <= 0) {
         throw FileFormatException();
      }
      record.data.resize(have + static_cast<size_t>(got));
   }
   return record;
}

// The data of the first record of that name.
std::optional<std::vector<unsigned char>> FindRecord(const std::string &path, const char *name) {
   Ref<Reader> reader;
   System::GetSystemFactory()->CreateFileReader(path, &reader);
   while (std::optional<Record> record = ReadRecord(*reader)) {
      if (NameMatches(record->header, name)) {
         return std::move(record->data);
      }
   }
   return std::nullopt;
}

void WriteRecord(Writer &writer, const unsigned char *header, const std::vector<unsigned char> &data) {
   writer.Write(reinterpret_cast<const char *>(header), kHeaderSize);
   if (!data.empty()) {
      writer.Write(reinterpret_cast<const char *>(data.data()), static_cast<int32_t>(data.size()));
   }
}

// Removes a file we made when the replacement does not go through.
struct TempFileGuard {
   Ref<System::File> file;
   ~TempFileGuard() {
      if (file) {
         try {
            file->Delete();
         } catch (...) {
         }
      }
   }
};

// Every record of that name goes; one with the new data follows all the others, which keep their
// order.
void ReplaceRecord(const std::string &path, const char *name, const std::vector<unsigned char> &data) {
   Ref<System::File> keystore;
   System::GetSystemFactory()->CreateFile(path, &keystore);
   TempFileGuard temp{keystore->CreateTempFile()};
   {
      Ref<Writer> writer;
      System::GetSystemFactory()->CreateFileWriter(temp.file->GetPath(), false, &writer);
      Ref<Reader> reader;
      System::GetSystemFactory()->CreateFileReader(path, &reader);
      while (std::optional<Record> record = ReadRecord(*reader)) {
         if (!NameMatches(record->header, name)) {
            WriteRecord(*writer, record->header, record->data);
         }
      }
      unsigned char header[kHeaderSize] = {};
      strncpy(reinterpret_cast<char *>(header), name, kNameSize - 1);
      PutU32(header + kNameSize, static_cast<uint32_t>(data.size()));
      WriteRecord(*writer, header, data);
      reader->Close();
      writer->Flush();
      writer->Close();
   }
   // Renamed over the old file: the key store is either the old one or the new one, never lost.
   int error = FileRename(temp.file->GetPath().c_str(), keystore->GetPath().c_str());
   if (error != 0) {
      throw FileIOException(keystore->GetPath(), SystemErrorText(error));
   }
   temp.file.Reset();
}

}  // namespace

void CertificateReadWriteKeystoreImpl::Read(const std::string &path, const std::string &, Ref<Certificate> &out) {
   std::optional<std::vector<unsigned char>> payload = FindRecord(path, kChainRecord);
   if (!payload) {
      return;
   }
   const std::vector<unsigned char> &bytes = *payload;
   const uint64_t size = bytes.size();
   if (size < 4 || static_cast<uint64_t>(GetU32(bytes.data())) + 4 > size) {
      throw InvalidArgumentException();
   }
   Ref<Certificate> first;
   CertificateImpl *last = nullptr;
   for (uint64_t offset = 4; offset < size;) {
      const uint64_t remaining = size - offset;
      if (remaining < 4 || static_cast<uint64_t>(GetU32(bytes.data() + offset)) + 4 > remaining) {
         throw InvalidArgumentException();
      }
      uint32_t length = GetU32(bytes.data() + offset);
      Ref<Blob> blob = MakeRef<BlobImpl>(bytes.data() + offset + 4, length);
      Ref<CertificateImpl> certificate = MakeRef<CertificateImpl>(blob.GetPtr());
      if (last == nullptr) {
         first = certificate;
      } else {
         last->SetNext(certificate.GetPtr());
      }
      last = certificate.GetPtr();
      offset += 4 + static_cast<uint64_t>(length);
   }
   if (first) {
      out = first;
   }
}

void CertificateReadWriteKeystoreImpl::Write(const std::string &path, const std::string &, Certificate *certificate) {
   uint64_t total = 0;
   for (Certificate *c = certificate; c != nullptr; c = c->GetNext()) {
      if (c->GetBlob() == nullptr) {
         throw CryptoException("Certificate data is not set");
      }
      total += 4 + static_cast<uint64_t>(c->GetBlob()->GetSize());
   }
   if (total + 4 > UINT32_MAX) {
      throw InvalidArgumentException();
   }
   std::vector<unsigned char> payload(4 + total);
   PutU32(payload.data(), static_cast<uint32_t>(total));
   size_t offset = 4;
   for (Certificate *c = certificate; c != nullptr; c = c->GetNext()) {
      const Blob *blob = c->GetBlob();
      PutU32(payload.data() + offset, blob->GetSize());
      memcpy(payload.data() + offset + 4, blob->GetData(), blob->GetSize());
      offset += 4 + blob->GetSize();
   }
   ReplaceRecord(path, kChainRecord, payload);
}

}  // namespace Crypto
}  // namespace Brask
