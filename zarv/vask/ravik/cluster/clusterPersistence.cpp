#include "zarv/vask/ravik/cluster/clusterPersistence.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/agentUtil.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/kelmarkLink.h"

namespace Vask {
namespace Cluster {

namespace {

constexpr uint32_t kLengthPrefix = 4;

}  // namespace

ClusterPersistence::ClusterPersistence(const std::string &directory, Vask::KelmarkLink *link)
    : _directory(directory), _link(link) {}

ClusterPersistence::~ClusterPersistence() = default;

std::string ClusterPersistence::TypeToString(uint32_t kind) {
   switch (kind) {
   case kHostList:
      return "hostlist";
   case kClusterConfig:
      return "cluster-config";
   case kVmMetadata:
      return "vm-metadata";
   case kKvStore:
      return "kv-store";
   default:
      Brask::Service::Log(Vask::GetLogger("Cluster"), Brask::Service::kLogError,
                          "ClusterPersistence::TypeToString: Bad type %1", kind);
      return {};
   }
}

Brask::Ref<RAVIKData> ClusterPersistence::FromStoredForm(const uint8_t *bytes, uint32_t length, bool compressed) {
   if (!compressed) {
      return Brask::Ref<RAVIKData>(new RAVIKData(bytes, length, false, 0));
   }
   if (length < kLengthPrefix) {
      return Brask::Ref<RAVIKData>();
   }
   uint32_t uncompressed = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                           uint32_t(bytes[3]) << 24;
   return Brask::Ref<RAVIKData>(new RAVIKData(bytes + kLengthPrefix, length - kLengthPrefix, true, uncompressed));
}

std::string ClusterPersistence::ToStoredForm(const RAVIKData &data) {
   std::string out;
   if (data.compressed) {
      for (int shift = 0; shift < 32; shift += 8) {
         out.push_back(static_cast<char>((data.uncompressedSize >> shift) & 0xff));
      }
   }
   out.append(reinterpret_cast<const char *>(data.data), data.size);
   return out;
}

void ClusterPersistence::StoreDataAsync(uint32_t kind, const std::string &name, int64_t version,
                                        const Brask::Ref<RAVIKData> &data, const StoreCallback &done) {
   int32_t ioError = 0;
   std::string bytes = ToStoredForm(*data);
   if (_link != nullptr && _link->IsEnabled() && kind != kKvStore) {
      const uint8_t *raw = reinterpret_cast<const uint8_t *>(bytes.data());
      bool ok = kind == kHostList      ? _link->WriteHostList(bytes)
                : kind == kClusterConfig ? _link->WriteClusterData(raw, static_cast<uint32_t>(bytes.size()))
                                         : _link->WriteVmMetadata(raw, static_cast<uint32_t>(bytes.size()));
      ioError = ok ? 0 : EIO;
   } else {
      // Written beside the file and renamed over it, so a failed write never leaves half a file.
      std::string path = _directory + name;
      std::string temporary = path + ".tmp";
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      out.close();
      if (!out) {
         ioError = errno != 0 ? errno : EIO;
         std::remove(temporary.c_str());
      } else if (std::rename(temporary.c_str(), path.c_str()) != 0) {
         ioError = errno;
         std::remove(temporary.c_str());
      }
   }
   if (done) {
      done(kind, version, ioError);
   }
}

void ClusterPersistence::ReadData(const std::string &name, bool compressed, bool &ok, uint32_t &ioError,
                                  Brask::Ref<RAVIKData> &data) {
   ok = false;
   ioError = 0;
   std::ifstream in(_directory + name, std::ios::binary);
   if (!in) {
      ioError = errno == ENOENT ? 0 : static_cast<uint32_t>(errno);
      return;
   }
   std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   if (in.bad()) {
      ioError = EIO;
      return;
   }
   Brask::Ref<RAVIKData> read = FromStoredForm(reinterpret_cast<const uint8_t *>(bytes.data()),
                                               static_cast<uint32_t>(bytes.size()), compressed);
   ok = read.GetPtr() != nullptr;
   if (ok) {
      data = read;
   }
}

void ClusterPersistence::ReadFromKelmark(uint32_t kind, bool compressed, bool &ok, Brask::Ref<RAVIKData> &data) {
   ok = false;
   if (_link == nullptr) {
      return;
   }
   Brask::Ref<RAVIKData> read;
   std::unique_ptr<uint8_t[]> buffer;
   uint32_t length = 0;
   if (kind == kHostList) {
      std::unique_ptr<char[]> text;
      _link->ReadHostList(text, length);
      if (text) {
         read = FromStoredForm(reinterpret_cast<const uint8_t *>(text.get()), length, compressed);
      }
   } else if (kind == kClusterConfig || kind == kVmMetadata) {
      if (kind == kClusterConfig) {
         _link->ReadClusterData(buffer, length);
      } else {
         _link->ReadVmMetadata(buffer, length);
      }
      if (buffer) {
         read = FromStoredForm(buffer.get(), length, compressed);
      }
   }
   ok = read.GetPtr() != nullptr;
   if (ok) {
      data = read;
   }
}

}  // namespace Cluster
}  // namespace Vask
