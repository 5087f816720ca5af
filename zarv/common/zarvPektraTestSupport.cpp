/*
 * Lets tests drive the SOAP layer in two ways: in process, where an activation answers into a
 * recording object, and over a real loopback socket. For the second, a test starts an adapter on a
 * free port, posts raw HTTP to it and stops serving afterwards. Answers may arrive on other
 * threads, so the recorded outcome sits behind a mutex and is waited for with a deadline. A scope
 * object supplies the workers and the task manager for queued operations.
 */
#include "zarv/common/zarvPektraTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "pektl/pektlTypes.h"
#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/propertyProvider.h"
#include "tamsk/lib/pektra/soapAdapter.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/lib/pektra/threadRequestContext.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTrace.h"
#include "zarv/common/zarvTestSupport.h"

namespace ZarvTesting {

using Brask::Ref;

void ServedConsole::Configure(int32_t a, const Pektra::Optional<std::string> &, const Pektra::Optional<std::string> &,
                              Pektra::Optional<int32_t> &result) {
   ++calls;
   {
      // Configure may run on a worker while the test thread reads through LastOpId. The id is
      // stored before the switch, so a call that ends in a throw leaves its id behind too.
      std::lock_guard<std::mutex> hold(_mutex);
      _lastOpId = Brask::Service::GetLogContext("opID");
   }
   switch (a) {
   case 15: {
      Ref<Servedtest::Fault::Refused> fault(new Servedtest::Fault::Refused());
      fault->code = 15;
      fault->ThrowFault();
   }
   case 16:
      throw Brask::TypeMismatchException("expected vm-42 to be a host");
   case 17:
      throw Brask::InvalidStateException("console is busy");
   case 18:
      throw std::runtime_error("out of cheese");
   case 19: {
      Ref<Pektra::Fault::MethodNotFound> fault(new Pektra::Fault::MethodNotFound());
      fault->method = "configure";
      fault->receiver = _GetMoRef();
      fault->ThrowFault();
   }
   default:
      result = a + 1;
   }
}

std::string ServedConsole::LastOpId() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _lastOpId;
}

void ServedConsole::Restart(Ref<Pektra::MoRef> &result) {
   // The count rises before the hook runs, so a restart that fails is still counted.
   ++restarts;
   if (restartFails) {
      restartFails();
   }
   result = nullptr;
}

// Value and count change in one locked step, so a test that sees Answers return 1 also finds the
// value. A count of 2 shows a call that was answered twice.
void RecordingResponse::SetResult(const Pektra::Any *result) {
   std::lock_guard<std::mutex> hold(_mutex);
   ++_answers;
   _result = const_cast<Pektra::Any *>(result);
}

void RecordingResponse::SetFault(const Pektra::MethodFault *fault) {
   std::lock_guard<std::mutex> hold(_mutex);
   ++_answers;
   _fault = const_cast<Pektra::MethodFault *>(fault);
}

int RecordingResponse::Answers() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _answers;
}

Ref<Pektra::Any> RecordingResponse::Result() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _result;
}

Ref<Pektra::MethodFault> RecordingResponse::Fault() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _fault;
}

bool RecordingResponse::WaitForAnswer() {
   return Eventually([this] { return Answers() > 0; });
}

LroWorkers::Manager &LroWorkers::TestManager() {
   static auto *manager = new Manager;  // reachable to the end, never destroyed
   return *manager;
}

LroWorkers::LroWorkers() : _ownManager(ZarvLRO::GetTaskManager() == nullptr) {
   if (_ownManager) {
      ZarvLRO::SetTaskManager(&TestManager());
   }
   // The setting lasts as long as this local object, so InitTaskLimits has to run before the
   // constructor returns.
   ScopedSetting threads("task.maxThreads", "8");
   ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
}

LroWorkers::~LroWorkers() {
   // The workers must be gone before the queues are reset and the task manager is taken away. A
   // failed wait fails the test but doesn't stop the teardown.
   EXPECT_TRUE(Eventually([] { return ZarvLroList::GetWorkerCount() == 0; }));
   ZarvLroList::ResetForTest();
   if (_ownManager) {
      ZarvLRO::SetTaskManager(nullptr);
   }
   ResetLroSettingsForTest();
}

Ref<Pektra::Activation> MakeActivation(Pektra::MoRef *ref, const Pektra::ManagedObjectType *type,
                                       const std::string &method, const Pektra::MethodArgs &args,
                                       Pektra::ActivationResponse *response, Brask::Session *session) {
   Ref<Pektra::RequestContext> context;
   Pektra::CreateRequestContext(nullptr, context);
   return Ref<Pektra::Activation>(new Pektra::Activation(ref, type->FindMethod(method), args, session, context.GetPtr(),
                                                         response, type->GetVersion()));
}

int FreeLoopbackPort() {
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // Port 0 lets the kernel pick an unused port, which getsockname reads back. The socket closes
   // before the return, so the caller can bind the number itself; -1 means that a step failed.
   address.sin_port = 0;
   socklen_t length = sizeof address;
   int port = -1;
   if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
   }
   close(fd);
   return port;
}

TakenLoopbackPort::TakenLoopbackPort() : _fd(socket(AF_INET, SOCK_STREAM, 0)) {
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   if (bind(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(_fd, 1) == 0 &&
       getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
   }
}

TakenLoopbackPort::~TakenLoopbackPort() { close(_fd); }

int ServeVersionOnFreePort(const std::string &version) {
   int port = FreeLoopbackPort();
   OnPool([&] {
      // TLS port -1 and an empty pipe path leave the plain adapter as the only one started.
      ZarvPektra::StartWebServices(port, -1, "", "", [&](Pektra::SoapAdapter *adapter) {
         adapter->RegisterVersion(Pektra::GetVersion(version), 2, Brask::Service::GetDefaultLogger());
      });
   });
   return port;
}

void StopServing() {
   OnPool([] { ZarvPektra::StopWebServices(); });
   // The flag is cleared so that objects of a later test don't journal before that test starts its
   // own services.
   ZarvPektra::SetWebServiceStartedForTest(false);
}

std::string HttpExchange(int port, const std::string &request) {
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(static_cast<uint16_t>(port));
   // Without the time-out, a server that keeps the connection open and stays silent would hang the
   // test.
   timeval timeout{30, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
   if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd);
      return std::string();
   }
   size_t sent = 0;
   while (sent < request.size()) {
      // send may take only part of the request, so the loop resumes at the offset. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a process-ending SIGPIPE.
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
         break;
      }
      sent += static_cast<size_t>(n);
   }
   std::string reply;
   char buffer[4096];
   for (;;) {
      // A kept-alive connection stays open after the reply, so the end is worked out from the
      // head. With the blank line found at 60 and a Content-Length of 12, the reply is complete at
      // 60 + 4 + 12 = 76 bytes. Without that header, reading goes on until the peer closes or the
      // time-out strikes.
      size_t end = reply.find("\r\n\r\n");
      if (end != std::string::npos) {
         size_t at = reply.find("Content-Length: ");
         if (at != std::string::npos && at < end) {
            size_t length = std::stoul(reply.substr(at + 16));
            if (reply.size() >= end + 4 + length) {
               break;
            }
         }
      }
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
         break;
      }
      reply.append(buffer, static_cast<size_t>(n));
   }
   close(fd);
   return reply;
}

std::string SoapPost(int port, const std::string &body, const std::string &action) {
   std::string envelope =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>" +
      body + "</soapenv:Body></soapenv:Envelope>";
   // Body and action go in unescaped, so the caller passes well-formed XML.
   return HttpExchange(port,
                       "POST /sdk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nSOAPAction: " + action +
                          "\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
}

}  // namespace ZarvTesting
