#include "zarv/vask/ravik/cluster/clusterNodeTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"

namespace ClusterTesting {

using namespace std::chrono_literals;

namespace {

// Appended rather than prefix + std::to_string(i): GCC 12 sees a false overlap in that operator+
// once inlined (-Wrestrict).
std::string Numbered(const char *prefix, int i) {
   std::string text = prefix;
   text += std::to_string(i);
   return text;
}

}  // namespace

NodeCluster::~NodeCluster() {
   for (int fd : _commands) {
      if (fd >= 0) {
         ::close(fd);
      }
   }
   _nodes.clear();
}

void NodeCluster::Init(int hosts, const std::vector<std::string> &datastores,
                       const std::vector<std::string> &settings) {
   _cluster = std::make_unique<Testing::Harness::TestCluster>(hosts);
   _commands.assign(static_cast<size_t>(hosts) + 1, -1);
   for (const std::string &name : datastores) {
      _datastores.push_back(_cluster->AddDatastore(name));
   }
   const std::string xml = HostListXml(1, [](int) { return true; });
   for (int i = 1; i <= hosts; ++i) {
      const std::string name = Numbered("h", i);
      ASSERT_EQ(0, ::mkdir((_dir.path() + "/" + name).c_str(), 0755));
      _dir.Write(name + "/hostlist", name + "\n" + xml);
      _dir.Write(name + "/settings", "ravik.useSSL=false\nravik.tcpPort=8182\n" +
                                        (static_cast<size_t>(i) <= settings.size() ? settings[i - 1] : std::string()));
      ASSERT_EQ(0, ::mkfifo((_dir.path() + "/" + name + "/commands").c_str(), 0600));
   }
}

std::string NodeCluster::HostListXml(int64_t version, const std::function<bool(int)> &listsDatastores) {
   std::vector<Brask::Ref<Vask::HostInfo>> infos;
   for (int i = 1; i <= static_cast<int>(_cluster->Hosts().size()); ++i) {
      Brask::Ref<Vask::HostInfo> host = Host(Numbered("h", i), _cluster->Host(i).Address(), Numbered("T", i));
      if (!_datastores.empty() && listsDatastores(i)) {
         host->heartbeatDatastore = Brask::Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(_datastores));
      }
      infos.push_back(host);
   }
   return Xml(List("fd-1", version, infos));
}

std::string NodeCluster::WriteFile(const std::string &name, const std::string &content) {
   _dir.Write(name, content);
   return _dir.path() + "/" + name;
}

std::string NodeCluster::NodePath(int i, const std::string &path) {
   return "/proc/" + std::to_string(_pids[i]) + "/root" + path;
}

void NodeCluster::Start(int i) {
   const std::string dir = _dir.path() + "/h" + std::to_string(i);
   _nodes.push_back(std::make_unique<Testing::Harness::HostProcess>(_cluster->Host(i).Start(
      {RAVIK_TEST_CLUSTER_NODE, "--dir", dir, "--config", dir + "/settings", "--commands", dir + "/commands"})));
   _pids[i] = _nodes.back()->Pid();
   // The node opens its end of the pipe as it starts.
   int fd = -1;
   for (int tries = 0; tries < 600 && fd < 0; ++tries) {
      fd = ::open((dir + "/commands").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
         std::this_thread::sleep_for(100ms);
      }
   }
   ASSERT_GE(fd, 0) << Logs(i);
   ::fcntl(fd, F_SETFL, 0);
   _commands[static_cast<size_t>(i)] = fd;
   ASSERT_TRUE(Logged(i, "node: started h" + std::to_string(i) + " port 8182")) << Logs(i);
}

void NodeCluster::Send(int i, const std::string &command) {
   const std::string line = command + "\n";
   ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(_commands[static_cast<size_t>(i)], line.data(), line.size()));
}

std::string NodeCluster::Logs(int i) { return _cluster->Host(i).Logs(); }

bool NodeCluster::Logged(int i, const std::string &text) {
   for (int tries = 0; tries < 600; ++tries) {
      if (Logs(i).find(text) != std::string::npos) {
         return true;
      }
      std::this_thread::sleep_for(100ms);
   }
   return false;
}

size_t NodeCluster::Position(int i, const std::string &text) { return Logs(i).find(text); }

}  // namespace ClusterTesting
