#pragma once

// Start-up of the common server utilities: the core runtime, TLS and logging.

#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace Ssl {
class SSLContext;
}  // namespace Ssl
}  // namespace Brask

namespace Pektra {
class Any;
class Version;
}  // namespace Pektra

// The root of the common code's error objects, thrown and caught by reference. Nothing in the agent
// raises one; the handlers are there for shared code that does.
class VmRootError {
public:
   VmRootError(int32_t code, std::string message, std::string backtrace)
       : _code(code), _message(std::move(message)), _backtrace(std::move(backtrace)) {}
   virtual ~VmRootError() = default;

   virtual std::string GetMessage() const { return _message; }
   virtual std::string GetTypeName() const { return "VmRootError"; }
   virtual std::string GetBacktrace() const { return _backtrace; }
   virtual bool IsUnrecoverable() const { return false; }
   // "Error[<type name>] (<code>) <message>"
   virtual std::string Describe() const;

   int32_t GetCode() const { return _code; }

private:
   int32_t _code;
   std::string _message;
   std::string _backtrace;
};

namespace ZarvCommon {

// Records the product identity, installs the utilities' per-thread context (before the runtime
// starts its threads, so that every one of them gets one), loads the configuration file over the
// prepared tree (whose values become its defaults), starts the core runtime and logs the log path.
// A file that cannot be read or parsed is logged ("Failed reading ...") and gives false, with the
// line logged in failure when one is given.
bool InitBrask(Brask::Service::Config *tree, const std::string &configFilePath, std::string *failure = nullptr);

// For a VmRootError that reached a handler: an unrecoverable one is logged, reported as an event and
// ends the process; any other is logged, and ends the process only with "debug.crashOnError".
void HandleRootError(const VmRootError &error, std::thread::id threadId);

// Logs "Initializing SSL", remembers a non-empty TLS directory, loads the TLS library and reads the
// agent mutex settings; false when the library could not be set up (logged).
bool InitSsl(const std::string &tlsDirectory);
// The directory InitSsl was given; empty before.
std::string GetSslDirectory();
// Tests only: forgets the TLS directory.
void ResetSslDirectoryForTest();

// The file of the agent's TLS identity with the extension (".key", ".crt"): the prefix
// "zarvd.cert.prefix.ssl" ("rui") in the TLS directory, or without one in "ssl" under the
// configuration directory.
std::string GetSslIdentityPath(const char *extension);

// Logs "Creating SSL Contexts" and builds the server and the client context from the agent's key
// and certificate, every other setting coming from "brask/ssl". A key or certificate that cannot
// be used is logged and gives false, with the reason in failure when one is given: the caller ends
// the start, for the agent cannot run without its TLS identity.
bool CreateSslContexts(std::string *failure = nullptr);
// The start-up step that builds the agent's two TLS contexts (CreateSslContexts).
bool InitSslContexts(std::string *failure = nullptr);

// The agent's TLS contexts of the server and the client side of its connections; null until
// CreateSslContexts has built them.
Brask::Ref<Brask::Ssl::SSLContext> GetServerSslContext();
Brask::Ref<Brask::Ssl::SSLContext> GetClientSslContext();

// Once per process: applies "log.level" (an exact level name; anything else leaves the level as it
// was) to the default logger, then creates the module loggers, which start at that level. With an
// application name the platform's logging hook is asked first; false when it says no. Later calls
// return true and change nothing.
bool InitLogging(const std::string &appName);

// The logger of a module of the common utilities ("zarvCommon", "zarvLro", ...); the default logger
// before InitLogging made it, or for a name the utilities have no logger of.
Brask::Service::Logger *GetModuleLogger(const char *name);

// Tests only: lets the next InitLogging run again. Loggers handed out stay valid.
void ResetLoggingForTest();

// The SOAP XML text of a data object in the given API version (null: the object's own); empty for
// no object. The one-argument form writes "tamsk.version.v7_0".
std::string SerializeObject(const Pektra::Any *object, const Pektra::Version *version);
std::string SerializeObject(const Pektra::Any *object);

// The object that SerializeObject wrote, its type chosen by the document's xsi:type and its
// version by the document's namespace or versionId; text that is no SOAP XML is read as a
// configuration document holding the object in the configuration form under "val", as older agents
// stored it. The process-wide result filter fills what the reading version lacks. Null for empty
// text and for text that reads as neither; with rethrow set, a document that does not load throws
// its failure instead.
Brask::Ref<Pektra::Any> DeserializeObject(const std::string &text, bool rethrow);

}  // namespace ZarvCommon
