#include "tamsk/lib/brask/ssl/errorCodeToException.h"

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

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
      {{-1, boost::system::system_category()}, typeid(InternalErrorException),
       "Internal error caused (probably) by a firewall blocking access to the loopback interface: unsupported "
       "scenario."},
      {{ECONNREFUSED, boost::system::system_category()}, typeid(SystemException),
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

}  // namespace
}  // namespace Brask::System
