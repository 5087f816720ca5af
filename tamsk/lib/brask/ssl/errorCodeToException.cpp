#include "tamsk/lib/brask/ssl/errorCodeToException.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/ssl/sslException.h"

namespace Brask {
namespace System {
namespace {

const boost::system::error_code kLoopbackBlocked(-1, boost::system::system_category());

// The short-read code as older TLS library releases pack it; its hint is the one every truncated
// stream gets.
constexpr int kLegacyShortRead = 0x140000DB;
constexpr unsigned long kTlsLibrary = 20;
constexpr unsigned long kUnexpectedEofReason = 294;

bool IsTlsCategory(const boost::system::error_code &error) {
   return error.category() == boost::asio::error::get_ssl_category();
}

// The library's current packing: library in bits 23 and up, reason in the low 23 bits.
bool IsUnexpectedEof(unsigned long code) {
   return ((code >> 23) & 0xFF) == kTlsLibrary && (code & 0x7FFFFF) == kUnexpectedEofReason;
}

}  // namespace

Service::Logger *GetIoLogger() {
   // Made on first use rather than at load time: the logger registry may not be constructed yet
   // while other translation units initialise.
   static const Ref<Service::Logger> logger = Service::CreateLogger("IO", Service::kLogQuiet);
   return logger.GetPtr();
}

bool IsTlsStreamTruncated(const boost::system::error_code &error) {
   if (error == boost::asio::ssl::error::stream_truncated) {
      return true;
   }
   if (!IsTlsCategory(error)) {
      return false;
   }
   unsigned long code = static_cast<unsigned int>(error.value());
   return code == static_cast<unsigned long>(kLegacyShortRead) || IsUnexpectedEof(code);
}

std::vector<boost::system::error_code> GetTlsStreamTruncatedErrors() {
   const auto &tls = boost::asio::error::get_ssl_category();
   return {boost::system::error_code(kLegacyShortRead, tls),
           boost::system::error_code(static_cast<int>((kTlsLibrary << 23) | kUnexpectedEofReason), tls),
           boost::asio::ssl::error::stream_truncated};
}

void ErrorCodeToException(const boost::system::error_code &error, std::shared_ptr<Exception> &out) {
   if (!error) {
      out.reset();
   } else if (error.value() == ECANCELED) {
      out = std::make_shared<CanceledException>();
   } else if (IsTlsStreamTruncated(error)) {
      std::string text = IsTlsCategory(error) ? Ssl::GetErrorText(static_cast<unsigned int>(error.value()))
                                              : error.message();
      out =
         std::make_shared<Ssl::SSLException>(Ssl::SSLException::WithSuffix(text, GetSocketErrorHint(kLegacyShortRead)));
   } else if (IsTlsCategory(error)) {
      out = std::make_shared<Ssl::SSLException>(
         Ssl::SSLException::FromErrorCode(static_cast<unsigned int>(error.value())));
   } else if (error == boost::system::errc::invalid_argument) {
      out = std::make_shared<InvalidArgumentException>();
   } else if (error == kLoopbackBlocked) {
      out = std::make_shared<InternalErrorException>(
         "Internal error caused (probably) by a firewall blocking access to the loopback interface: "
         "unsupported scenario.");
   } else {
      out = std::make_shared<SystemException>(error.value(), error.message());
   }
}

void SystemErrorToException(const boost::system::system_error &error, std::shared_ptr<Exception> &out) {
   ErrorCodeToException(error.code(), out);
}

void ThrowErrorCode(const boost::system::error_code &error) {
   std::shared_ptr<Exception> exception;
   ErrorCodeToException(error, exception);
   if (!exception) {
      throw InvalidArgumentException("Invalid argument");
   }
   exception->Throw();
   __builtin_unreachable();
}

void ThrowSystemError(const boost::system::system_error &error) { ThrowErrorCode(error.code()); }

}  // namespace System
}  // namespace Brask
