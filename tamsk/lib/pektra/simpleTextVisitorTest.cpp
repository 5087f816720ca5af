#include <gtest/gtest.h>

#include "demo/demoTypes.h"
#include "tamsk/lib/pektra/simpleTextVisitor.h"
#include "tamsk/lib/pektra/valuePrinter.h"
#include "wiretest/wiretestTypes.h"

namespace Pektra {
namespace {

constexpr uint32_t kCompact = SimpleTextVisitor::kCompact;
constexpr uint32_t kNoTypes = SimpleTextVisitor::kNoTypeNames;
constexpr uint32_t kHide = SimpleTextVisitor::kHideSecrets;

Brask::Ref<Wire::DumpSample> Sample() {
   Brask::Ref<Wire::DumpSample> sample(new Wire::DumpSample());
   sample->name = "abc";
   sample->count = 5;
   sample->child = new Wire::DumpChild();
   sample->child->flag = true;
   sample->list = new Array<int32_t>({1, 2});
   return sample;
}

TEST(TextDump, ExampleInEveryLayout) {
   Brask::Ref<Wire::DumpSample> sample = Sample();
   EXPECT_EQ(ValueToText(sample.GetPtr(), 0),
             "(wiretest.DumpSample) {\n"
             "   name = \"abc\", \n"
             "   count = 5, \n"
             "   child = (wiretest.DumpChild) {\n"
             "      flag = true\n"
             "   }, \n"
             "   list = (int) [\n"
             "      1, \n"
             "      2\n"
             "   ]\n"
             "}");
   EXPECT_EQ(ValueToText(sample.GetPtr(), kCompact),
             "(wiretest.DumpSample) {name = \"abc\", count = 5, child = (wiretest.DumpChild) "
             "{flag = true}, list = (int) [1, 2]}");
   EXPECT_EQ(ValueToText(sample.GetPtr(), kCompact | kNoTypes),
             "{name = \"abc\", count = 5, child = {flag = true}, list = [1, 2]}");
}

TEST(TextDump, OutermostValues) {
   struct Case {
      Brask::Ref<Any> value;
      uint32_t options;
      const char *text;
   } cases[] = {
      {Box<int32_t>(5), 0, "5"},
      {Box<int32_t>(-1), SimpleTextVisitor::kHexIntegers, "0xffffffffffffffff"},
      {Box<int64_t>(255), SimpleTextVisitor::kHexIntegers, "0xff"},
      {Box<std::string>("text"), 0, "\"text\""},
      {Box<double>(2.5), 0, "2.500000"},
      {nullptr, 0, ""},
      {new Wire::DumpChild(), 0, "(wiretest.DumpChild) {\n   flag = false\n}"},
      {new Array<std::string>(), 0, "(string) []"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ValueToText(c.value.GetPtr(), c.options), c.text);
   }
   Brask::Ref<MoRef> plain, remote;
   MoRef::Get(plain, GetManagedType<Wire::Host>(), "host-17");
   MoRef::GetWithServerGuid(remote, GetManagedType<Wire::Host>(), "host-18", "guid-9");
   EXPECT_EQ(ValueToText(plain.GetPtr(), 0), "'wiretest.Host:host-17'");
   EXPECT_EQ(ValueToText(remote.GetPtr(), 0), "'wiretest.Host:guid-9:host-18'");
}

TEST(TextDump, SecretsAreHiddenOnlyWithOptionEight) {
   Brask::Ref<Wire::DumpSecrets> secrets(new Wire::DumpSecrets());
   secrets->userPassword = "pw";
   secrets->chapSecret = "cs";
   secrets->passwordAge = 9;
   secrets->token = "tk";
   secrets->key = Binary{1, 2, 3, 4};
   secrets->credentials = new Wire::DumpChild();
   secrets->credentials->flag = true;
   secrets->visible = 3;
   EXPECT_EQ(ValueToText(secrets.GetPtr(), kCompact | kNoTypes),
             "{userPassword = \"pw\", chapSecret = \"cs\", passwordAge = 9, token = tk, "
             "key = 01020304, credentials = {flag = true}, visible = 3}");
   EXPECT_EQ(ValueToText(secrets.GetPtr(), kCompact | kNoTypes | kHide),
             "{userPassword = (not shown), chapSecret = (not shown), passwordAge = (not shown), "
             "token = (not shown), key = (not shown), credentials = (not shown), visible = 3}");
   EXPECT_EQ(ValueToText(secrets.GetPtr(), kHide),
             "(wiretest.DumpSecrets) {\n"
             "   userPassword = (not shown), \n"
             "   chapSecret = (not shown), \n"
             "   passwordAge = (not shown), \n"
             "   token = (not shown), \n"
             "   key = (not shown), \n"
             "   credentials = (not shown), \n"
             "   visible = 3\n"
             "}")
      << "a hidden data object keeps the layout of the items after it";
}

TEST(TextDump, UnsetFieldsEmptyArraysAndLongBinaries) {
   Brask::Ref<Wire::DumpExtras> extras(new Wire::DumpExtras());
   Binary bytes;
   for (unsigned char b = 0; b < 17; ++b) {
      bytes.push_back(b);
   }
   extras->blob = bytes;
   EXPECT_EQ(ValueToText(extras.GetPtr(), 0),
             "(wiretest.DumpExtras) {\n"
             "   label = <unset>, \n"
             "   needed = (wiretest.DumpChild) nullRequiredField, \n"
             "   items = (int) [], \n"
             "   blob = \n"
             "      00010203 04050607 08090a0b 0c0d0e0f\n"
             "      10, \n"
             "   last = <unset>\n"
             "}");
   EXPECT_EQ(ValueToText(extras.GetPtr(), SimpleTextVisitor::kSkipUnset),
             "(wiretest.DumpExtras) {\n"
             "   needed = (wiretest.DumpChild) nullRequiredField, \n"
             "   items = (int) [], \n"
             "   blob = \n"
             "      00010203 04050607 08090a0b 0c0d0e0f\n"
             "      10, \n"
             "}")
      << "separators follow the container's count, not the items written";
}

TEST(TextDump, LinksNameTheLinkedType) {
   Brask::Ref<Demo::Widget> widget(new Demo::Widget());
   widget->partRef = std::string("k1");
   widget->partRefs = new Array<std::string>({"a", "b"});
   std::string text = ValueToText(widget.GetPtr(), kCompact);
   EXPECT_NE(text.find("partRef = <demo.Key:k1>, "), std::string::npos) << text;
   EXPECT_NE(text.find("partRefs = (demo.Key) [<demo.Key:a>, <demo.Key:b>], "), std::string::npos) << text;
   widget->partRef = std::string();
   text = ValueToText(widget.GetPtr(), kCompact);
   EXPECT_EQ(text.find("partRef = "), std::string::npos) << "an empty key writes nothing: " << text;
}

TEST(ValuePrinter, TruncationStopsSilentlyAtTheLimit) {
   Brask::Ref<Any> value(Box<std::string>("abcdefghijklmnopqrstuvw"));  // 25 characters dumped
   auto print = [&](uint64_t limit) {
      std::string out;
      Brask::ScratchStringWriter writer(out);
      PrintValueTruncated(writer, value.GetPtr(), limit, 0);
      return out;
   };
   EXPECT_EQ(print(10), "\"abcdefghi");
   EXPECT_EQ(print(25), "\"abcdefghijklmnopqrstuvw\"");
   EXPECT_EQ(print(24), "\"abcdefghijklmnopqrstuvw");
   EXPECT_EQ(print(kNoPrintLimit), "\"abcdefghijklmnopqrstuvw\"");

   std::string out;
   Brask::ScratchStringWriter target(out);
   Brask::Ref<ThrowingTruncatingWriter> writer(new ThrowingTruncatingWriter(target, 3));
   writer->Write("xyz", -1);
   writer->Write("ab", 2);
   EXPECT_THROW(writer->Write("cd", 2), StopVisiting);
   EXPECT_EQ(out, "abc");
}

TEST(ValuePrinter, NullFaultTextAndFormatterArgument) {
   std::string out;
   Brask::ScratchStringWriter writer(out);
   PrintValueTruncated(writer, nullptr, 3, 0);
   EXPECT_EQ(out, "(nu");

   Brask::Ref<Wire::Holder> broken(new Wire::Holder());
   broken->modes = new Array<Wire::Mode>({static_cast<Wire::Mode>(7)});
   out.clear();
   PrintValueTruncated(writer, broken.GetPtr(), kNoPrintLimit, 0);
   EXPECT_NE(out.find("\nFormat Fault "), std::string::npos) << out;

   Brask::Ref<Wire::DumpSecrets> secrets(new Wire::DumpSecrets());
   secrets->token = "tk";
   EXPECT_EQ(Brask::FormatToString("%1", ValueArg(secrets.GetPtr())).find("tk"), std::string::npos)
      << "values in messages hide their secrets";
}

TEST(ValuePrinter, BinaryGroups) {
   const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
   for (auto [count, text] : {std::pair<size_t, const char *>{9, "01020304 05060708 09"},
                              {8, "01020304 05060708"},
                              {4, "01020304"},
                              {0, ""}}) {
      std::string out;
      Brask::ScratchStringWriter writer(out);
      FormatBinaryArg(writer, bytes, count);
      EXPECT_EQ(out, text);
   }
}

}  // namespace
}  // namespace Pektra
