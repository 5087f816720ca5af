#pragma once

// Small helpers that the agent's modules share: address resolution with logging, trimming, product
// version patterns, the listening sockets of the agent's SOAP servers, and a few message builders.

#include <netdb.h>

#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace System {
class ServerSocket;
}  // namespace System
}  // namespace Brask

namespace Pektra {
class Any;
class LocalizableMessage;
}  // namespace Pektra

namespace ZarvUtil {

// The system resolver for host (no service) with the hints; on failure logs a warning
// ("getaddrinfo failed; host: %1, e: %2") and returns false. The caller frees a result with
// freeaddrinfo.
bool GetAddrInfo(const char *host, const struct addrinfo *hints, struct addrinfo **result);

// Whether the text is a numeric IPv4 or IPv6 address. Anything else is also logged as a failed
// resolution.
bool IsIpAddress(const std::string &text);

// The text without the leading (or trailing, or both) characters of the set.
std::string TrimLeft(const std::string &text, const char *set);
std::string TrimRight(const std::string &text, const char *set);
std::string Trim(const std::string &text, const char *set);
// Trimmed of space, carriage return, line feed and tab.
std::string Trim(const std::string &text);

// Whether the text holds a C0 control byte or DEL.
bool HoldsControlCharacter(const std::string &text);

// Whether a product version ("7.0.3", build "15000") matches a pattern: "7" (any 7.x.y), "7.0",
// "7.0.1", "7.0.1-15000"; a trailing '+' also accepts higher values of the last field given, a
// trailing '<' accepts every version at or above the pattern. The development version "e.x.p"
// matches only the pattern "e.x.p". Unreadable versions or builds are logged and match nothing.
bool MatchProductVersion(const char *pattern, const std::string &version, const std::string &build);

// "<directory>/.dvsData/<first>/<second>"; empty for an empty directory.
void GetDvsDataPath(const std::string &directory, const std::string &first, const std::string &second,
                    std::string &out);

// A message with the key and one key-value argument per pair, in order; the values are shared.
void MakeLocalizableMessage(const std::string &key,
                            const std::vector<std::pair<std::string, Brask::Ref<Pektra::Any>>> &arguments,
                            Brask::Ref<Pektra::LocalizableMessage> &out);

// Empties the calling thread's queue of crypto-library errors, logging each as "[%1] ERR %2" when
// the logger is at error level.
void LogCryptoErrors(Brask::Service::Logger *logger, const char *context);

}  // namespace ZarvUtil

namespace ZarvPektra {

// The listening socket of one of the agent's SOAP servers, on a pool thread: TCP on "localhost"
// and the port, or with port -1 a UNIX-domain socket at the path (a stale socket left there is
// removed; any other file makes the bind fail). With useTls it hands out TLS streams made with the
// agent's server context. Socket errors pass to the caller.
void CreateServerSocket(bool useTls, int port, const std::string &path, Brask::Ref<Brask::System::ServerSocket> &out);

}  // namespace ZarvPektra

// ---------------------------------------------------------------------------------------------
// OVF environment masking and entity resolution

namespace Pektra {
class MoRef;
}  // namespace Pektra

// The OVF environment document with the "oe:value" of every "Property" of the root's first
// "PropertySection" whose "oe:key" contains "pass" (in any letter case) replaced by "(not shown)".
// False, out untouched, when the text does not parse or nothing was hidden.
bool ZarvUtil_MaskOvfEnvPasswords(const std::string &ovfText, std::string &out);

// The managed entity a reference stands for: a host, VM or other entity is its own; a served
// object of the agent answers with its entity (null when it has none). A null reference gives
// null; an unserved one throws ManagedObjectNotFound.
void ZarvUtil_GetEntity(Pektra::MoRef *ref, Brask::Ref<Pektra::MoRef> &out);
