#include "tamsk/lib/brask/ssl/errorCodeToException.h"

#include <cerrno>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "lib/ssl/sslLoader.h"
#include "tamsk/lib/brask/ssl/sslException.h"

namespace Brask::System {
namespace {

TEST(ErrorCodeToExceptionTest, MapsCodesToTheirExceptions) {
   struct Case {
      boost::system::error_code code;
      const std::type_info &type;
      std::string message;
   } cases[] = {
      {{ECANCELED, boost::system::system_category()}, typeid(CanceledException), "Operation was canceled"},
      {{ECANCELED, boost::system::generic_category()}, typeid(CanceledException), "Operation was canceled"},
      {{EINVAL, boost::system::system_category()}, typeid(InvalidArgumentException), "Invalid argument"},
      {{-1, boost::system::system_category()},
       typeid(InternalErrorException),
       "Internal error caused (probably) by a firewall blocking access to the loopback interface: unsupported "
       "scenario."},
      {{ECONNREFUSED, boost::system::system_category()},
       typeid(SystemException),
       boost::system::error_code(ECONNREFUSED, boost::system::system_category()).message() +
          GetSocketErrorHint(ECONNREFUSED)},
      {boost::asio::error::eof, typeid(SystemException), "End of file"},
   };
   for (const Case &c : cases) {
      std::shared_ptr<Exception> out;
      ErrorCodeToException(c.code, out);
      ASSERT_TRUE(out) << c.code.message();
      EXPECT_EQ(typeid(*out), c.type) << c.code.message();
      EXPECT_EQ(out->GetMessage(), c.message);
   }
   std::shared_ptr<Exception> none(new Exception("x"));
   ErrorCodeToException(boost::system::error_code(), none);
   EXPECT_FALSE(none);
   EXPECT_THROW(ThrowErrorCode({ECANCELED, boost::system::system_category()}), CanceledException);
}

TEST(ErrorCodeToExceptionTest, TlsCodesAndTruncatedStreams) {
   SSL_Init(nullptr);
   const auto &tls = boost::asio::error::get_ssl_category();
   const std::string closedHint = ": The connection was closed by the remote end during handshake.";
   struct Case {
      boost::system::error_code code;
      bool truncated;
      std::string message;
   } cases[] = {
      // The old short-read code, the current library's unexpected EOF and asio's own form.
      {{0x140000DB, tls}, true, "SSL Exception: " + Ssl::GetErrorText(0x140000DB) + closedHint},
      {{0x0A000126, tls},
       true,
       "SSL Exception: error:0A000126:SSL routines::unexpected eof while reading" + closedHint},
      {boost::asio::ssl::error::stream_truncated, true, "SSL Exception: stream truncated" + closedHint},
      {{0x0A00010B, tls}, false, "SSL Exception: error:0A00010B:SSL routines::wrong version number"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(IsTlsStreamTruncated(c.code), c.truncated) << c.message;
      std::shared_ptr<Exception> out;
      ErrorCodeToException(c.code, out);
      ASSERT_TRUE(out);
      EXPECT_EQ(typeid(*out), typeid(Ssl::SSLException));
      EXPECT_EQ(out->GetMessage(), c.message);
   }
   EXPECT_FALSE(IsTlsStreamTruncated(boost::asio::error::eof));
   EXPECT_FALSE(IsTlsStreamTruncated({0x140000DB, boost::system::system_category()}));
   for (const auto &code : GetTlsStreamTruncatedErrors()) {
      EXPECT_TRUE(IsTlsStreamTruncated(code)) << code.message();
   }
   EXPECT_THROW(ThrowErrorCode({0x0A00010B, tls}), Ssl::SSLException);
}

TEST(ErrorCodeToExceptionTest, TlsExceptionTexts) {
   Ssl::SSLException plain("bad record");
   EXPECT_EQ(plain.GetMessage(), "SSL Exception: bad record");
   EXPECT_EQ(plain.GetErrorText(), "bad record");
   Ssl::SSLHandshakeTimeoutException timeout("Operation timed out");
   EXPECT_EQ(timeout.GetMessage(), "SSL Exception: Operation timed out");
   std::unique_ptr<Exception> copy(timeout.Clone());
   EXPECT_THROW(copy->Throw(), Ssl::SSLHandshakeTimeoutException);
}

}  // namespace
}  // namespace Brask::System
