#pragma once

// Cluster test nodes (testing/cluster/clusterNode) on the hosts h1..hN of the multi-host harness:
// one host list naming every host, plain connections on port 8182, and each node's commands
// written to a named pipe of its own. Tests read what the nodes print, up to generous deadlines.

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
   void Init(int hosts);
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
};

}  // namespace ClusterTesting
