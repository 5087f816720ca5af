// Fuzz harness: the frame reader of an agent-to-agent connection. The input is what a peer writes,
// after one byte that picks the size of the pieces it arrives in; the peer then stops writing.
// Every frame before the first bad or cut one must reach its listener whole and in order, nothing
// after it may, and the connection must end.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/fuzz/fuzzHarness.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

// The frames a reader must hand on: up to the first one that is too short, too long, cut off by
// the end of the stream, or of a type past the last.
std::vector<MsgLibTesting::Delivery> Expected(const std::string &stream) {
   std::vector<MsgLibTesting::Delivery> frames;
   size_t at = 0;
   while (stream.size() - at >= sizeof(MsgLib::MsgHdr)) {
      const uint32_t length = Vask::Cluster::GetU32(stream.data() + at);
      const uint32_t type = Vask::Cluster::GetU32(stream.data() + at + 4);
      if (length < sizeof(MsgLib::MsgHdr) || length > MsgLib::kMaxMsgLength || stream.size() - at < length ||
          type >= MsgLib::kMaxMsgTypes) {
         break;
      }
      frames.push_back({type, stream.substr(at + sizeof(MsgLib::MsgHdr), length - sizeof(MsgLib::MsgHdr))});
      at += length;
   }
   return frames;
}

void Send(int fd, const std::string &bytes, size_t piece) {
   for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + done, std::min(piece, bytes.size() - done));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return;  // the reader gave up on the stream: what is left is never read
      }
      done += static_cast<size_t>(n);
   }
}

}  // namespace

namespace RavikFuzz {

void Initialize() {
   ZarvTesting::Settings();
   ::signal(SIGPIPE, SIG_IGN);
   MsgLib::Init(false);
}

std::vector<std::string> Seeds() {
   using MsgLibTesting::Message;
   return {
      std::string(1, '\0') + Message(17, 12) + Message(0, 0) + Message(99, 3),
      std::string(1, '\3') + Message(21, 40, 7) + Message(26, 20),
      std::string(1, '\1') + Message(5, 16) + MsgLibTesting::Frame(2000000, 6),
      std::string(1, '\0') + Message(100, 4) + Message(1, 4),
   };
}

}  // namespace RavikFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   if (size == 0) {
      return 0;
   }
   const size_t piece = data[0] == 0 ? size : data[0];
   const std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);
   auto recorder = std::make_unique<MsgLibTesting::Recorder>();
   {
      MsgLibTesting::ScopedListeners listeners;
      for (uint32_t type = 0; type < MsgLib::kMaxMsgTypes; ++type) {
         listeners.Register(type, recorder->Listener());
      }
      MsgLibTesting::SocketPairConnection pair(*recorder);
      Send(pair.peer, stream, piece);
      ::shutdown(pair.peer, SHUT_WR);
      if (!recorder->WaitForDead(1)) {
         RavikFuzz::Fail("the connection outlived the end of its stream");
      }
   }
   const std::vector<MsgLibTesting::Delivery> got = recorder->Deliveries();
   const std::vector<MsgLibTesting::Delivery> expected = Expected(stream);
   if (got.size() != expected.size()) {
      RavikFuzz::Fail("frames handed on: " + std::to_string(got.size()) + ", expected " +
                      std::to_string(expected.size()));
   }
   for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].type != expected[i].type || got[i].body != expected[i].body) {
         RavikFuzz::Fail("frame " + std::to_string(i) + " handed on other than it was sent");
      }
   }
   return 0;
}
