#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"

#include <pwd.h>

#include <cerrno>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask::System {
namespace {

using Endpoint = boost::asio::local::stream_protocol::endpoint;

TEST(LocalEndpointTest, PathLengthLimit) {
   const std::string longest(107, 'p');
   EXPECT_EQ(Endpoint(longest).path().size(), 107u);
   try {
      Endpoint tooLong(std::string(108, 'p'));
      FAIL() << "a 108-byte path was accepted";
   } catch (const boost::system::system_error &error) {
      EXPECT_EQ(error.code().value(), ENAMETOOLONG);
   }
   EXPECT_EQ(Endpoint(""), Endpoint());
}

// What getsockname/getpeername report, turned back into a path.
TEST(LocalEndpointTest, ReadBackLengths) {
   Endpoint endpoint("/run/x.sock");
   endpoint.resize(2);
   EXPECT_EQ(endpoint.path(), "");

   Endpoint withNul("/run/x.sock");
   withNul.resize(2 + 11 + 1);  // the reported length counts the terminating NUL
   EXPECT_EQ(withNul.path(), "/run/x.sock");

   try {
      endpoint.resize(111);
      FAIL() << "an oversized address was accepted";
   } catch (const boost::system::system_error &error) {
      EXPECT_EQ(error.code().value(), EINVAL);
   }
}

TEST(LocalBindingInfoTest, TextKeepsThePathUnchanged) {
   EXPECT_EQ(LocalBindingInfoAsio(Endpoint("/tmp/a'b %1.sock")).ToString(), "<UNIX '/tmp/a'b %1.sock'>");
   EXPECT_EQ(LocalBindingInfoAsio(Endpoint()).ToString(), "<UNIX ''>");
}

TEST(LocalBindingInfoTest, EndWithoutUserHasNoName) {
   Ref<LocalBindingInfoAsio> info(new LocalBindingInfoAsio(Endpoint("/tmp/s")));
   EXPECT_EQ(info->GetPath(), "/tmp/s");
   EXPECT_EQ(info->GetPeerUserName(), "");
   Ref<AuthTokenHelper> token(static_cast<AuthTokenHelper *>(nullptr));
   info->GetPeerAuthToken(&token);
   EXPECT_FALSE(token);
}

TEST(LocalBindingInfoTest, PeerUserComesFromThePasswordDatabase) {
   Ref<LocalBindingInfoAsio> info(new LocalBindingInfoAsio(Endpoint("/tmp/s"), 0));
   const struct passwd *root = getpwuid(0);
   ASSERT_NE(root, nullptr);
   EXPECT_EQ(info->GetPeerUserName(), root->pw_name);
   Ref<AuthTokenHelper> token;
   info->GetPeerAuthToken(&token);
   ASSERT_TRUE(token);
   EXPECT_EQ(token->GetPasswdEntry()->pw_uid, 0u);
}

TEST(LocalBindingInfoTest, UnknownPeerUserThrowsNotFound) {
   Ref<LocalBindingInfoAsio> info(new LocalBindingInfoAsio(Endpoint("/tmp/s"), 0xFFFFFFF0u));
   try {
      info->GetPeerUserName();
      FAIL() << "an unknown user id gave a name";
   } catch (const SystemException &error) {
      EXPECT_EQ(error.GetError(), ENOENT);
   }
}

}  // namespace
}  // namespace Brask::System
