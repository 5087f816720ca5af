#pragma once

// The cluster's agent directory on a datastore: "<datastore>/.Tolvar-HA/RAVIK-<fault domain>",
// made on demand with mode 0700.

#include <string>

namespace Vask {
namespace Cluster {

// directory is the agent directory of datastorePath. 0 at once when cached already holds it; else
// stats it and, when missing and create is set, makes the agent folder and the directory (EEXIST
// counts as made). cached takes the path only once the directory is known to exist, so a failed
// check is made again by the next call. 0 or an errno.
int EnsureAgentDirectory(const std::string &datastorePath, const std::string &directory, bool create,
                         std::string &cached);

}  // namespace Cluster
}  // namespace Vask
