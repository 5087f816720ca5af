/*
 * Checks what callers of the exception classes rely on: exact texts, copies that keep their
 * dynamic type and extra data, and logging that obeys the logger's level. Most checks hold the
 * exceptions through Exception pointers, so they exercise the virtual Clone and Throw, not the
 * copy constructors alone. Texts owned by the operating system are compared through
 * SystemErrorText, while the framework's own texts are spelled out.
 */
#include "tamsk/lib/brask/main/exception.h"

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <typeinfo>

namespace Brask {
namespace {

TEST(ExceptionTest, DefaultTextsMatch) {
   struct Case {
      std::unique_ptr<Exception> e;
      const char *text;
   };
   Case cases[] = {
      {std::make_unique<InvalidArgumentException>(), "Invalid argument"},
      {std::make_unique<InvalidStateException>(), "Invalid state"},
      {std::make_unique<NotSupportedException>(), "Not Supported"},
      {std::make_unique<NotFoundException>(), "Object not found"},
      {std::make_unique<AlreadyExistsException>(), "Already Exists"},
      {std::make_unique<AlreadyInitializedException>(), "Already initialized"},
      {std::make_unique<NotInitializedException>(), "Not initialized"},
      {std::make_unique<InProgressException>(), "Operation is already in progress"},
      {std::make_unique<TimeoutException>(), "Operation timed out"},
      {std::make_unique<CanceledException>(), "Operation was canceled"},
      {std::make_unique<WrongThreadException>(), "Wrong Thread"},
      {std::make_unique<IOException>(), "IO error"},
      {std::make_unique<FileFormatException>(), "File Format Exception"},
      {std::make_unique<NumberFormatException>(), "Error formatting number"},
      {std::make_unique<NumberRangeException>(), "Number range exception"},
      {std::make_unique<Base64FormatException>(), "Invalid base64-encoded string"},
      {std::make_unique<TypeMismatchException>(), "Type Mismatch"},
   };
   for (const Case &c : cases) {
      // The type name is printed on failure because the cases share this one line.
      EXPECT_STREQ(c.e->what(), c.text) << typeid(*c.e).name();
   }
}

// Completions hold failures as base pointers; copies must come back as the most derived type.
TEST(ExceptionTest, CloneAndThrowKeepDynamicType) {
   // The cases mix a class two levels below Exception, classes with fields of their own, and
   // Exception itself, whose Clone and Throw are written by hand and not by the macro.
   std::unique_ptr<Exception> cases[] = {
      std::make_unique<NumberRangeException>(),
      std::make_unique<FileIOPermissionDeniedException>("/x", "denied"),
      std::make_unique<SystemException>(13, "open failed"),
      std::make_unique<NotInitializedException>("m", "a", "b"),
      std::make_unique<Exception>("plain"),
   };
   for (const auto &original : cases) {
      std::unique_ptr<Exception> copy(original->Clone());
      EXPECT_EQ(typeid(*copy), typeid(*original));
      EXPECT_STREQ(copy->what(), original->what());
      try {
         copy->Throw();
      } catch (const Exception &thrown) {
         // The handler catches by reference, so typeid sees the object actually thrown; a class
         // that inherited its parent's Throw would show up here as the parent.
         EXPECT_EQ(typeid(thrown), typeid(*original));
         EXPECT_STREQ(thrown.what(), original->what());
      }
   }

   // The temporary dies at the end of this statement, so the clone has to stand on its own. It
   // must also still be catchable as its intermediate base.
   std::unique_ptr<Exception> range(NumberRangeException().Clone());
   EXPECT_THROW(range->Throw(), NumberFormatException);
   std::unique_ptr<Exception> denied(FileIOPermissionDeniedException("/f", "r").Clone());
   try {
      denied->Throw();
   } catch (const FileIOException &e) {
      EXPECT_EQ(e.GetFileName(), "/f");
      EXPECT_EQ(e.GetReason(), "r");
   }
}

TEST(ExceptionTest, ExtraDataSurvivesClone) {
   std::unique_ptr<Exception> ni(NotInitializedException("m", "first", "second").Clone());
   // A cast to a reference throws std::bad_cast if the clone lost its type, so no null check is
   // needed.
   auto &n = dynamic_cast<NotInitializedException &>(*ni);
   EXPECT_EQ(n.GetFirst(), "first");
   EXPECT_EQ(n.GetSecond(), "second");

   std::unique_ptr<Exception> se(SystemException(111, "connect").Clone());
   EXPECT_EQ(dynamic_cast<SystemException &>(*se).GetError(), 111);
}

TEST(ExceptionTest, MovedMessageLeavesSourceEmpty) {
   // A hundred characters exceed the usual small-string buffer, so the move hands over heap
   // storage. An empty source shows that the rvalue constructor was chosen through the inherited
   // constructors; the const reference one would have left the text in place.
   std::string text(100, 'x');
   InvalidArgumentException e(std::move(text));
   EXPECT_EQ(std::string(e.what()), std::string(100, 'x'));
   EXPECT_TRUE(text.empty());
}

TEST(ExceptionTest, FileIOMessageIsReasonThenName) {
   // An empty file name still leaves the separator at the end of the message.
   FileIOException e("", "No temp directory is accessible");
   EXPECT_STREQ(e.what(), "No temp directory is accessible : ");
   EXPECT_STREQ(FileIONotFoundException("/a/b", "gone").what(), "gone : /a/b");
}

TEST(ExceptionTest, SocketHints) {
   EXPECT_EQ(GetSocketErrorHint(0), "");
   EXPECT_EQ(GetSocketErrorHint(32), ": The communication pipe/socket is explicitly closed by the remote service.");
   EXPECT_EQ(GetSocketErrorHint(0x140000DB), ": The connection was closed by the remote end during handshake.");
   // A message given by the caller takes the place of the system's text, and the hint follows it
   // directly because it brings its own colon.
   EXPECT_EQ(std::string(SystemException(111, "connect").what()),
             "connect: The remote service is not running, OR is overloaded, OR a firewall is "
             "rejecting connections.");
   EXPECT_EQ(std::string(SystemException(104).what()), SystemErrorText(104) + GetSocketErrorHint(104));
   // Error 2 has no hint, so the message is the system's text alone.
   EXPECT_EQ(std::string(SystemException(2).what()), SystemErrorText(2));
}

TEST(ExceptionTest, LastSystemErrorUsesErrno) {
   errno = 2;
   try {
      ThrowLastSystemError();
   } catch (const SystemException &e) {
      EXPECT_EQ(e.GetError(), 2);
   }
}

TEST(ExceptionTest, TypeMismatchText) {
   try {
      // The names are the recorded ones, not demangled: "i" and "d" are the ABI's codes for int
      // and double.
      ThrowTypeMismatchException(typeid(int), typeid(double));
   } catch (const TypeMismatchException &e) {
      EXPECT_EQ(std::string(e.what()), "Type Mismatch: expected: i, found: d");
   }
}

TEST(ExceptionTest, LogExceptionFollowsTheLevel) {
   InvalidStateException e;
   std::vector<Service::LogCapture::Record> records;
   {
      Service::LogCapture capture;
      // The panic level ranks below the error level, so the first call logs nothing; the warning
      // level ranks above it and lets the second through. Exactly one record is therefore
      // expected.
      Service::GetDefaultLogger()->level = Service::kLogPanic;
      e.LogException();
      EXPECT_TRUE(capture.Records().empty());
      Service::GetDefaultLogger()->level = Service::kLogWarning;
      e.LogException();
      // The records are copied out because the capture ends with this block.
      records = capture.Records();
   }
   ASSERT_EQ(records.size(), 1u);
   EXPECT_EQ(records[0].level, Service::kLogError);
   // Only the beginning is compared, since the frames that follow depend on the build and the call
   // path.
   std::string head =
      "\n\nException: Invalid state\nType: N5Brask21InvalidStateExceptionE\nBacktrace:\n[backtrace begin]";
   EXPECT_EQ(records[0].text.substr(0, head.size()), head);
}

}  // namespace
}  // namespace Brask
