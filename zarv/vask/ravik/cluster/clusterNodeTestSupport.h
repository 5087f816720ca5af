#pragma once

// Cluster test nodes (testing/cluster/clusterNode) on the hosts h1..hN of the multi-host harness:
// one host list naming every host, plain connections on port 8182, and each node's commands
// written to a named pipe of its own. Tests read what the nodes print, up to generous deadlines.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "testing/harness/testCluster.h"

namespace ClusterTesting {

class NodeCluster {
public:
   NodeCluster() = default;
   ~NodeCluster();
   NodeCluster(const NodeCluster &) = delete;
   NodeCluster &operator=(const NodeCluster &) = delete;

   // Brings the hosts up and writes each node's data directory (gtest assertions report failures).
   // The datastores are shared by every host and listed in every host record as heartbeat
   // datastores; settings[i - 1] is added to host i's settings.
   void Init(int hosts, const std::vector<std::string> &datastores = {}, const std::vector<std::string> &settings = {});
   // The datastores' paths in the hosts.
   const std::vector<std::string> &Datastores() const { return _datastores; }
   // The host list's XML, with heartbeat datastores in the records of the hosts listsDatastores
   // accepts.
   std::string HostListXml(int64_t version, const std::function<bool(int)> &listsDatastores);
   // Writes a file beside the nodes' directories; returns its path.
   std::string WriteFile(const std::string &name, const std::string &content);
   // A path as host i's node sees it, in its mount namespace.
   std::string NodePath(int i, const std::string &path);
   Testing::Harness::TestCluster &Cluster() { return *_cluster; }
   // Starts host i's node and waits until it has started.
   void Start(int i);
   void Send(int i, const std::string &command);
   std::string Logs(int i);
   bool Logged(int i, const std::string &text);
   // Where the text first stands in host i's log, or npos.
   size_t Position(int i, const std::string &text);

private:
   TempDir _dir;
   std::unique_ptr<Testing::Harness::TestCluster> _cluster;
   std::vector<std::unique_ptr<Testing::Harness::HostProcess>> _nodes;
   std::vector<int> _commands;
   std::vector<std::string> _datastores;
   std::map<int, pid_t> _pids;
};

}  // namespace ClusterTesting
