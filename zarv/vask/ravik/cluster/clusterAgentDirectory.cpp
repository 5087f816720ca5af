/*
 * Checks for an agent directory and, when allowed, builds it one level at a time. The caller's
 * cached string carries the result between calls, so a path found once costs no further stat.
 */
#include "zarv/vask/ravik/cluster/clusterAgentDirectory.h"

#include <cerrno>

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"

using Brask::Service::kLogError;

namespace Vask {
namespace Cluster {

namespace {

int MakeDirectory(const std::string &path) {
   int error = ClusterFileIO::Mkdir(path, 0700);
   // The directory may appear between the caller's stat and this call, so EEXIST is no failure.
   if (error != 0 && error != EEXIST) {
      LogCluster(kLogError, "mkdir(%1) failed with %2", path, Brask::SystemErrorText(error));
      return error;
   }
   return 0;
}

}  // namespace

int EnsureAgentDirectory(const std::string &datastorePath, const std::string &directory, bool create,
                         std::string &cached) {
   if (directory == cached) {
      return 0;
   }
   ClusterFileIO::StatRecord record{};
   int error = ClusterFileIO::Stat(directory, record);
   if (error != 0 && error != ENOENT) {
      LogCluster(kLogError, "stat(%1) failed with %2", directory, Brask::SystemErrorText(error));
      return error;
   }
   if (error == ENOENT) {
      // Absence is an expected answer for a caller that only looks, so it is returned without a
      // log line.
      if (!create) {
         return ENOENT;
      }
      // Mkdir makes one level only, so the parent folder has to exist first.
      std::string folder = Vask::GetAgentFolderPath(datastorePath);
      error = ClusterFileIO::Stat(folder, record);
      if (error == ENOENT) {
         error = MakeDirectory(folder);
      } else if (error != 0) {
         LogCluster(kLogError, "stat(%1) failed with %2", folder, Brask::SystemErrorText(error));
      }
      if (error == 0) {
         error = MakeDirectory(directory);
      }
      // Also reached when the folder's stat failed; cached stays unchanged.
      if (error != 0) {
         return error;
      }
   }
   cached = directory;
   return 0;
}

}  // namespace Cluster
}  // namespace Vask
