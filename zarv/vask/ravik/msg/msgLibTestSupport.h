#pragma once

// For the message library's tests: code run on the agent's pool (streams are made there), socket
// pairs with a connection on one end and raw bytes on the other, a recorder of what listeners and
// dead-connection callbacks saw, and a stream double whose writes the test completes.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/msg/msgConnectionImpl.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace MsgLibTesting {

// Runs f on a pool thread and waits for it; what it throws is thrown here.
void OnPool(const std::function<void()> &f);

// The 8 header bytes and a body of `bodyLength` bytes, each the low byte of seed + its offset.
std::string Frame(uint32_t length, uint32_t type);
std::string Message(uint32_t type, uint32_t bodyLength, uint8_t seed = 0);

// The lines of the "Message" logger (or another) at that level that equal text, or that begin
// with it when prefix is set.
size_t CountLines(const Brask::Service::LogCapture &capture, int level, const std::string &text, bool prefix = false,
                  const std::string &logger = "Message");

// Closes the connection and waits until its pending operations have let go of it, so that none
// completes after the test (or the process) has ended.
void CloseAndSettle(MsgConnection *connection);

// Writes all bytes to a descriptor (blocking).
void WriteAll(int fd, const std::string &bytes);

struct Delivery {
   uint32_t type;
   std::string body;
};

// A reaction to a message that sends its body back on the same connection as the given type.
std::function<void(MsgConnection *, MsgLib::Msg *)> EchoAs(uint32_t type);

class Recorder {
public:
   MsgLib::Listener Listener();
   MsgLib::DeadConnectionCallback Dead();
   // Up to a generous deadline.
   bool WaitForDeliveries(size_t n);
   bool WaitForDead(int n);
   std::vector<Delivery> Deliveries();
   int DeadCount();

   // Runs inside each delivery, after it was recorded.
   std::function<void(MsgConnection *, MsgLib::Msg *)> onMessage;

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   std::vector<Delivery> _deliveries;
   int _dead = 0;
};

// A connection over one end of a socket pair; the test writes to and reads from `peer`.
struct SocketPairConnection {
   explicit SocketPairConnection(Recorder &recorder, bool startRead = true);
   ~SocketPairConnection();
   Brask::Ref<MsgConnectionImpl> connection;
   int peer = -1;
};

// Registers listeners for one test and empties every slot it touched at the end.
class ScopedListeners {
public:
   ~ScopedListeners();
   void Register(uint32_t type, const MsgLib::Listener &listener);

private:
   std::vector<uint32_t> _types;
};

// A listening socket on 127.0.0.1 (a free port) that takes and keeps every connection; Stop, or the
// end of the object, closes it and settles what it took.
class KeepingAcceptor {
public:
   KeepingAcceptor();
   ~KeepingAcceptor();
   uint32_t Port() const noexcept { return _port; }
   // How many connections it took so far.
   size_t AcceptedCount();
   void Stop();

private:
   std::mutex _mutex;
   std::vector<Brask::Ref<MsgConnection>> _accepted;
   size_t _acceptedCount = 0;
   uint32_t _port = 0;
   Brask::Ref<MsgLib::Acceptor> _acceptor;
};

// A listening socket on 127.0.0.1 (a free port) whose connections never hear a word, or, given an
// answer, hear only that, once, after their first bytes. Accepting, it takes each connection and
// reads whatever comes, closing its end once the other end ended it; full, it takes none, and once
// its one place is filled (at construction) no further connect to it completes: they wait in
// SYN_SENT.
class SilentListener {
public:
   enum Mode { kAccepting, kFull };
   explicit SilentListener(Mode mode = kAccepting, std::string answer = "");
   ~SilentListener();
   uint32_t Port() const noexcept { return _port; }
   // The source ports of the connections taken so far, in the order taken.
   std::vector<uint32_t> Peers();
   // The bytes that came on the n-th connection taken.
   size_t BytesFrom(size_t n);
   // How many connections ended by their other end this listener closed.
   size_t Closed();

private:
   void Run();

   int _listener = -1;
   int _filler = -1;
   int _wake[2] = {-1, -1};
   uint32_t _port = 0;
   std::mutex _mutex;
   std::vector<int> _open;  // the descriptors of connections not ended yet, -1 once closed
   std::vector<uint32_t> _peers;
   std::vector<size_t> _bytes;
   const std::string _answer;
   size_t _closed = 0;
   std::thread _thread;
};

// The states of this host's TCP sockets from 127.0.0.1:from to 127.0.0.1:to, as /proc/net/tcp and
// /proc/net/tcp6 write them ("02" SYN_SENT, "06" TIME_WAIT, ...).
std::vector<std::string> TcpStates(uint32_t from, uint32_t to);
// The local ports of this host's TCP sockets to 127.0.0.1:to in that state (in any when empty).
std::vector<uint32_t> TcpPortsTo(uint32_t to, const std::string &state);
// The peers' ports of this host's TCP sockets at 127.0.0.1:at, in any state: the other ends of what
// a listener there took, and still holds or has not seen end.
std::vector<uint32_t> TcpPeersAt(uint32_t at);

// A stream whose asynchronous writes wait for the test to complete them.
class FakeStream : public Brask::System::Stream, public Brask::ObjectImpl {
public:
   struct Write {
      std::string bytes;
      Brask::System::WriteCompletion done;
   };

   void Write(const char *, int32_t) override {}
   void AsyncWrite(const char *buf, int32_t len, const Brask::System::WriteCompletion &done) override;
   int32_t Read(char *, int32_t) override { return 0; }
   void AsyncRead(char *, int32_t, const Brask::System::ReadCompletion &) override {}
   void SetWriteTimeout(int64_t, int32_t, const char *) override {}
   void SetReadTimeout(int64_t, int32_t, const char *) override {}
   void Close() override { closed = true; }
   bool GetBindingInfo(const std::type_info &, Brask::Ref<Brask::System::BindingInfo> *,
                       Brask::Ref<Brask::System::BindingInfo> *) override {
      return false;
   }

   // Completes the oldest write still open, with an IOException when failed.
   void Complete(bool failed);
   size_t WriteCount();
   // Lets go of the completions (and the connection they hold).
   void DropPending();
   std::vector<std::string> Written();

   bool failStart = false;
   bool closed = false;

private:
   std::mutex _mutex;
   std::vector<struct Write> _writes;
   size_t _completed = 0;
};

}  // namespace MsgLibTesting
