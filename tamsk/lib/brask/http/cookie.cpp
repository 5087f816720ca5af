#include "tamsk/lib/brask/http/cookie.h"

#include <cstring>

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/formatter.h"

namespace Brask {
namespace Http {
namespace {

const char *const kPathAttribute = "$Path";

bool EqualsIgnoreCase(const std::string &a, const char *b) { return CaseInsensitiveCompare(b, a) == 0; }

// Strips one pair of surrounding double quotes; a quote at one end only is malformed.
std::string Unquote(const std::string &value, const char *malformed) {
   if (value.size() < 2) {
      return value;
   }
   bool opens = value.front() == '"';
   bool closes = value.back() == '"';
   if (opens && closes) {
      return value.substr(1, value.size() - 2);
   }
   if (opens || closes) {
      throw MalformedHeaderException(malformed);
   }
   return value;
}

void ParseAttribute(CookieImpl &cookie, const std::string &piece, bool setCookie) {
   if (piece[0] == '$') {
      size_t eq = piece.find('=');
      if (eq == std::string::npos) {
         throw MalformedHeaderException("Malformed cookie attribute");
      }
      std::string name = TrimHttpSpace(piece.data(), eq);
      std::string value = TrimHttpSpace(piece.data() + eq + 1, piece.size() - eq - 1);
      cookie.AddAttribute(name, Unquote(value, "Malformed cookie attribute value"));
      return;
   }
   if (!setCookie || piece.size() < 5) {
      return;
   }
   if (StartsWithIgnoreCase(piece, "Path=")) {
      std::string value = TrimHttpSpace(piece.data() + 5, piece.size() - 5);
      cookie.AddAttribute(kPathAttribute, Unquote(value, "Malformed cookie attribute value"));
   } else if (EqualsIgnoreCase(piece, "secure")) {
      cookie.SetSecure(true);
   } else if (EqualsIgnoreCase(piece, "httponly")) {
      cookie.SetHttpOnly(true);
   }
}

Ref<CookieImpl> ParseOneCookie(const char *text, size_t length, bool setCookie) {
   if (length == 0) {
      return nullptr;
   }
   Ref<CookieImpl> cookie(new CookieImpl(setCookie));
   const char *semi = static_cast<const char *>(std::memchr(text, ';', length));
   size_t pairLength = semi ? static_cast<size_t>(semi - text) : length;
   const char *eq = static_cast<const char *>(std::memchr(text, '=', pairLength));
   if (eq == nullptr) {
      throw MalformedHeaderException("Cookie name-value pair not found");
   }
   std::string name = TrimHttpSpace(text, eq - text);
   if (name.empty()) {
      throw MalformedHeaderException("Empty cookie name");
   }
   cookie->SetName(name);
   cookie->SetValue(Unquote(TrimHttpSpace(eq + 1, text + pairLength - eq - 1), "Malformed cookie value"));
   if (semi != nullptr) {
      const char *end = text + length;
      const char *piece = semi + 1;
      while (piece <= end) {
         const char *next = static_cast<const char *>(std::memchr(piece, ';', end - piece));
         const char *pieceEnd = next ? next : end;
         std::string trimmed = TrimHttpSpace(piece, pieceEnd - piece);
         if (!trimmed.empty()) {
            ParseAttribute(*cookie, trimmed, setCookie);
         }
         if (next == nullptr) {
            break;
         }
         piece = next + 1;
      }
   }
   return cookie;
}

void DeliverCookie(const char *text, size_t length, bool setCookie, const CookieCallback &callback) {
   Ref<CookieImpl> cookie;
   try {
      cookie = ParseOneCookie(text, length, setCookie);
   } catch (const MalformedHeaderException &) {
      // A malformed cookie costs only itself; the rest of the header is still read.
      cookie = nullptr;
   }
   callback(cookie.GetPtr());
}

// Attributes that servers commonly send and this client ignores; taken as part of the cookie on
// their left, so that their values never turn into cookies of their own.
bool IsIgnoredSetCookieAttribute(const std::string &segment) {
   static const char *const kNames[] = {"Expires=", "Domain=", "Max-Age=", "SameSite="};
   for (const char *name : kNames) {
      if (StartsWithIgnoreCase(segment, name)) {
         return true;
      }
   }
   return false;
}

bool IsAttributeSegment(const std::string &segment, bool setCookie) {
   if (segment.empty() || segment[0] == '$') {
      return true;
   }
   if (!setCookie) {
      return false;
   }
   return (segment.size() >= 5 && StartsWithIgnoreCase(segment, "Path=")) || EqualsIgnoreCase(segment, "secure") ||
          EqualsIgnoreCase(segment, "httponly") || IsIgnoredSetCookieAttribute(segment);
}

// Scans from the end: every segment that is no attribute begins a cookie, which runs to the end of
// the text still pending, so cookies come out last first.
void ParseCookieList(const char *text, int length, bool setCookie, const CookieCallback &callback) {
   if (!callback) {
      throw std::bad_function_call();
   }
   size_t end = length > 0 ? static_cast<size_t>(length) : 0;
   size_t segmentEnd = end;
   for (size_t i = end; i-- > 0;) {
      if (text[i] != ';') {
         continue;
      }
      std::string segment = TrimHttpSpace(text + i + 1, segmentEnd - i - 1);
      segmentEnd = i;
      if (IsAttributeSegment(segment, setCookie)) {
         continue;
      }
      DeliverCookie(text + i + 1, end - i - 1, setCookie, callback);
      end = i;
   }
   DeliverCookie(text, end, setCookie, callback);
}

}  // namespace

std::string CookieImpl::ToString() const {
   auto path = _attributes.find(kPathAttribute);
   std::string pathText = path == _attributes.end() ? "/" : path->second;
   std::string text = FormatToString("%1=\"%2\"", _name, _value);
   FormatAppend(text, _requestForm ? "; $Path=%1" : "; Path=%1", pathText);
   if (!_requestForm) {
      if (_httpOnly) {
         text += "; HttpOnly";
      }
      if (_secure) {
         text += "; Secure";
      }
   }
   return text;
}

std::string CookieImpl::GetPath() {
   auto path = _attributes.find(kPathAttribute);
   return path == _attributes.end() ? "/" : path->second;
}

void CookieImpl::SetPath(const std::string &path) { AddAttribute(kPathAttribute, path); }

void CreateCookie(const std::string &name, const std::string &value, Ref<Cookie> &out) {
   Ref<CookieImpl> cookie(new CookieImpl(false));
   cookie->SetName(name);
   cookie->SetValue(value);
   out = cookie;
}

void ParseSetCookieHeader(const char *text, int length, const CookieCallback &callback) {
   ParseCookieList(text, length, true, callback);
}

void ParseCookieHeader(const char *text, int length, const CookieCallback &callback) {
   ParseCookieList(text, length, false, callback);
}

CookieStoreImpl::CookieStoreImpl() : System::RWLockableObjectImpl(System::kRWLockWriterPreferring) {}

void CookieStoreImpl::AddCookie(Cookie *cookie) {
   if (cookie == nullptr) {
      return;
   }
   std::string name = cookie->GetName();
   // The cookie it replaces is released after the lock.
   Ref<Cookie> replaced;
   System::RWLockHolder<CookieStoreImpl> hold(*this, System::RWHold::Exclusive);
   Ref<Cookie> &slot = _cookies[name];
   replaced.Swap(slot);
   slot = cookie;
}

bool CookieStoreImpl::GetCookie(const std::string &name, Ref<Cookie> &out) {
   System::RWLockHolder<CookieStoreImpl> hold(*this, System::RWHold::Shared);
   auto found = _cookies.find(name);
   if (found == _cookies.end()) {
      return false;
   }
   out = found->second;
   return true;
}

void CookieStoreImpl::GetCookies(std::list<Ref<Cookie>> &out) {
   System::RWLockHolder<CookieStoreImpl> hold(*this, System::RWHold::Shared);
   for (const auto &entry : _cookies) {
      out.push_back(entry.second);
   }
}

std::string CookieStoreImpl::GetCookieHeader() {
   System::RWLockHolder<CookieStoreImpl> hold(*this, System::RWHold::Shared);
   std::string header;
   for (const auto &entry : _cookies) {
      if (!header.empty()) {
         header += "; ";
      }
      header += entry.second->ToString();
   }
   return header;
}

void CreateCookieStore(const std::string &text, Ref<CookieStore> &out) {
   Ref<CookieStoreImpl> store(new CookieStoreImpl());
   if (!text.empty()) {
      ParseSetCookieHeader(text.data(), static_cast<int>(text.size()),
                           [&store](Cookie *cookie) { store->AddCookie(cookie); });
   }
   out = store;
}

}  // namespace Http
}  // namespace Brask
