/*
 * Runs processes inside the hosts of a TestCluster and checks what they can reach, share, lose and
 * leave behind. A test passes a probe to Call or Spawn as a lambda, and its result comes back as
 * the exit status, so 0 is the expected outcome and other small numbers tell which step went
 * wrong. Steps in different processes are ordered with Gates: one side opens a gate once its state
 * is set up, the other waits for it before going on. The fault tests repeat one probe before,
 * during and after a fault, and the clean-up tests compare the machine's namespaces, mounts, state
 * directory and links with what they should be once a cluster is gone.
 */
#include "testing/harness/testCluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Testing {
namespace Harness {
namespace {

using namespace std::chrono_literals;

// EchoServer holds this port for TCP and UDP alike. Delivered binds the next one, 7001, so its
// receiver cannot collide with an echo server in the same host.
constexpr uint16_t kPort = 7000;
// How long a packet that must be dropped is waited for: a harness that lets it through delivers
// it in well under a millisecond, so this only bounds how slow a passing run is.
constexpr int kDropWaitMs = 300;
// Generous: a packet that must arrive may wait for its neighbour resolution on a busy machine.
constexpr int kArrivalWaitMs = 10000;

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so it must expand inside
// the test body itself. It belongs first in a test, before a cluster is built.
#define SKIP_WITHOUT_HARNESS()         \
   do {                                \
      if (!SkipReason().empty()) {     \
         GTEST_SKIP() << SkipReason(); \
      }                                \
   } while (0)

// The address must be dotted IPv4 text; text that does not parse leaves sin_addr at zero, which is
// INADDR_ANY. The port is given in host byte order and swapped here.
sockaddr_in Endpoint(const std::string &address, uint16_t port) {
   sockaddr_in a{};
   a.sin_family = AF_INET;
   a.sin_port = htons(port);
   ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
   return a;
}

// True means that a read will not block, not that there is data: a closed peer or a socket error
// also wakes poll, and the read that follows then returns 0 or -1. A timeout and a failed poll
// both give false.
bool Readable(int fd, int timeoutMs) {
   pollfd p{fd, POLLIN, 0};
   return ::poll(&p, 1, timeoutMs) == 1;
}

// Serves one TCP echo per peer and one UDP echo per peer on the host's address, then returns 0.
int EchoServer(const std::string &address, int peers, Gate &ready) {
   int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
   int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in a = Endpoint(address, kPort);
   // Lets the bind succeed while connections of an earlier server on this port are still in
   // TIME_WAIT.
   int one = 1;
   ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
   // TCP and UDP have separate port spaces, so one address serves both binds. The exit codes tell
   // the failures apart: 10 for the set-up, 11 for nobody coming, 12 for the TCP echo and 13 for
   // the UDP echo.
   if (::bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(tcp, 64) != 0 ||
       ::bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      return 10;
   }
   // Opened only after both sockets are bound and TCP listens. From then on the kernel queues
   // connections and datagrams by itself, so a client may start before the loop below runs.
   ready.Open();
   int tcpLeft = peers, udpLeft = peers;
   while (tcpLeft > 0 || udpLeft > 0) {
      pollfd fds[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
      // The 30 seconds start again on each pass, so they bound the silence between two peers and
      // not the server's whole life.
      if (::poll(fds, 2, 30000) <= 0) {
         return 11;
      }
      char buffer[64];
      if (fds[0].revents != 0) {
         int c = ::accept(tcp, nullptr, nullptr);
         // Connections are served one at a time. A peer that connects and sends nothing holds the
         // loop for up to kArrivalWaitMs and then ends the server with 12.
         ssize_t n = Readable(c, kArrivalWaitMs) ? ::read(c, buffer, sizeof buffer) : -1;
         if (n <= 0 || ::write(c, buffer, static_cast<size_t>(n)) != n) {
            return 12;
         }
         ::close(c);
         tcpLeft--;
      }
      if (fds[1].revents != 0) {
         sockaddr_in from{};
         socklen_t len = sizeof from;
         ssize_t n = ::recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
         if (n <= 0 ||
             ::sendto(udp, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len) != n) {
            return 13;
         }
         udpLeft--;
      }
   }
   return 0;
}

bool TcpEcho(const std::string &address) {
   int s = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = Endpoint(address, kPort);
   // Three bytes read into eight zeroed ones leave a terminated string, which the comparison below
   // needs.
   char reply[8] = {};
   bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::write(s, "tcp", 3) == 3 &&
             Readable(s, kArrivalWaitMs) && ::read(s, reply, 3) == 3 && std::string(reply) == "tcp";
   ::close(s);
   return ok;
}

bool UdpEcho(const std::string &address) {
   int s = ::socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in a = Endpoint(address, kPort);
   char reply[8] = {};
   // The receive asks for up to 8 bytes although 3 are due, so a longer datagram shows up as a
   // wrong length. Nothing is sent again: one lost datagram makes this false after kArrivalWaitMs.
   bool ok = ::sendto(s, "udp", 3, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == 3 && Readable(s, kArrivalWaitMs) &&
             ::recv(s, reply, sizeof reply, 0) == 3 && std::string(reply) == "udp";
   ::close(s);
   return ok;
}

// Connecting a UDP socket only looks the route up and sends nothing, so this asks whether the
// host could reach the address without ever sending to it.
int RouteError(const std::string &address) {
   int s = ::socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in a = Endpoint(address, 9);
   // errno is saved before the close, which could overwrite it.
   int r = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
   ::close(s);
   return r;
}

// Whether one datagram sent from one host reaches a receiver in the other.
bool Delivered(const TestHost &from, const TestHost &to) {
   // Two gates keep the short wait honest. With ready, the datagram is not sent before the
   // receiver is bound; with sent, the receiver starts its kDropWaitMs only after the send, so
   // process start-up does not eat into it.
   Gate ready, sent;
   const std::string address = to.Address();
   HostProcess receiver = to.Spawn([&] {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = Endpoint(address, kPort + 1);
      if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
         return 10;
      }
      ready.Open();
      if (!sent.Wait()) {
         return 11;
      }
      return Readable(s, kDropWaitMs) ? 0 : 1;
   });
   EXPECT_TRUE(ready.Wait());
   // The send must succeed even when the packet is meant to be dropped: a partition has to look
   // like loss on the way, not like a local send error.
   EXPECT_EQ(from.Call([&] {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = Endpoint(address, kPort + 1);
      return ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == 1 ? 0 : 1;
   }),
             0);
   sent.Open();
   auto status = receiver.Wait(30s);
   // Only 0 (arrived) and 1 (nothing came) are answers. A receiver that could not bind ends with
   // 10, and without this check a test that expects a drop would pass on it.
   EXPECT_TRUE(status == 0 || status == 1) << "receiver status " << status.value_or(-1);
   return status == 0;
}

// The Internet checksum: the 16-bit words are added, the carries folded back in and the result
// inverted. For the echo request below the words are 0x0800, 0x0000, 0x5256 and 0x0001, which add
// up to 0x5a57 and give 0xa5a8. The checksum field itself must be zero while this runs.
uint16_t Checksum(const void *data, size_t size) {
   const auto *p = static_cast<const uint16_t *>(data);
   uint32_t sum = 0;
   for (; size > 1; size -= 2) {
      sum += *p++;
   }
   if (size == 1) {
      sum += *reinterpret_cast<const uint8_t *>(p);
   }
   // Two folds are needed because the first can carry again: 0x1ffff becomes 0x10000, then
   // 0x10001, and the cast keeps 0x0001.
   sum = (sum >> 16) + (sum & 0xffff);
   sum += sum >> 16;
   return static_cast<uint16_t>(~sum);
}

// One ICMP echo from the host, as the isolation check sends it: whether a reply came.
bool Pings(const TestHost &from, const std::string &address, int timeoutMs) {
   return from.Call([&] {
      // A raw ICMP socket is handed ICMP traffic that reaches the host, not just answers to this
      // request, so the loop below has to pick out its own reply by type and id.
      int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
      icmphdr request{};
      request.type = ICMP_ECHO;
      request.un.echo.id = htons(0x5256);
      request.un.echo.sequence = htons(1);
      request.checksum = Checksum(&request, sizeof request);
      sockaddr_in a = Endpoint(address, 0);
      if (::sendto(s, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
         return 2;
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (std::chrono::steady_clock::now() < end) {
         // Each wait may take the full timeout again, so unrelated ICMP traffic can stretch the
         // call to nearly twice timeoutMs.
         if (!Readable(s, timeoutMs)) {
            break;
         }
         unsigned char packet[256];
         ssize_t n = ::recv(s, packet, sizeof packet, 0);
         // Raw IPv4 sockets deliver the IP header too. Its length is the low half of the first
         // byte, in units of 4 bytes: 0x45 gives 5 * 4 = 20, so a packet needs at least 28 bytes
         // to hold an ICMP header as well.
         size_t header = (packet[0] & 0x0f) * 4u;
         if (n >= static_cast<ssize_t>(header + sizeof(icmphdr))) {
            const auto *reply = reinterpret_cast<const icmphdr *>(packet + header);
            if (reply->type == ICMP_ECHOREPLY && reply->un.echo.id == request.un.echo.id) {
               return 0;
            }
         }
      }
      return 1;
   }) == 0;
}

// A file that is missing or cannot be read gives an empty string, the same as an empty file. Gone
// and the datastore probes rely on that instead of handling an error.
std::string ReadAll(const std::string &path) {
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// Returns what the command wrote to standard output; its exit status and its error output are not
// part of the result.
std::string Run(const std::string &command) {
   std::string out;
   FILE *p = ::popen(command.c_str(), "r");
   char buffer[4096];
   for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) {
      out.append(buffer, n);
   }
   ::pclose(p);
   return out;
}

// The names of the machine's own network links.
std::string LinkNames() {
   std::string names;
   std::istringstream in(Run("ip -o link show"));
   for (std::string line; std::getline(in, line);) {
      // From "2: eth0: <UP>" a is 1 and b is 7, so the 4 characters from index 3, "eth0", are
      // taken. Names keep the order of the listing, and callers compare the whole string, so a
      // link that appears or goes away during a test changes it.
      size_t a = line.find(": ");
      size_t b = line.find(':', a + 2);
      if (a != std::string::npos && b != std::string::npos) {
         names += line.substr(a + 2, b - a - 2) + " ";
      }
   }
   return names;
}

// What a cluster could leave behind: its network namespaces, its mounts, its state, and links
// or processes on the machine itself.
struct Traces {
   std::string netns;
   std::string mounts;
   bool directory;
   std::string links;
};

Traces TracesOf(const std::string &cluster) {
   Traces t;
   // The field doubles as the line buffer. It ends up as the first line that names the cluster,
   // which a failing test then prints, or as an empty string because a line that does not match is
   // cleared before the next read.
   for (std::istringstream in(Run("ip netns list")); std::getline(in, t.netns);) {
      if (t.netns.find("rvh-" + cluster + "-") != std::string::npos) {
         break;
      }
      t.netns.clear();
   }
   // This lists the mounts of the test process's own mount namespace; a mount made solely inside
   // another namespace does not show here.
   for (std::istringstream in(ReadAll("/proc/mounts")); std::getline(in, t.mounts);) {
      if (t.mounts.find("/run/ravik-harness/" + cluster) != std::string::npos ||
          t.mounts.find("rvh-" + cluster + "-") != std::string::npos) {
         break;
      }
      t.mounts.clear();
   }
   struct stat st;
   t.directory = ::stat(("/run/ravik-harness/" + cluster).c_str(), &st) == 0;
   t.links = LinkNames();
   return t;
}

bool Gone(pid_t pid) {
   std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
   // A killed process stays in /proc as a zombie until its parent collects it, and that parent
   // need not be this test, so state Z counts as gone.
   return stat.empty() || stat.find(") Z ") != std::string::npos;
}

bool WaitFor(const std::function<bool()> &condition, std::chrono::seconds deadline = 60s) {
   const auto end = std::chrono::steady_clock::now() + deadline;
   // The condition is tried before the clock is looked at, so it runs at least once even with a
   // deadline of zero. A condition that blocks is not interrupted.
   while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(10ms);
   }
   return true;
}

// linksBefore has to be taken before the cluster is brought up, otherwise links the cluster made
// would count as the machine's own.
void ExpectNothingLeft(const std::string &cluster, const std::string &linksBefore) {
   Traces t = TracesOf(cluster);
   EXPECT_EQ(t.netns, "");
   EXPECT_EQ(t.mounts, "");
   EXPECT_FALSE(t.directory);
   EXPECT_EQ(t.links, linksBefore);
}

char ProcessState(pid_t pid) {
   std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
   // The program name stands in parentheses and may itself hold spaces and parentheses, so the
   // last one is searched for. In "42 (a) b) T 1" the state is the T two places after it. A
   // process that is gone gives '?'.
   size_t close = stat.rfind(')');
   return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// ------------------------------------------------------------------------------------ tests

TEST(TestCluster, ThreeHostsReachEachOtherAndNothingOutside) {
   SKIP_WITHOUT_HARNESS();
   TestCluster cluster(3);
   ASSERT_EQ(cluster.Hosts().size(), 3u);
   EXPECT_EQ(cluster.Host(1).Address(), "10.213.0.1");
   EXPECT_EQ(cluster.Host("h3").Address(), "10.213.0.3");

   std::vector<std::unique_ptr<Gate>> ready;
   std::vector<HostProcess> servers;
   for (const auto &h : cluster.Hosts()) {
      // Each gate has its own allocation, so the reference a server's lambda holds stays valid
      // when the vector grows.
      ready.push_back(std::make_unique<Gate>());
      Gate &gate = *ready.back();
      const std::string address = h.Address();
      // With three hosts each server is visited by the two others, hence 2 peers. It exits with 0
      // after two TCP and two UDP echoes, which is what the waits further down check.
      servers.push_back(h.Spawn([&gate, address] { return EchoServer(address, 2, gate); }));
      ASSERT_TRUE(gate.Wait());
   }
   for (const auto &from : cluster.Hosts()) {
      for (const auto &to : cluster.Hosts()) {
         if (&from == &to) {
            continue;
         }
         const std::string address = to.Address();
         EXPECT_EQ(from.Call([&] { return TcpEcho(address) ? 0 : 1; }), 0)
            << from.Name() << " to " << to.Name() << " over TCP";
         EXPECT_EQ(from.Call([&] { return UdpEcho(address) ? 0 : 1; }), 0)
            << from.Name() << " to " << to.Name() << " over UDP";
      }
   }
   for (auto &s : servers) {
      EXPECT_EQ(s.Wait(60s), 0);
   }

   // Only loopback and the harness's own range have a route.
   struct Case {
      const char *address;
      int error;
   } cases[] = {
      {"127.0.0.1", 0},           {"10.213.0.254", 0},           {"10.213.0.200", 0}, {"10.213.1.1", ENETUNREACH},
      {"192.0.2.1", ENETUNREACH}, {"198.51.100.7", ENETUNREACH},
   };
   for (const auto &c : cases) {
      const std::string address = c.address;
      EXPECT_EQ(cluster.Host(2).Call([&] { return RouteError(address); }), c.error) << c.address;
   }
}

TEST(TestCluster, DatastoresAreSharedAndFixedPathsPrivate) {
   SKIP_WITHOUT_HARNESS();
   TestCluster cluster(3);
   const std::string store = cluster.AddDatastore("ds-1");
   ASSERT_EQ(store, "/dunmar/volumes/ds-1");
   const std::vector<std::string> fixed = {"/etc/opt/velmor/ravik", "/etc/velmor/ssl", "/var/run/velmor",
                                           "/var/log/velmor"};

   // All hosts write before any of them reads. If a fixed path were shared by mistake, h1 would
   // then find "h3", the last writer, in its owner file.
   for (const auto &h : cluster.Hosts()) {
      const std::string name = h.Name();
      EXPECT_EQ(h.Call([&] {
         for (const auto &dir : fixed) {
            ::mkdir(dir.c_str(), 0755);
            std::ofstream(dir + "/owner") << name;
         }
         std::ofstream(store + "/from-" + name) << name;
         return 0;
      }),
                0);
   }
   for (const auto &h : cluster.Hosts()) {
      const std::string name = h.Name();
      for (const auto &dir : fixed) {
         // The same file is checked twice: here from the test process through the path the machine
         // sees, and below from inside the host under its fixed name.
         EXPECT_EQ(ReadAll(h.PrivatePath(dir) + "/owner"), name) << dir;
      }
      EXPECT_EQ(h.Call([&] {
         for (const auto &dir : fixed) {
            if (ReadAll(dir + "/owner") != name) {
               return 1;
            }
         }
         for (const char *other : {"h1", "h2", "h3"}) {
            if (ReadAll(store + "/from-" + other) != other) {
               return 2;
            }
         }
         return 0;
      }),
                0)
         << name;
   }
   struct stat st;
   EXPECT_NE(::stat("/etc/velmor/ssl/owner", &st), 0) << "a host's file reached the machine";

   // An exclusive lock taken in h1 refuses h2 until h1 lets it go.
   const std::string lockFile = store + "/lock";
   // Returns 0 when the lock was free, 1 when another process holds it and 2 for any other error.
   // F_SETLK does not wait, and the zero length covers the whole file. Such locks belong to a
   // process, so the attempt needs a process other than the holder.
   auto tryLock = [lockFile] {
      int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      if (::fcntl(fd, F_SETLK, &l) == 0) {
         return 0;
      }
      return errno == EAGAIN || errno == EACCES ? 1 : 2;
   };
   Gate locked, release;
   HostProcess holder = cluster.Host(1).Spawn([&] {
      int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      if (::fcntl(fd, F_SETLK, &l) != 0) {
         return 1;
      }
      locked.Open();
      // The lock lasts as long as this process does, so waiting here is what holds it. The last
      // tryLock must therefore come after holder.Wait.
      return release.Wait() ? 0 : 2;
   });
   ASSERT_TRUE(locked.Wait());
   EXPECT_EQ(cluster.Host(2).Call(tryLock), 1);
   release.Open();
   EXPECT_EQ(holder.Wait(30s), 0);
   EXPECT_EQ(cluster.Host(2).Call(tryLock), 0);

   // Cut in h2 only: nothing there can be read or written; h3 still works; restore brings it back.
   cluster.CutDatastore("ds-1", "h2");
   auto reads = [store] { return ReadAll(store + "/from-h1") == "h1" ? 0 : 1; };
   auto writes = [store] {
      int fd = ::open((store + "/new").c_str(), O_WRONLY | O_CREAT, 0644);
      return fd >= 0 ? 0 : 1;
   };
   EXPECT_EQ(cluster.Host(2).Call(reads), 1);
   // O_CREAT makes this also show that a cut does not leave an ordinary writable directory in the
   // datastore's place.
   EXPECT_EQ(cluster.Host(2).Call(writes), 1);
   EXPECT_EQ(cluster.Host(3).Call(reads), 0);
   cluster.RestoreDatastore("ds-1");
   EXPECT_EQ(cluster.Host(2).Call(reads), 0);
   EXPECT_EQ(cluster.Host(2).Call(writes), 0);
}

// A hung datastore blocks every operation in its host, a read on a file opened before the hang
// included, while the other host goes on; restore lets the blocked read finish; a cut fails open
// files too. Locks taken through it are seen by the other hosts.
TEST(TestCluster, AHangableDatastoreHangsOrFailsOpenFilesInOneHostOnly) {
   SKIP_WITHOUT_HARNESS();
   if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "a hangable datastore needs /dev/fuse";
   }
   TestCluster cluster(2);
   const std::string store = cluster.AddHangableDatastore("ds-h");
   const std::string file = store + "/f";
   ASSERT_EQ(cluster.Host(1).Call([&] {
      std::ofstream(file) << "data";
      return ReadAll(file) == "data" ? 0 : 1;
   }),
             0);

   Gate locked, unlock;
   HostProcess holder = cluster.Host(1).Spawn([&] {
      int fd = ::open(file.c_str(), O_RDWR);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
         return 1;
      }
      locked.Open();
      return unlock.Wait() ? 0 : 2;
   });
   ASSERT_TRUE(locked.Wait());
   EXPECT_EQ(cluster.Host(2).Call([&] {
      int fd = ::open(file.c_str(), O_RDWR);
      // EWOULDBLOCK is asked for by name, so that an I/O error of the datastore is not taken for a
      // lock held by h1.
      return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
   }),
             0)
      << "h2 sees h1's lock";
   unlock.Open();
   EXPECT_EQ(holder.Wait(30s), 0);

   Gate opened, read;
   auto reader = [&] {
      int fd = ::open(file.c_str(), O_RDONLY);
      if (fd < 0) {
         return 1;
      }
      opened.Open();
      if (!read.Wait()) {
         return 2;
      }
      char buffer[4];
      return ::pread(fd, buffer, sizeof buffer, 0) == 4 && std::string(buffer, 4) == "data" ? 0 : 3;
   };
   HostProcess blocked = cluster.Host(2).Spawn(reader);
   ASSERT_TRUE(opened.Wait());
   Gate held, leave;
   HostProcess leaver = cluster.Host(2).Spawn([&] {
      int fd = ::open(file.c_str(), O_RDONLY);
      held.Open();
      return fd >= 0 && leave.Wait() ? 0 : 1;
   });
   ASSERT_TRUE(held.Wait());
   // Both processes in h2 have their files open by now. An open made after the hang could block as
   // well, and then its gate would never be opened.
   cluster.HangDatastore("ds-h", "h2");
   read.Open();
   // No value means that the process is still running. The handle stays usable after such a
   // timeout, and the wait after the restore collects the status of the same process.
   EXPECT_FALSE(blocked.Wait(std::chrono::milliseconds(kDropWaitMs)).has_value()) << "the read went through";
   EXPECT_EQ(cluster.Host(1).Call([&] { return ReadAll(file) == "data" ? 0 : 1; }), 0) << "h1 is not hung";
   // A process that holds a file of the hung datastore, and does nothing with it, still ends.
   leave.Open();
   EXPECT_EQ(leaver.Wait(30s), 0);
   cluster.RestoreDatastore("ds-h", "h2");
   EXPECT_EQ(blocked.Wait(30s), 0);

   // A cut fails the files open in that host as well; restore serves it there again.
   Gate opened3, cut;
   // The sense is turned round here: 0 means that the open worked and the read failed.
   HostProcess failing = cluster.Host(2).Spawn([&] {
      int fd = ::open(file.c_str(), O_RDONLY);
      // Opened even if the open failed, so that the failure is reported by the exit status and not
      // as a gate that timed out.
      opened3.Open();
      char c;
      return fd >= 0 && cut.Wait() && ::pread(fd, &c, 1, 0) < 0 ? 0 : 1;
   });
   ASSERT_TRUE(opened3.Wait());
   cluster.CutDatastore("ds-h", "h2");
   cut.Open();
   EXPECT_EQ(failing.Wait(30s), 0) << "a read on a file opened before the cut succeeded";
   EXPECT_EQ(cluster.Host(1).Call([&] { return ReadAll(file) == "data" ? 0 : 1; }), 0);
   cluster.RestoreDatastore("ds-h", "h2");
   EXPECT_EQ(cluster.Host(2).Call([&] { return ReadAll(file) == "data" ? 0 : 1; }), 0);

   // Taking the cluster down does not wait for what hangs: the blocked read fails or the reader
   // is killed.
   Gate opened2, read2;
   HostProcess stuck = cluster.Host(2).Spawn([&] {
      int fd = ::open(file.c_str(), O_RDONLY);
      opened2.Open();
      char c;
      return read2.Wait() && ::pread(fd, &c, 1, 0) == 1 ? 0 : 1;
   });
   ASSERT_TRUE(opened2.Wait());
   cluster.HangDatastore("ds-h", "h2");
   read2.Open();
   EXPECT_FALSE(stuck.Wait(std::chrono::milliseconds(kDropWaitMs)).has_value());
   cluster.Down();
   // Any status will do, since the reader may see its read fail and exit with 1 or may be killed.
   // What matters is that it ended.
   EXPECT_TRUE(stuck.Wait(30s).has_value());
}

TEST(TestCluster, PartitionsAndIsolationDropTraffic) {
   SKIP_WITHOUT_HARNESS();
   TestCluster cluster(3);
   const TestHost &h1 = cluster.Host(1), &h2 = cluster.Host(2), &h3 = cluster.Host(3);
   // Traffic has to pass before the first cut; otherwise the expected drops below would also be
   // met by a network that never worked.
   ASSERT_TRUE(Delivered(h1, h2));
   ASSERT_TRUE(Pings(h2, TestCluster::kBridgeAddress, kArrivalWaitMs));

   cluster.Partition({"h2"});
   EXPECT_FALSE(Delivered(h1, h2));
   EXPECT_FALSE(Delivered(h2, h1));
   EXPECT_FALSE(Delivered(h2, h3));
   EXPECT_TRUE(Delivered(h1, h3));
   EXPECT_TRUE(Pings(h2, TestCluster::kBridgeAddress, kArrivalWaitMs)) << "partitioned, not isolated";

   cluster.Heal();
   EXPECT_TRUE(Delivered(h1, h2));
   EXPECT_TRUE(Delivered(h2, h3));

   // With true the cut is one-way: packets from h1 to h2 are dropped and those from h2 to h1 pass.
   // Delivered can tell the two apart because a lone UDP datagram needs no answer, while a TCP
   // connect or a ping would fail in both directions.
   cluster.Partition({"h1"}, {"h2"}, true);
   EXPECT_FALSE(Delivered(h1, h2));
   EXPECT_TRUE(Delivered(h2, h1));
   EXPECT_TRUE(Delivered(h1, h3));
   cluster.Heal();

   cluster.Isolate("h2");
   // This is what sets isolation apart from the partition above: the bridge address is out of
   // reach too.
   EXPECT_FALSE(Pings(h2, TestCluster::kBridgeAddress, kDropWaitMs));
   EXPECT_FALSE(Delivered(h2, h3));
   EXPECT_FALSE(Delivered(h3, h2));
   EXPECT_TRUE(Pings(h3, TestCluster::kBridgeAddress, kArrivalWaitMs));
   cluster.Heal();
   EXPECT_TRUE(Pings(h2, TestCluster::kBridgeAddress, kArrivalWaitMs));
}

TEST(TestCluster, KillStopFreezesOnlyThatHostUntilCont) {
   SKIP_WITHOUT_HARNESS();
   TestCluster cluster(3);
   // The counters live in a shared mapping because the tickers are separate processes; counting in
   // an ordinary variable would change their own copy and never show here.
   auto *ticks = static_cast<std::atomic<uint64_t> *>(
      ::mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
   ASSERT_NE(ticks, MAP_FAILED);
   new (&ticks[0]) std::atomic<uint64_t>(0);
   new (&ticks[1]) std::atomic<uint64_t>(0);
   auto ticker = [](std::atomic<uint64_t> &counter) {
      return [&counter] {
         for (;;) {
            counter.fetch_add(1);
            std::this_thread::sleep_for(1ms);
         }
         // Never reached, but it gives the lambda the int result that a process body returns. A
         // ticker ends by a signal alone.
         return 0;
      };
   };
   HostProcess frozen = cluster.Host(3).Spawn(ticker(ticks[0]));
   HostProcess other = cluster.Host(1).Spawn(ticker(ticks[1]));
   ASSERT_TRUE(WaitFor([&] { return ticks[0].load() > 0 && ticks[1].load() > 0; }));

   EXPECT_THAT(cluster.Host(3).Kill("STOP"), testing::ElementsAre(frozen.Pid()));
   // The signal takes effect some time after Kill returns. Reading the counter before state T is
   // seen could miss a last tick and make the comparison below fail.
   ASSERT_TRUE(WaitFor([&] { return ProcessState(frozen.Pid()) == 'T'; }));
   const uint64_t atStop = ticks[0].load();
   const uint64_t otherAtStop = ticks[1].load();
   // More than 20 further ticks in h1 take at least about 20 ms, time enough for a host 3 that is
   // not frozen to tick as well.
   ASSERT_TRUE(WaitFor([&] { return ticks[1].load() > otherAtStop + 20; })) << "h1 runs on";
   EXPECT_EQ(ticks[0].load(), atStop);
   EXPECT_NE(ProcessState(other.Pid()), 'T');

   cluster.Host(3).Kill("CONT");
   EXPECT_TRUE(WaitFor([&] { return ticks[0].load() > atStop; }));
   cluster.Host(3).Kill("KILL");
   EXPECT_EQ(frozen.Wait(30s), 128 + SIGKILL);
   // A wait of 0 ms just asks for the state: h1's process must have survived the KILL sent to host
   // 3.
   EXPECT_FALSE(other.Wait(0ms).has_value());
   ::munmap(ticks, 2 * sizeof(uint64_t));
}

TEST(TestCluster, ProcessesInDifferentHostsShareTheSimulatedClock) {
   SKIP_WITHOUT_HARNESS();
   ClusterOptions options;
   options.clock = true;
   TestCluster cluster(2, options);
   const int64_t start = cluster.Clock().MonotonicMicros();
   struct Child {
      Gate ready;
      // Lets the array exist before any process does; the loop below assigns the real one.
      HostProcess process{-1};
   };
   Child children[2];
   for (int i = 0; i < 2; i++) {
      Gate &ready = children[i].ready;
      children[i].process = cluster.Host(i + 1).Spawn([&ready, start] {
         // Equality with start also shows that simulated time does not run by itself between
         // creating the cluster and this check.
         if (!InstallClockFromEnvironment() || Brask::System::GetClock().MonotonicMicros() != start) {
            return 1;
         }
         ready.Open();
         // The limit is measured in real time, so the child gives up after 60 seconds even if the
         // simulated clock never moves.
         const auto end = std::chrono::steady_clock::now() + 60s;
         while (Brask::System::GetClock().MonotonicMicros() < start + 300000000) {
            if (std::chrono::steady_clock::now() > end) {
               return 2;
            }
            std::this_thread::sleep_for(1ms);
         }
         return 0;
      });
      // The clock may be advanced only after both children have compared it with start, or that
      // check would fail.
      ASSERT_TRUE(ready.Wait());
   }
   // 300000000 microseconds are five simulated minutes, passed in one step. With the 2 seconds
   // advanced below, the clock stands at start + 302000000.
   cluster.Clock().Advance(300000000);
   for (auto &c : children) {
      EXPECT_EQ(c.process.Wait(60s), 0);
   }

   // The command-line front moves the same clock, and programs started in a host are told of it.
   cluster.Command({"clock", "advance", "2s"});
   EXPECT_EQ(cluster.Clock().MonotonicMicros(), start + 302000000);
   HostProcess shell = cluster.Host(2).Start({"sh", "-c", "echo clock=$RAVIK_HARNESS_CLOCK host=$RAVIK_HARNESS_HOST"});
   EXPECT_EQ(shell.Wait(30s), 0);
   EXPECT_THAT(cluster.Host(2).Logs(), testing::HasSubstr("clock=" + cluster.Clock().Path() + " host=h2"));
}

TEST(TestCluster, CommandErrorsSayWhy) {
   SKIP_WITHOUT_HARNESS();
   TestCluster cluster(2);
   struct Case {
      std::vector<std::string> args;
      const char *message;
   } cases[] = {
      {{"partition", "h9"}, "no host 'h9'"},
      {{"kill", "h1", "-BOGUS"}, "unknown signal"},
      {{"datastore", "cut", "nosuch", "h1"}, "no datastore 'nosuch'"},
      {{"datastore", "add", "../escape"}, "needs a datastore name"},
      {{"clock", "advance", "1s"}, "has no clock"},
      {{"run", "h7", "true"}, "no host 'h7'"},
      {{"up", "2"}, "already up"},
   };
   for (const auto &c : cases) {
      try {
         cluster.Command(c.args);
         // Reached only when the command did not throw. An exception of another type is not caught
         // here and fails the test through gtest.
         ADD_FAILURE() << c.args[0] << " succeeded";
      } catch (const HarnessError &e) {
         EXPECT_THAT(e.what(), testing::HasSubstr(c.message)) << c.args[0];
      }
   }
   for (const char *count : {"0", "254"}) {
      EXPECT_THROW(RunClusterCommand({"--cluster", "badcount", "up", count}), HarnessError);
   }
   // Kernel limits are checked against the hosts asked for, naming the limit and the shortfall.
   try {
      RunClusterCommand({"--cluster", cluster.Name(), "check", "100000"});
      ADD_FAILURE() << "100000 hosts fit";
   } catch (const HarnessError &e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("net.ipv4.neigh.default.gc_thresh3 is"));
      EXPECT_THAT(e.what(), testing::HasSubstr("short): sysctl -w net.ipv4.neigh.default.gc_thresh3="));
   }
   // The same check passes for 3 hosts, so the refusal above came from the number asked for.
   EXPECT_NO_THROW(RunClusterCommand({"--cluster", cluster.Name(), "check", "3"}));
}

TEST(TestCluster, DownLeavesNothing) {
   SKIP_WITHOUT_HARNESS();
   const std::string linksBefore = LinkNames();
   TestCluster cluster(3);
   cluster.AddDatastore("ds1");
   HostProcess sleeper = cluster.Host(2).Start({"sleep", "1000"});
   const std::string name = cluster.Name();
   // The traces must be visible while the cluster is up, or finding none after Down would prove
   // nothing.
   ASSERT_TRUE(TracesOf(name).directory);
   cluster.Down();
   EXPECT_EQ(sleeper.Wait(30s), 128 + SIGKILL);
   ExpectNothingLeft(name, linksBefore);
}

// Whether any process of the command-line front (an "up", a watchdog) still works on a cluster.
bool HarnessBusyWith(const std::string &cluster) {
   // /proc separates arguments with zero bytes. The closing one keeps a name from matching a
   // longer name that starts with it, and the bytes are added as characters because a string
   // literal would be cut short at the first of them.
   const std::string mark = std::string("--cluster") + '\0' + cluster + '\0';
   for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") == std::string::npos &&
          ReadAll(entry.path() / "cmdline").find(mark) != std::string::npos) {
         return true;
      }
   }
   return false;
}

// The owner of a cluster dies by SIGKILL: after it has brought the cluster up and started a
// program in it, or at any moment of bringing it up. Once every process of the harness is done
// with the cluster, nothing of it is left.
TEST(TestCluster, OwnerKilledHalfWayLeavesNothing) {
   SKIP_WITHOUT_HARNESS();
   const std::string linksBefore = LinkNames();
   // The first pass kills the owner when the cluster is complete, the second straight after the
   // fork, at whatever point the owner has reached.
   for (bool waitForUp : {true, false}) {
      const std::string name = "killed" + std::to_string(::getpid()) + (waitForUp ? "a" : "b");
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      // Empties the output buffers before the fork, so that the child has no copy of pending text
      // to write a second time.
      std::fflush(nullptr);
      pid_t owner = ::fork();
      if (owner == 0) {
         try {
            ClusterOptions options;
            options.name = name;
            TestCluster cluster(3, options);
            cluster.AddDatastore("ds1");
            HostProcess sleeper = cluster.Host(2).Start({"sleep", "1000"});
            pid_t pid = sleeper.Pid();
            (void)!::write(report[1], &pid, sizeof pid);
            ::pause();
         } catch (...) {
         }
         ::_exit(1);
      }
      pid_t sleeper = 0;
      if (waitForUp) {
         // The test keeps its own write end of the pipe open, so an owner that fails early causes
         // no end of file and shows up only when these 60 seconds are over.
         ASSERT_TRUE(Readable(report[0], 60000));
         ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
      }
      ::kill(owner, SIGKILL);
      ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
      ::close(report[0]);
      ::close(report[1]);
      // Another test's sweep may be the one that takes the cluster down; its directory goes last.
      EXPECT_TRUE(WaitFor([&] { return !HarnessBusyWith(name) && !TracesOf(name).directory; })) << name;
      if (waitForUp) {
         EXPECT_TRUE(WaitFor([&] { return Gone(sleeper); }));
      }
      ExpectNothingLeft(name, linksBefore);
   }
}

// An "up" interrupted half-way removes what it made before it exits.
TEST(TestCluster, InterruptedUpRemovesWhatItMade) {
   SKIP_WITHOUT_HARNESS();
   const std::string linksBefore = LinkNames();
   const std::string name = "stopped" + std::to_string(::getpid());
   std::fflush(nullptr);
   pid_t up = ::fork();
   if (up == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(ClusterCommandPath().c_str(), ClusterCommandPath().c_str(), "--cluster", name.c_str(), "up", "24",
              nullptr);
      ::_exit(127);
   }
   // The state directory is the sign that the up has begun to make things; a signal sent earlier
   // would find nothing to remove.
   ASSERT_TRUE(WaitFor([&] { return TracesOf(name).directory; }));
   ::kill(up, SIGTERM);
   int status = 0;
   ASSERT_EQ(::waitpid(up, &status, 0), up);
   // The up must catch the signal, clean up and exit by itself. Death by an unhandled SIGTERM
   // would not count as exited.
   ASSERT_TRUE(WIFEXITED(status));
   if (WEXITSTATUS(status) == 0) {
      RunClusterCommand({"--cluster", name, "down"});  // it was done before the signal came
      GTEST_SKIP() << "the up finished before it could be interrupted";
   }
   EXPECT_EQ(WEXITSTATUS(status), 130);
   ExpectNothingLeft(name, linksBefore);
}

// A cluster whose owner and watchdog both died is removed by the sweep that starts every "up".
TEST(TestCluster, SweepRemovesClustersOfDeadOwners) {
   SKIP_WITHOUT_HARNESS();
   const std::string linksBefore = LinkNames();
   const std::string name = "swept" + std::to_string(::getpid());
   // A child that just sleeps acts as the owner, so it can be killed without ending the test.
   pid_t owner = ::fork();
   if (owner == 0) {
      ::pause();
      ::_exit(0);
   }
   RunClusterCommand({"--cluster", name, "up", "2", "--owner", std::to_string(owner)});
   std::istringstream watchdog(ReadAll("/run/ravik-harness/" + name + "/watchdog"));
   pid_t watcher = 0;
   watchdog >> watcher;
   // Stays 0 when the file is missing or holds no number. The check matters because a kill with
   // pid 0 would hit the test's own process group.
   ASSERT_GT(watcher, 0);
   ::kill(watcher, SIGKILL);
   // The watchdog has to be gone before the owner dies, or it could remove the cluster itself and
   // leave the sweep nothing to do.
   ASSERT_TRUE(WaitFor([&] { return Gone(watcher); }));
   ::kill(owner, SIGKILL);
   ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
   ASSERT_TRUE(TracesOf(name).directory);

   TestCluster next(1);
   // The next cluster is still up here, so the comparison of links also requires that a running
   // cluster adds none to the machine's own.
   ExpectNothingLeft(name, linksBefore);
}

TEST(TestCluster, ThirtyTwoHostsComeUpAndGoDown) {
   SKIP_WITHOUT_HARNESS();
   const std::string linksBefore = LinkNames();
   std::string name;
   {
      TestCluster cluster(32);
      // The name is kept because the cluster is destroyed at the end of the block, and that
      // destruction, without a call to Down, is what must leave nothing.
      name = cluster.Name();
      ASSERT_EQ(cluster.Hosts().size(), 32u);
      EXPECT_EQ(cluster.Host(32).Address(), "10.213.0.32");
      EXPECT_TRUE(Delivered(cluster.Host(32), cluster.Host(1)));
      EXPECT_TRUE(Delivered(cluster.Host(16), cluster.Host(31)));
   }
   ExpectNothingLeft(name, linksBefore);
}

}  // namespace
}  // namespace Harness
}  // namespace Testing
