#include "tamsk/lib/brask/main/demangle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace {

namespace {
struct LocalType {};
}  // namespace

TEST(DemangleTest, NamesAsTheSourceWritesThem) {
   const std::string local = typeid(LocalType).name();
   struct Case {
      std::string mangled;
      std::string name;
      int status;
   } cases[] = {
      {typeid(std::runtime_error).name(), "std::runtime_error", 0},
      {typeid(InvalidStateException).name(), "Brask::InvalidStateException", 0},
      // The mark of a unit-local type is no part of its name.
      {"*" + std::string(typeid(InvalidStateException).name()), "Brask::InvalidStateException", 0},
      {"_ZN5Brask9ThrowableD2Ev", "Brask::Throwable::~Throwable()", 0},
      {"not a symbol", "not a symbol", -2},
      {"*not a symbol", "not a symbol", -2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.mangled);
      int status = 1;
      EXPECT_EQ(DemangledName(c.mangled.c_str(), status), c.name);
      EXPECT_EQ(status, c.status);
   }
   int status = 0;
   EXPECT_EQ(DemangledName(nullptr, status), "");
   EXPECT_EQ(status, -3);
   // A type of an unnamed namespace, as the compiler names it.
   EXPECT_EQ(DemangledName(local.c_str(), status), "Brask::(anonymous namespace)::(anonymous namespace)::LocalType");
   EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace Brask
