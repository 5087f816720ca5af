/*
 * Collects helpers for address checks, text trimming, version patterns, fault messages and OpenSSL
 * errors, along with server socket creation, the masking of OVF properties and the search for a
 * reference's entity. They keep no state of their own, and most hand back results through an out
 * parameter or a yes or no. Expected failures are logged or answered with false or null, while
 * failures in socket creation and references to objects that can't be found raise exceptions.
 */
#include "zarv/common/zarvUtil.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/asio/localSocketsAsio.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvMoBase.h"
#include "zarv/common/zarvPektra.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;

Logger *UtilLogger() { return ZarvCommon::GetModuleLogger("zarvUtil"); }

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(UtilLogger(), level, format, args...);
}

}  // namespace

namespace ZarvUtil {

// On success the caller owns the list and must release it with freeaddrinfo; on failure there is
// nothing to free. A null host fails, because no service is given either.
bool GetAddrInfo(const char *host, const struct addrinfo *hints, struct addrinfo **result) {
   int code = getaddrinfo(host, nullptr, hints, result);
   if (code == 0) {
      return true;
   }
   // These codes are not errno values, so their text has to come from gai_strerror.
   Brask::SystemException error(code, gai_strerror(code));
   Say(kLogWarning, "getaddrinfo failed; host: %1, e: %2", host == nullptr ? "" : host, &error);
   return false;
}

bool IsIpAddress(const std::string &text) {
   struct addrinfo hints;
   std::memset(&hints, 0, sizeof hints);
   // Allows numeric addresses only, so no name lookup takes place: even "localhost" gives false.
   // Each refusal also logs a warning through GetAddrInfo.
   hints.ai_flags = AI_NUMERICHOST;
   struct addrinfo *found = nullptr;
   if (!GetAddrInfo(text.c_str(), &hints, &found)) {
      return false;
   }
   // Only the fact that the text was accepted matters, so the list is released at once.
   freeaddrinfo(found);
   return true;
}

std::string TrimLeft(const std::string &text, const char *set) {
   size_t first = text.find_first_not_of(set);
   return first == std::string::npos ? std::string() : text.substr(first);
}

std::string TrimRight(const std::string &text, const char *set) {
   size_t last = text.find_last_not_of(set);
   // The last kept character has index last, so the length is one more. Text made up only of
   // characters from the set becomes empty.
   return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string Trim(const std::string &text, const char *set) { return TrimRight(TrimLeft(text, set), set); }

std::string Trim(const std::string &text) { return Trim(text, " \r\n\t"); }

bool HoldsControlCharacter(const std::string &text) {
   // The unsigned type matters: as signed values, bytes from 0x80 up would be negative and would
   // pass for control characters, so UTF-8 text would be refused. Tabs and line breaks do count.
   for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7f) {
         return true;
      }
   }
   return false;
}

// Compares up to four numbers, the three of the version and then the build. A bare pattern fixes
// just the fields it gives, so "6.5" accepts each 6.5.x with whatever build. Text that can't be
// parsed matches nothing and is logged as an error.
bool MatchProductVersion(const char *pattern, const std::string &version, const std::string &build) {
   static const char kDevelopment[] = "e.x.p";
   // A development version has no numbers to compare, so it matches only the pattern of the same
   // text.
   if (version == kDevelopment) {
      return std::strcmp(pattern, kDevelopment) == 0;
   }
   int have[4] = {0, 0, 0, 0};
   if (std::sscanf(version.c_str(), "%d.%d.%d", &have[0], &have[1], &have[2]) < 3) {
      Say(kLogError, "[ZarvUtil] Can't parse product version: %1", version);
      return false;
   }
   if (std::sscanf(build.c_str(), "%d", &have[3]) < 1) {
      Say(kLogError, "[ZarvUtil] Can't parse product build: %1", build);
      return false;
   }
   int want[4] = {0, 0, 0, 0};
   // Scanning stops at the first text that doesn't fit, so the result tells how many fields were
   // given: "6.5+" gives 2. An empty pattern gives a negative result and matches nothing.
   int fields = std::sscanf(pattern, "%d.%d.%d-%d", &want[0], &want[1], &want[2], &want[3]);
   size_t length = std::strlen(pattern);
   char last = length == 0 ? '\0' : pattern[length - 1];
   if (fields >= 1 && fields <= 4) {
      // The fields before the last one given must be equal; the last one equal, or higher with '+'.
      bool prefixEqual = true;
      for (int i = 0; i + 1 < fields; ++i) {
         prefixEqual = prefixEqual && have[i] == want[i];
      }
      int i = fields - 1;
      // For "6.5+", version 6.7.1 matches because 6 equals 6 and 7 is above 5. Version 7.0.0 does
      // not, since its first field differs: the plus loosens only the last field given.
      if (prefixEqual && (have[i] == want[i] || (last == '+' && have[i] > want[i]))) {
         return true;
      }
   }
   // Here all four fields are compared, with those not given taken as 0, and the first difference
   // decides. With "6.5.0<", version 7.0.0 matches at the first field and 6.4.9 fails at the
   // second; equal numbers match.
   if (last == '<') {
      for (int i = 0; i < 4; ++i) {
         if (have[i] != want[i]) {
            return have[i] > want[i];
         }
      }
      return true;
   }
   return false;
}

void GetDvsDataPath(const std::string &directory, const std::string &first, const std::string &second,
                    std::string &out) {
   // Without this an empty directory would yield a path starting at the file system's root.
   // Otherwise "/vol" with "a" and "b" gives "/vol/.dvsData/a/b".
   if (directory.empty()) {
      out.clear();
      return;
   }
   out = Brask::FormatToString("%1/.dvsData/%2/%3", directory, first, second);
}

void MakeLocalizableMessage(const std::string &key,
                            const std::vector<std::pair<std::string, Ref<Pektra::Any>>> &arguments,
                            Ref<Pektra::LocalizableMessage> &out) {
   Ref<Pektra::LocalizableMessage> message(new Pektra::LocalizableMessage());
   message->key = key;
   // Made even when there are no arguments, so that readers find an empty list and not null. The
   // order of the arguments is kept.
   message->arg = new Pektra::DataArray<Pektra::KeyAnyValue>();
   for (const auto &argument : arguments) {
      Ref<Pektra::KeyAnyValue> pair(new Pektra::KeyAnyValue());
      pair->key = argument.first;
      pair->value = argument.second;
      message->arg->Append(pair.GetPtr());
   }
   // Assigned last, so the caller never sees a half-filled message.
   out = message;
}

void LogCryptoErrors(Logger *logger, const char *context) {
   // Each call takes one error off the thread's OpenSSL queue until it returns 0. The queue is
   // emptied even when the logger's level hides the lines; otherwise old errors would be blamed on
   // a later operation.
   for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "[%1] ERR %2", context, static_cast<const char *>(text));
      }
   }
}

}  // namespace ZarvUtil

namespace ZarvPektra {

namespace {

// Only a socket is taken for the leftover of an earlier run: any other file at the path is somebody's
// data, and the bind that follows fails on it instead.
void RemoveStaleSocket(const std::string &path) {
   struct stat info;
   // Uses lstat so that a symbolic link is judged as a link, not by its target: a link to a socket
   // is left alone.
   if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      return;
   }
   Say(kLogWarning, "[ZarvPektra] Found previous domain socket %1. Removing...", path);
   // If the file vanished between the check and the removal, the goal is reached and this is no
   // error.
   if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw Brask::SystemException(errno);
   }
}

}  // namespace

// Port -1 selects the local socket at the path; with another port the path is ignored. With TLS
// the plain socket is made first and then wrapped. The out parameter is set only on success.
void CreateServerSocket(bool useTls, int port, const std::string &path, Ref<Brask::System::ServerSocket> &out) {
   Ref<Brask::System::ServerSocket> plain;
   if (port != -1) {
      Ref<Brask::System::TCPServerSocket> tcp;
      Brask::System::GetSystemFactory()->CreateTCPServerSocket(&tcp);
      // Reachable from this host only; the host's reverse proxy forwards to it.
      tcp->BindAndListen("localhost", port);
      plain = tcp;
   } else {
      // Has to come before the server is made, because binding to a path that already exists
      // fails.
      RemoveStaleSocket(path);
      Ref<Brask::System::NamedPipeServer> local;
      Brask::System::GetSystemFactory()->CreateNamedPipeServer(path, 0, &local);
      plain = local;
   }
   if (!useTls) {
      out = plain;
      return;
   }
   Ref<Brask::Ssl::SSLContext> context = ZarvCommon::GetServerSslContext();
   // The context must have been created earlier in start-up. Failing here keeps a caller that
   // asked for TLS from getting a plain socket.
   if (!context) {
      throw Brask::NotInitializedException("No server TLS context");
   }
   context->CreateServerSocket(plain.GetPtr(), out);
}

}  // namespace ZarvPektra

// ---------------------------------------------------------------------------------------------
// OVF environment masking and entity resolution

namespace {

// Looks at direct children only and returns the first match. Nodes that are not elements, such as
// text between tags, are passed over.
Brask::Xml::ElementNode *FirstChildElement(Brask::Xml::Node *parent, const std::string &name) {
   for (Brask::Xml::Node *child = parent->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      auto *element = dynamic_cast<Brask::Xml::ElementNode *>(child);
      if (element != nullptr && element->GetName() == name) {
         return element;
      }
   }
   return nullptr;
}

bool MentionsPass(const std::string &key) {
   std::string lower = key;
   for (char &c : lower) {
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which bytes outside ASCII may have.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   // Any letter case: "adminPassword" is as secret as "passphrase".
   return lower.find("pass") != std::string::npos;
}

}  // namespace

// True means that at least one value was replaced and out holds the rewritten document. Text that
// doesn't parse, a missing section and a section without a matching property all give false and
// leave out untouched, so false alone doesn't tell which it was.
bool ZarvUtil_MaskOvfEnvPasswords(const std::string &ovfText, std::string &out) {
   Brask::Ref<Brask::Xml::Document> parsed;
   try {
      Brask::Ref<Brask::Xml::XMLHandler> handler;
      Brask::Xml::CreateXMLDocHandler(handler);
      Brask::Ref<Brask::Xml::XMLParser> parser;
      Brask::Xml::CreateXMLParser(handler.GetPtr(), parser);
      parser->Parse(ovfText, parsed);
   } catch (const Brask::Exception &) {
      return false;
   }
   if (!parsed || parsed->GetRootElement() == nullptr) {
      return false;
   }
   Brask::Xml::ElementNode *section = FirstChildElement(parsed->GetRootElement(), "PropertySection");
   if (section == nullptr) {
      return false;
   }
   int hidden = 0;
   for (Brask::Xml::Node *child = section->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      auto *property = dynamic_cast<Brask::Xml::ElementNode *>(child);
      if (property == nullptr || property->GetName() != "Property") {
         continue;
      }
      std::string key;
      std::string value;
      // The value is fetched last, and only a property that has one is changed, so none gains an
      // attribute it lacked. The key is left readable.
      if (property->GetAttribute("oe:key", key) && MentionsPass(key) && property->GetAttribute("oe:value", value)) {
         property->SetAttribute("oe:value", "(not shown)");
         ++hidden;
      }
   }
   if (hidden == 0) {
      return false;
   }
   Brask::Ref<Brask::StringWriter> text = Brask::CreateStringWriter();
   parsed->Write(*text);
   out = text->GetString();
   return true;
}

void ZarvUtil_GetEntity(Pektra::MoRef *ref, Brask::Ref<Pektra::MoRef> &out) {
   // Cleared first, so that each path that finds nothing leaves null. The reference passed in must
   // therefore be kept alive by something other than out.
   out = nullptr;
   if (ref == nullptr) {
      return;
   }
   auto *type = dynamic_cast<const Pektra::ManagedObjectType *>(ref->GetObjectType());
   // The type alone settles this case, so a reference to an entity is returned without looking up
   // its object.
   if (type != nullptr && type->IsA(Pektra::GetManagedType<Tamsk::ManagedEntity>())) {
      out = ref;
      return;
   }
   Brask::Ref<Pektra::ManagedObject> bound;
   ZarvPektra::GetMo(ref, bound);
   // The fault carries the name of the reference's type, or an empty text when the type is
   // unknown.
   if (!bound) {
      Brask::Ref<Pektra::Fault::InvalidType> fault(new Pektra::Fault::InvalidType());
      fault->argument = ref->GetObjectType() != nullptr ? ref->GetObjectType()->GetName() : std::string();
      fault->ThrowFault();
   }
   // An object of another class is no error: out simply stays null.
   if (auto *served = dynamic_cast<ZarvMoBase *>(bound.GetPtr())) {
      served->GetEntity(out);
   }
}
