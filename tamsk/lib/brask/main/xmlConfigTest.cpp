/*
 * Exercises the XML-backed configuration from outside, first over a caller's string and then over
 * files in a temporary directory. Small helpers turn the root view into plain values and child
 * lists, so a test typically sets up text or a tree, calls Load or Save, and compares what comes
 * out. The file tests share a fixture that makes a new directory for each test. Two backend
 * subclasses hook the moment between completing the temporary file and putting it in place: one
 * kills the process there, the other records the temporary file's mode.
 */
#include "tamsk/lib/brask/main/xmlConfig.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlParser.h"

namespace Brask {
namespace Service {
namespace {

using Strings = std::vector<std::string>;

// Gives the message of the E that f throws, or "" when f returns normally, so comparing with a
// non-empty message also proves that something was thrown. An exception of another type passes
// through and fails the test. E comes first so that callers name it while F is deduced.
template <class E, class F>
std::string ErrorOf(F &&f) {
   try {
      f();
   } catch (const E &e) {
      return e.what();
   }
   return "";
}

Ref<Config::View> RootOf(Config &config) {
   Ref<Config::View> root;
   config.GetRootView(root);
   return root;
}

// The preset text survives when the path has no value, which keeps a missing entry ("<absent>")
// apart from one that is present but empty ("").
std::string ValueAt(Config &config, const std::string &path) {
   std::string value = "<absent>";
   RootOf(config)->GetString(path, value);
   return value;
}

Strings ChildrenAt(Config &config, const std::string &path) {
   Strings out;
   RootOf(config)->GetChildren(path, out);
   return out;
}

// ----- documents in a string -----

TEST(XmlConfigTest, SaveAndLoadGiveBackTheSameTree) {
   std::string text;
   Ref<Config> config;
   CreateXmlConfig(&text, config);
   Ref<Config::View> root = RootOf(*config);
   // The first group covers values that plain trimmed text would lose: outer blanks, a leading
   // tab, and quotes of their own that loading would otherwise take for the added pair. The list
   // entries put a keyless element beside keyed ones of the same name.
   const std::pair<const char *, const char *> values[] = {
      {"plain", "word"},
      {"blanks", "  inner blanks  "},
      {"tab", "\tx"},
      {"quoted", "\"q\""},
      {"quote", "\""},
      {"empty", ""},
      {"markup", "a<b>&'\"c"},
      {"list/item[0001]/name", "one"},
      {"list/item[0002]/name", "two"},
      {"list/item", "keyless"},
   };
   for (auto [path, value] : values) {
      root->SetString(path, value);
   }
   EXPECT_TRUE(config->Save());
   EXPECT_EQ(text.rfind("<ConfigRoot>", 0), 0u) << text;
   EXPECT_NE(text.find("<empty/>"), std::string::npos) << text;
   // The value is a single quote character. Saving puts it inside an added pair, so three are
   // written, and loading strips the outer two.
   EXPECT_NE(text.find("<quote>&quot;&quot;&quot;</quote>"), std::string::npos) << text;
   EXPECT_NE(text.find("<blanks>&quot;  inner blanks  &quot;</blanks>"), std::string::npos) << text;
   EXPECT_NE(text.find("<item id=\"0001\">"), std::string::npos) << text;

   std::string copy = text;
   Ref<Config> loaded;
   CreateXmlConfig(&copy, loaded);
   loaded->Load();
   for (auto [path, value] : values) {
      EXPECT_EQ(ValueAt(*loaded, path), value) << path;
   }
   // Keys stay text, so "0001" keeps its zeros, and the keyless item is listed beside the keyed
   // ones, not merged with them.
   EXPECT_EQ(ChildrenAt(*loaded, "list"), (Strings{"item", "item[0001]", "item[0002]"}));
   // This save overwrites copy, the string that loaded works on. Comparing whole documents also
   // catches changes in order, layout or escaping that the value checks above cannot see.
   loaded->Save();
   EXPECT_EQ(copy, text);
}

TEST(XmlConfigTest, LoadingRules) {
   struct Case {
      const char *document;
      const char *path;
      const char *expected;  // value at path, or the error
   };
   // Quoting is undone after trimming: a quoted "  x  " keeps its inner blanks, and three quotes
   // in a row load as one. Blanks around child elements do not count as a value, but real text
   // beside a child is an error in whichever order the two come.
   const Case cases[] = {
      {"<R><a>  x \r\n\t</a></R>", "a", "x"},
      {"<R><a>\"  x  \"</a></R>", "a", "  x  "},
      {"<R><a>\"\"\"</a></R>", "a", "\""},
      {"<R><a/></R>", "a", ""},
      {"<R><a>  <b>1</b>\n  </a></R>", "a/b", "1"},
      {"<R><a><![CDATA[c < d]]></a></R>", "a", "c < d"},
      {"<?pi data?><R><!-- note --><a other=\"ignored\">1<!-- more --></a></R>", "a", "1"},
      {"<R><x id=\"1\">keyed</x><x>plain</x></R>", "x[1]", "keyed"},
      {"<R><x id=\"1\">keyed</x><x>plain</x></R>", "x", "plain"},
      {"<?xml version=\"1.0\"?><R>root value</R>", "", "root value"},
      {"<R><a>text<b/></a></R>", "a", "Node has both value and children"},
      {"<R><a><b/>text</a></R>", "a", "Node has both value and children"},
      {"<R><x id=\"1\"/><x id=\"1\"/></R>", "x[1]", "Duplicate child: x"},
   };
   for (const Case &c : cases) {
      // The configuration works on this string, so it is declared first and therefore destroyed
      // last.
      std::string text = c.document;
      Ref<Config> config;
      CreateXmlConfig(&text, config);
      try {
         config->Load();
         // For a case that expects an error, loading without one fails here, since the value found
         // cannot equal the message.
         EXPECT_EQ(ValueAt(*config, c.path), c.expected) << c.document;
      } catch (const FileFormatException &e) {
         EXPECT_STREQ(e.what(), c.expected) << c.document;
      }
   }

   // An empty string has no root element and is malformed. The tree is cleared before parsing
   // starts, so the entry set beforehand is gone even though Load throws.
   std::string empty;
   Ref<Config> config;
   CreateXmlConfig(&empty, config);
   RootOf(*config)->SetString("before", "1");
   EXPECT_THROW(config->Load(), Xml::XMLParseException);
   EXPECT_EQ(ChildrenAt(*config, ""), Strings{});
   // The backend was closed: the configuration can still be saved.
   EXPECT_TRUE(config->Save());
   // No root element was read, so the default name is still the one written.
   EXPECT_EQ(empty, "<ConfigRoot/>");
}

TEST(XmlConfigTest, RootNameFollowsTheDocumentRead) {
   std::string text = "<Settings><a>1</a></Settings>";
   Ref<Config> config;
   CreateXmlConfig(&text, config);
   config->Load();
   config->Save();
   EXPECT_EQ(text.rfind("<Settings>", 0), 0u) << text;
}

TEST(XmlConfigTest, ReloadKeepsPresetsAndTheFileWins) {
   std::string text = "<ConfigRoot><log><name>fromFile</name></log></ConfigRoot>";
   Ref<Config> config;
   CreateXmlConfig(&text, config);
   config->Load();

   // The presets are built in a separate configuration and attached as defaults, a layer that
   // lookups reach only when the main tree has no value.
   Ref<Config> presets;
   CreateScratchConfig(presets);
   Ref<Config::View> presetView = RootOf(*presets);
   presetView->SetString("log/name", "preset");
   presetView->SetString("log/directory", "/var/log");
   SetConfigDefaults(config.GetPtr(), presetView.GetPtr());

   RootOf(*config)->SetString("runtime", "lost on reload");
   EXPECT_EQ(ValueAt(*config, "log/name"), "fromFile");
   // Changing the caller's string stands in for editing the file. The new document has no
   // log/name, so after the reload the preset shows through, and the entry set at run time
   // disappears with the old tree.
   text = "<ConfigRoot><other>1</other></ConfigRoot>";
   config->Load();
   EXPECT_EQ(ValueAt(*config, "log/name"), "preset");
   EXPECT_EQ(ValueAt(*config, "log/directory"), "/var/log");
   EXPECT_EQ(ValueAt(*config, "runtime"), "<absent>");

   // Only the main tree is saved.
   config->Save();
   EXPECT_EQ(text.find("preset"), std::string::npos) << text;
}

TEST(XmlConfigTest, OneStreamAtATime) {
   std::string text = "<R/>";
   Ref<StringConfigBackend> owner = MakeRef<StringConfigBackend>(&text);
   StringConfigBackend &backend = *owner;
   Ref<Reader> reader;
   backend.OpenReader(reader);
   Ref<Writer> writer;
   // An open reader blocks a writer as well as a second reader, until the backend is closed.
   EXPECT_EQ(ErrorOf<InProgressException>([&] { backend.OpenWriter(writer); }), "Operation is already in progress");
   EXPECT_THROW(backend.OpenReader(reader), InProgressException);
   // Close ends the read even though the test still holds its reader reference.
   backend.Close();
   backend.OpenWriter(writer);
   writer->Write("new", 3);
   backend.Commit();
   backend.Close();
   EXPECT_EQ(text, "new");
}

TEST(XmlConfigTest, SaveRefusesWhatCouldNotBeLoadedBack) {
   std::string text = "<ConfigRoot/>";
   Ref<Config> config;
   CreateXmlConfig(&text, config);
   // Each path would need an element name that XML does not allow: one with a blank, one starting
   // with a digit, an empty one with only a key, and one containing markup.
   for (const char *path : {"has space", "1digit", "[key]", "a<b"}) {
      Ref<Config::View> root = RootOf(*config);
      // Clears the previous round's entry, so that each save is refused for the one name under
      // test.
      root->Remove("/");
      root->SetString(path, "v");
      EXPECT_THROW(config->Save(), InvalidArgumentException) << path;
      // The refusal has to leave the caller's string as it was, not half replaced.
      EXPECT_EQ(text, "<ConfigRoot/>");
   }
   RootOf(*config)->Remove("/");
   // The length is given so that exactly two bytes are stored. XML 1.0 has no way to write the
   // character U+0001, not even as a character reference.
   RootOf(*config)->SetString("ctl", std::string("a\x01", 2));
   EXPECT_THROW(config->Save(), InvalidArgumentException);
   EXPECT_EQ(text, "<ConfigRoot/>");
}

// ----- files -----

class XmlFileConfigTest : public ::testing::Test {
protected:
   void SetUp() override {
      // mkdtemp writes the name it chose over the X characters, so this must be a writable array
      // and not a string literal.
      char pattern[] = "/tmp/xmlConfigTestXXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      dir = pattern;
      path = dir + "/ravik.xml";
   }
   void TearDown() override { std::filesystem::remove_all(dir); }

   static void WriteFile(const std::string &name, const std::string &content) {
      std::ofstream(name, std::ios::binary) << content;
   }
   static bool Exists(const std::string &name) { return std::filesystem::exists(name); }

   Ref<Config> Open(uint32_t flags = 0) {
      Ref<Config> config;
      CreateXmlFileConfig(path, -1, flags, config);
      return config;
   }

   std::string dir;
   std::string path;
};

TEST_F(XmlFileConfigTest, MissingFileLoadsEmptyAndSaveCreatesIt) {
   Ref<Config> config = Open();
   // Shows that loading a missing file still empties the tree instead of keeping what was there.
   RootOf(*config)->SetString("stale", "1");
   config->Load();
   EXPECT_EQ(ChildrenAt(*config, ""), Strings{});

   RootOf(*config)->SetString("a/b", "1");
   EXPECT_TRUE(config->Save());
   EXPECT_FALSE(Exists(path + ".tmp"));
   // The layout is two spaces for each level, with no line break after the root's end tag.
   EXPECT_EQ(ReadFileText(path), "<ConfigRoot>\n  <a>\n    <b>1</b>\n  </a>\n</ConfigRoot>");

   Ref<Config> again = Open();
   again->Load();
   EXPECT_EQ(ValueAt(*again, "a/b"), "1");
}

TEST_F(XmlFileConfigTest, CompactLayoutRelativePathAndPermissionBits) {
   WriteFile(path, "<ConfigRoot/>");
   ASSERT_EQ(chmod(path.c_str(), 0600), 0);
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   // The relative name is given while the working directory is the test's own, which is then
   // changed back. Load and Save find the file only if the path was made absolute at creation.
   ASSERT_EQ(chdir(dir.c_str()), 0);
   Ref<Config> config;
   CreateXmlFileConfig("ravik.xml", -1, FileConfigBackend::kCompact, config);
   ASSERT_EQ(chdir(cwd), 0);

   config->Load();
   RootOf(*config)->SetString("a/b", "1");
   config->Save();
   EXPECT_EQ(ReadFileText(path), "<ConfigRoot><a><b>1</b></a></ConfigRoot>");
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   // Save puts a new file in place of the old one, so the mode has to be carried over and not left
   // to the process defaults.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XmlFileConfigTest, FailedSaveLeavesTheOldFile) {
   WriteFile(path, "<ConfigRoot><a>old</a></ConfigRoot>");
   Ref<Config> config = Open();
   config->Load();
   RootOf(*config)->SetString("a", "new");
   // The temporary file cannot be made.
   std::filesystem::create_directory(path + ".tmp");
   EXPECT_THROW(config->Save(), SystemException);
   EXPECT_EQ(ReadFileText(path), "<ConfigRoot><a>old</a></ConfigRoot>");
   std::filesystem::remove(path + ".tmp");
   // The failed save must leave the backend closed and the tree unchanged, so that the same object
   // can simply try again.
   EXPECT_TRUE(config->Save());
   EXPECT_EQ(ValueAt(*config, "a"), "new");
}

// Dies the way a crash would, with the new document complete but not yet in place.
class CrashBeforeReplace : public FileConfigBackend {
public:
   using FileConfigBackend::FileConfigBackend;

protected:
   // SIGKILL cannot be caught, so no destructor or cleanup code gets a chance to tidy up the
   // files.
   void BeforeReplace() override { ::kill(::getpid(), SIGKILL); }
};

TEST_F(XmlFileConfigTest, CrashBetweenWriteAndRenameLeavesALoadableFile) {
   for (uint32_t flags : {0u, static_cast<uint32_t>(FileConfigBackend::kCompressed)}) {
      // The second round must start with the plain file alone, as the first one did.
      std::filesystem::remove(path + ".gz");
      WriteFile(path, "<ConfigRoot><a>old</a></ConfigRoot>");
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         Ref<XmlConfigImpl> config = MakeRef<XmlConfigImpl>(MakeRef<CrashBeforeReplace>(path, -1, flags).GetPtr());
         config->Load();
         RootOf(*config)->SetString("a", "new");
         config->Save();
         // Reached only if the hook did not kill the child. The normal exit status then fails the
         // signal check in the parent, and _exit keeps the child from running the test program's
         // own exit handlers.
         _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

      Ref<Config> config = Open(flags);
      config->Load();
      EXPECT_EQ(ValueAt(*config, "a"), "old") << flags;
      // The plain file goes only once the compressed one has replaced it.
      EXPECT_TRUE(Exists(path)) << flags;
      EXPECT_FALSE(Exists(path + ".gz")) << flags;

      // What had been written was complete.
      std::string temporary = (flags ? path + ".gz" : path) + ".tmp";
      std::string tmpText = ReadFileText(temporary);
      std::string left = flags ? std::string() : tmpText;
      if (flags) {
         gzFile file = gzopen(temporary.c_str(), "rb");
         ASSERT_NE(file, nullptr);
         char buffer[256];
         int n = gzread(file, buffer, sizeof buffer);
         // gzclose reports an error when the last read stopped inside an unfinished stream, so
         // Z_OK shows that the compressed document was whole. It fits the buffer, so one read is
         // enough.
         EXPECT_EQ(gzclose(file), Z_OK);
         left.assign(buffer, n > 0 ? n : 0);
      }
      EXPECT_NE(left.find("<a>new</a>"), std::string::npos) << left;
   }
}

// Looks at the temporary file while it is complete and not yet in place.
class InspectBeforeReplace : public FileConfigBackend {
public:
   using FileConfigBackend::FileConfigBackend;
   mode_t temporaryMode = 0;

protected:
   void BeforeReplace() override {
      struct stat st;
      // lstat describes the name itself, so a symbolic link would show up as a link and fail the
      // next check. A failed assertion leaves only this function; the mode then stays 0 and the
      // caller's comparison fails too.
      ASSERT_EQ(lstat((GetTarget() + ".tmp").c_str(), &st), 0);
      ASSERT_TRUE(S_ISREG(st.st_mode));
      temporaryMode = st.st_mode & 07777;
   }
};

TEST_F(XmlFileConfigTest, TemporaryFileIsNewAndOnlyAsReadableAsTheTarget) {
   for (uint32_t flags : {0u, static_cast<uint32_t>(FileConfigBackend::kCompressed)}) {
      const std::string target = flags ? path + ".gz" : path;
      std::filesystem::remove(path);
      std::filesystem::remove(path + ".gz");
      WriteFile(target, "");
      Ref<XmlConfigImpl> created = MakeRef<XmlConfigImpl>(MakeRef<FileConfigBackend>(path, -1, flags).GetPtr());
      RootOf(*created)->SetString("secret", "1");
      ASSERT_TRUE(created->Save());
      ASSERT_EQ(chmod(target.c_str(), 0600), 0);

      // Held by the test as well as by the configuration, so that the recorded mode can be read
      // after the save.
      Ref<InspectBeforeReplace> backend = MakeRef<InspectBeforeReplace>(path, -1, flags);
      Ref<XmlConfigImpl> config = MakeRef<XmlConfigImpl>(backend.GetPtr());
      config->Load();
      RootOf(*config)->SetString("secret", "2");
      // A regular file left by an interrupted save is replaced.
      WriteFile(target + ".tmp", "left over");
      // The leftover is readable by everyone while the target is 0600. Seeing 0600 in the hook
      // shows that the old file's mode was not taken over.
      ASSERT_EQ(chmod((target + ".tmp").c_str(), 0644), 0);
      ASSERT_TRUE(config->Save());
      EXPECT_EQ(backend->temporaryMode, 0600u) << flags;
      struct stat st;
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << flags;

      // A link planted at the temporary name is refused, and neither it nor the target changes.
      const std::string victim = dir + "/victim";
      WriteFile(victim, "victim");
      ASSERT_EQ(symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
      RootOf(*config)->SetString("secret", "3");
      EXPECT_THROW(config->Save(), SystemException) << flags;
      EXPECT_EQ(ReadFileText(victim), "victim") << flags;
      Ref<Config> reread = Open(flags);
      reread->Load();
      // The value from the last successful save. The refused one would have written "3".
      EXPECT_EQ(ValueAt(*reread, "secret"), "2") << flags;
      std::filesystem::remove(target + ".tmp");
   }
}

TEST_F(XmlFileConfigTest, CompressedFileReplacesThePlainOne) {
   WriteFile(path, "<ConfigRoot><a>plain</a></ConfigRoot>");
   Ref<Config> config = Open(FileConfigBackend::kCompressed);
   // There is no .gz file yet, so loading falls back to the plain one.
   config->Load();
   EXPECT_EQ(ValueAt(*config, "a"), "plain");
   RootOf(*config)->SetString("a", "compressed");
   config->Save();
   EXPECT_FALSE(Exists(path));
   EXPECT_FALSE(Exists(path + ".gz.tmp"));
   // The two bytes that begin every gzip file.
   EXPECT_EQ(ReadFileText(path + ".gz").substr(0, 2), "\x1f\x8b");

   // A plain file that turns up again does not shadow the compressed one, and survives its save.
   WriteFile(path, "<ConfigRoot><a>stray</a></ConfigRoot>");
   Ref<Config> again = Open(FileConfigBackend::kCompressed);
   again->Load();
   EXPECT_EQ(ValueAt(*again, "a"), "compressed");
   // The two saves in this test differ in which file was loaded before them: after loading the
   // plain file it is removed, after loading the compressed one it stays.
   again->Save();
   EXPECT_TRUE(Exists(path));
}

TEST_F(XmlFileConfigTest, CompressedModeErrors) {
   Ref<Config> config;
   EXPECT_EQ(ErrorOf<InvalidArgumentException>(
                [&] { CreateXmlFileConfig(path + ".gz", -1, FileConfigBackend::kCompressed, config); }),
             "fileName (" + path + ".gz) contains .gz extension");

   config = Open(FileConfigBackend::kCompressed);
   // With neither file present, compressed mode throws and names the plain path, where plain mode
   // loads an empty tree.
   EXPECT_EQ(ErrorOf<SystemException>([&] { config->Load(); }), "Failed to open read file " + path);

   // A damaged or cut compressed file is an error, never a shorter configuration.
   std::string good;
   {
      gzFile file = gzopen((path + ".gz").c_str(), "wb");
      std::string body = "<ConfigRoot><a>" + std::string(4000, 'x') + "</a></ConfigRoot>";
      gzwrite(file, body.data(), static_cast<unsigned>(body.size()));
      gzclose(file);
      good = ReadFileText(path + ".gz");
   }
   // A gzip file ends with an eight-byte checksum and length. Cutting six bytes leaves all the
   // compressed data but only two bytes of that trailer, so the loss shows only if reading insists
   // on the proper end of the stream.
   WriteFile(path + ".gz", good.substr(0, good.size() - 6));
   EXPECT_EQ(ErrorOf<FileIOException>([&] { config->Load(); }),
             "Failed to read file " + path + ".gz Zlib error Buffer error : " + path + ".gz");
   std::string damaged = good;
   // Changes a byte just past the ten-byte gzip header, inside the compressed data, so the file
   // still looks like gzip when it is opened.
   damaged[12] ^= 0x55;
   WriteFile(path + ".gz", damaged);
   std::string message = ErrorOf<FileIOException>([&] { config->Load(); });
   EXPECT_EQ(message, "Failed to read file " + path + ".gz Zlib error Data error : " + path + ".gz");
   // After a failed read nothing of the damaged document may remain in the tree.
   EXPECT_EQ(ChildrenAt(*config, ""), Strings{});
}

}  // namespace
}  // namespace Service
}  // namespace Brask
