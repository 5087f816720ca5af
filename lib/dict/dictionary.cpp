/*
 * Reads "name = value" lines into entries held as text and turns each entry into a typed value the
 * first time a caller asks for one. A load runs from DictionaryLoad through DictionaryReadLines,
 * which passes each line to DictionaryParseReadLine; entries land in a list that owns them and in
 * a case-insensitive index used for lookups. Texts stay in the file's own bytes until an encoding
 * is declared or the default is applied at the end, and are UTF-8 from then on. Dictionary_Get
 * hands out addresses inside the entries, so these last only until the dictionary is cleared or
 * freed.
 */
#include "lib/dict/dictionary.h"

#include "lib/log/log.h"
#include "lib/misc/err.h"
#include "lib/misc/escape.h"
#include "lib/misc/hashTable.h"
#include "lib/misc/utilMem.h"
#include "lib/misc/verify.h"
#include "lib/string/str.h"
#include "lib/misc/msgList.h"
#include "lib/misc/posix.h"
#include "lib/unicode/unicode.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// The type of the owning entry tells which member is live. For DICT_ANY and DICT_STRING that is
// text, a heap string the entry owns, possibly null; DICT_LONG and DICT_TRISTATE share int32Value.
union DictValue {
   char *text;
   bool boolValue;
   int32_t int32Value;
   double doubleValue;
   int64_t int64Value;
};

struct DictLine;

// Made either from a line of a file, or from a caller's default for a name that was missing;
// isDefault is true for the second kind, which has no line.
struct DictEntry {
   char *name;
   int type;
   DictValue value;
   bool isDefault;
   DictLine *line;
};

// One is kept for each blank or comment line, each definition and each repeated definition. Its
// entry is null unless the line defined one, and the line does not own that entry.
struct DictLine {
   char *text;  // as read, ending in a newline
   DictEntry *entry;
};

// Shared answers for missing names, so that a lookup with a plain default makes no entry.
DictValue sharedZero;
// Dictionary_Get returns the addresses of these objects to callers of every dictionary, so they
// must never be written through: a changed value would become the answer for other missing names.
DictValue sharedTrue = {.boolValue = true};
DictValue sharedFalse = {.boolValue = false};
DictValue sharedMinusOne = {.int32Value = -1};

// Settings may hold secrets: wipe texts before their memory goes back.
void ZeroFree(char *text) {
   if (text != nullptr) {
      // The pointer is volatile so that the compiler cannot drop the writes as dead stores just
      // before free. Wiping stops at the first NUL, so the text must be NUL-terminated.
      volatile char *p = text;
      while (*p != '\0') {
         *p++ = '\0';
      }
      free(text);
   }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsEncodingName(const char *name) {
   static const char *const names[] = {"config.encoding", "preferences.encoding", "vmlist.encoding",
                                       "snapshot.encoding", ".encoding"};
   for (const char *n : names) {
      if (strcasecmp(name, n) == 0) {
         return true;
      }
   }
   return false;
}

}  // namespace

// Entries and lines are owned through the two vectors; the index only points at entries. While
// encoding is STRING_ENCODING_UNKNOWN the texts read are raw bytes, and once it is set they are
// UTF-8. Outside a load fileName is null and lineNumber is 0, and DICT_MSG picks its wording from
// these two.
struct Dictionary {
   std::vector<DictEntry *> entries;  // in order of definition
   std::vector<DictLine *> lines;
   HashTable *index;  // case-insensitive name to entry
   const char *fileName;  // of the load in progress
   int lineNumber;
   int encoding;
};

// Appends the form of a message that fits what is known: with file and line, file only, or none.
#define DICT_MSG(dict, msgs, withLine, noLine, noFile, ...)                                                 \
   do {                                                                                                     \
      if ((dict)->fileName == nullptr) {                                                                    \
         MsgList_Append((msgs), noFile __VA_OPT__(, ) __VA_ARGS__);                                         \
      } else if ((dict)->lineNumber < 1) {                                                                  \
         MsgList_Append((msgs), noLine, (dict)->fileName __VA_OPT__(, ) __VA_ARGS__);                       \
      } else {                                                                                              \
         MsgList_Append((msgs), withLine, (dict)->fileName, (dict)->lineNumber __VA_OPT__(, ) __VA_ARGS__); \
      }                                                                                                     \
   } while (0)

// Guards each use of value.text: after conversion to a number or boolean the same union bytes are
// no pointer, and freeing or decoding them would corrupt memory.
static bool HoldsText(const DictEntry *e) {
   return (e->type == DICT_ANY || e->type == DICT_STRING) && e->value.text != nullptr;
}

Dictionary *Dictionary_Create(void) {
   Dictionary *dict = new Dictionary;
   dict->index = HashTable_Alloc(512, HASH_ISTRING_KEY, nullptr);
   dict->fileName = nullptr;
   dict->lineNumber = 0;
   dict->encoding = STRING_ENCODING_UNKNOWN;
   return dict;
}

void Dictionary_Clear(Dictionary *dict) {
   // The index is emptied first, while the names and entries it was given still exist.
   HashTable_Clear(dict->index);
   for (DictEntry *e : dict->entries) {
      if (HoldsText(e)) {
         ZeroFree(e->value.text);
      }
      ZeroFree(e->name);
      delete e;
   }
   dict->entries.clear();
   for (DictLine *l : dict->lines) {
      ZeroFree(l->text);
      delete l;
   }
   dict->lines.clear();
   // Forgetting the encoding lets the next load declare or default to another one; otherwise
   // DictionarySetEncoding would refuse any that differs.
   dict->encoding = STRING_ENCODING_UNKNOWN;
}

void Dictionary_Free(Dictionary *dict) {
   if (dict != nullptr) {
      Dictionary_Clear(dict);
      HashTable_Free(dict->index);
      delete dict;
   }
}

static DictEntry *DictionaryFind(const Dictionary *dict, const char *name) {
   void *value = nullptr;
   return HashTable_Lookup(dict->index, name, &value) ? (DictEntry *)value : nullptr;
}

bool Dictionary_IsDefined(const Dictionary *dict, const char *name) { return DictionaryFind(dict, name) != nullptr; }

// Copies the name but takes over value.text, which Dictionary_Clear later frees. The caller must
// have checked that the name is not defined yet.
static DictEntry *DictionaryAddEntry(Dictionary *dict, const char *name, int type, DictValue value, bool isDefault,
                                     DictLine *line) {
   DictEntry *e = new DictEntry{Util_SafeStrdup(name), type, value, isDefault, line};
   dict->entries.push_back(e);
   HashTable_Insert(dict->index, e->name, e);
   return e;
}

static void DictionaryKeepLine(Dictionary *dict, const char *text, size_t len, DictEntry *entry) {
   // Two bytes more than the line: one for the newline that the reader stripped and one for the
   // terminating NUL.
   char *copy = (char *)Util_SafeMalloc(len + 2);
   memcpy(copy, text, len);
   copy[len] = '\n';
   copy[len + 1] = '\0';
   DictLine *line = new DictLine{copy, entry};
   dict->lines.push_back(line);
   if (entry != nullptr) {
      entry->line = line;
   }
}

static void DictionaryReportBadEncoding(const Dictionary *dict, MsgList **msgs, const char *value, const char *name,
                                        int encoding) {
   DICT_MSG(dict, msgs,
            "@&!*@*@(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value \"%s\" for "
            "variable \"%s\" is not valid in encoding \"%s\".\n",
            "@&!*@*@(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value \"%s\" for "
            "variable \"%s\" is not valid in encoding \"%s\".\n",
            "@&!*@*@(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable \"%s\" "
            "is not valid in encoding \"%s\".\n",
            value, name, Unicode_EncodingEnumToName(encoding));
}

// Fixes the encoding of the dictionary once. Naming the same encoding again succeeds and changes
// nothing; a different one fails, because the texts have already been converted. On failure the
// encoding and all values stay as they were, so the caller may try another.
static bool DictionarySetEncoding(Dictionary *dict, int encoding, MsgList **msgs) {
   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      if (dict->encoding == encoding) {
         return true;
      }
      DICT_MSG(dict, msgs,
               "@&!*@*@(msg.dictionary.hasEncoding)File \"%s\" (line %d) already has encoding "
               "\"%s\".\n",
               "@&!*@*@(msg.dictionary.hasEncodingNoLine)File \"%s\" already has encoding "
               "\"%s\".\n",
               "@&!*@*@(msg.dictionary.hasEncodingNoFile)The dictionary already has encoding "
               "\"%s\".\n",
               Unicode_EncodingEnumToName(dict->encoding));
      return false;
   }
   // Every value must convert before any is changed.
   for (DictEntry *e : dict->entries) {
      if (HoldsText(e) && !Unicode_IsBufferValid(e->value.text, -1, encoding)) {
         DictionaryReportBadEncoding(dict, msgs, e->value.text, e->name, encoding);
         return false;
      }
   }
   // Brings the values read before the declaration up to date; later ones are converted line by
   // line in DictionaryParseReadLine.
   for (DictEntry *e : dict->entries) {
      if (HoldsText(e)) {
         char *utf8 = Unicode_AllocWithLength(e->value.text, -1, encoding);
         if (utf8 != nullptr) {
            ZeroFree(e->value.text);
            e->value.text = utf8;
         }
      }
   }
   dict->encoding = encoding;
   return true;
}

static bool DictionarySetEncodingByName(Dictionary *dict, const char *name, MsgList **msgs) {
   int encoding = Unicode_EncodingNameToEnum(name);
   if (encoding == STRING_ENCODING_UNKNOWN) {
      DICT_MSG(dict, msgs,
               "@&!*@*@(msg.dictionary.unknownEncoding)File \"%s\" (line %d) specifies a "
               "character encoding (%s) that is not supported.\n",
               "@&!*@*@(msg.dictionary.unknownEncodingNoLine)File \"%s\": Character encoding "
               "\"%s\" is not supported.\n",
               "@&!*@*@(msg.dictionary.unknownEncodingNoFile)Character encoding \"%s\" is not "
               "supported.\n",
               name);
      return false;
   }
   return DictionarySetEncoding(dict, encoding, msgs);
}

static void WipeString(std::string &s) {
   // Volatile for the same reason as in ZeroFree, but this goes by size, so embedded NULs do not
   // stop it.
   volatile char *p = s.data();
   for (size_t i = 0; i < s.size(); i++) p[i] = '\0';
   s.clear();
}

namespace {
// Wipes the string whichever return is taken. It must be declared after the string it refers to,
// so that it is destroyed first.
struct WipeOnExit {
   std::string &text;
   ~WipeOnExit() { WipeString(text); }
};
}  // namespace

// Answers of DictionaryParseReadLine. After PARSE_TAKEN reading goes on; PARSE_DUPLICATE also lets
// it go on but makes the load fail in the end; PARSE_ERROR stops it at once.
enum { PARSE_TAKEN = 0, PARSE_DUPLICATE = 1, PARSE_ERROR = 2 };

// Splits a line into name and value by moving p forward, with ok recording whether the syntax
// still holds. A name ends at a blank, "#", "=" or NUL. For "  a=b  # note" the name is "a", the
// value "b", and the rest is a comment. An embedded NUL before any comment ends the scan early and
// so gives a syntax error.
static int DictionaryParseReadLine(Dictionary *dict, const char *line, size_t len, MsgList **msgs) {
   const char *end = line + len;
   const char *p = line;
   while (p < end && IsBlank(*p)) p++;
   if (p == end || *p == '#') {
      DictionaryKeepLine(dict, line, len, nullptr);
      return PARSE_TAKEN;
   }

   bool ok = true;
   const char *nameStart = p;
   while (p < end && *p != '\0' && !IsBlank(*p) && *p != '#' && *p != '=') p++;
   const char *nameEnd = p;
   ok = nameEnd > nameStart;
   while (p < end && IsBlank(*p)) p++;
   ok = ok && p < end && *p == '=';
   const char *valueStart = nullptr;
   const char *valueEnd = nullptr;
   if (ok) {
      p++;
      while (p < end && IsBlank(*p)) p++;
      // Inside quotes blanks and "#" belong to the value, so "x # y" is kept whole; without quotes
      // either one ends it, so x#y gives x. A missing closing quote clears ok. With nothing after
      // "=", the value is empty and still valid.
      if (p < end && *p == '"') {
         valueStart = ++p;
         while (p < end && *p != '\0' && *p != '"') p++;
         ok = p < end && *p == '"';
         valueEnd = p;
         if (ok) p++;
      } else {
         valueStart = p;
         while (p < end && *p != '\0' && !IsBlank(*p) && *p != '#') p++;
         valueEnd = p;
      }
      while (ok && p < end && IsBlank(*p)) p++;
      // After the value only blanks and a comment may follow, which is why an unquoted "b c" is
      // refused.
      ok = ok && (p == end || *p == '#');
   }
   if (!ok) {
      std::string shown(line, len);
      Log_Info("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", shown.c_str());
      DICT_MSG(dict, msgs,
               "@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax "
               "error.\n",
               "@&!*@*@(msg.dictionary.read.syntaxErrorNoLine)File \"%s\": Syntax "
               "error.\n",
               "@&!*@*@(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n");
      return PARSE_ERROR;
   }

   std::string name(nameStart, nameEnd);
   WipeOnExit wipeName{name};
   char *value = Escape_DecodeBytes('|', valueStart, (size_t)(valueEnd - valueStart), nullptr);
   VERIFY(value != nullptr);

   // Names with a leading dot, and the encoding names without one, steer the load and never become
   // entries or kept lines. The name cannot be empty here, since the syntax check required at
   // least one character.
   if (name[0] == '.' || IsEncodingName(name.c_str())) {
      int result = PARSE_TAKEN;
      if (IsEncodingName(name.c_str())) {
         if (!DictionarySetEncodingByName(dict, value, msgs)) {
            // A refused encoding is counted like a duplicate: the remaining lines are still read
            // and can report their own problems, but the load fails.
            result = PARSE_DUPLICATE;
         }
      } else {
         Log_Info("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine", dict->fileName,
                  dict->lineNumber, name.c_str());
      }
      ZeroFree(value);
      return result;
   }

   // The first definition wins. The lookup ignores case, so NAME after Name is a duplicate; its
   // line is kept without an entry.
   if (DictionaryFind(dict, name.c_str()) != nullptr) {
      DICT_MSG(dict, msgs,
               "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable \"%s\" is "
               "already defined.\n",
               "@&!*@*@(msg.dictionary.alreadyDefinedNoLine)File \"%s\": Variable \"%s\" is "
               "already defined.\n",
               "@&!*@*@(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already "
               "defined.\n",
               name.c_str());
      DictionaryKeepLine(dict, line, len, nullptr);
      ZeroFree(value);
      return PARSE_DUPLICATE;
   }
   // Names are not converted between encodings as values are, so any byte of 0x80 or above is
   // refused.
   for (unsigned char c : name) {
      if (c >= 0x80) {
         char *shown = Unicode_EscapeBuffer(name.data(), (ssize_t)name.size(), STRING_ENCODING_DEFAULT);
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.nameNotASCII)File \"%s\" line %d: "
                        "Variable \"%s\" is not valid ASCII.\n",
                        dict->fileName, dict->lineNumber, shown);
         free(shown);
         ZeroFree(value);
         return PARSE_ERROR;
      }
   }

   // With a known encoding the value is checked and converted now. Otherwise it goes in raw, and
   // DictionarySetEncoding converts it when a later line or the end of the load settles the
   // encoding.
   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      if (!Unicode_IsBufferValid(value, -1, dict->encoding)) {
         DictionaryReportBadEncoding(dict, msgs, value, name.c_str(), dict->encoding);
         ZeroFree(value);
         return PARSE_ERROR;
      }
      char *utf8 = Unicode_AllocWithLength(value, -1, dict->encoding);
      ZeroFree(value);
      value = utf8;
   }
   DictValue v;
   v.text = value;
   // The entry owns the value from here on, so it is not freed on this path. DICT_ANY marks it as
   // waiting for the first typed request.
   DictEntry *entry = DictionaryAddEntry(dict, name.c_str(), DICT_ANY, v, false, nullptr);
   DictionaryKeepLine(dict, line, len, entry);
   return PARSE_TAKEN;
}

// Reads one line ending at "\n", "\r" or "\r\n"; false at the end of the stream or on an error.
static bool DictionaryReadLine(FILE *f, std::string &line) {
   line.clear();
   int c;
   // Tells a last line without a line end, which is still returned, from the end of the stream,
   // where nothing was read. After "c = 3" and EOF the first call gives the line and the next
   // gives false.
   bool any = false;
   while ((c = getc(f)) != EOF) {
      any = true;
      if (c == '\n') {
         return true;
      }
      if (c == '\r') {
         // A "\r" may be the first half of "\r\n", so one character is read ahead and put back if
         // it starts the next line.
         int next = getc(f);
         if (next != '\n' && next != EOF) {
            ungetc(next, f);
         }
         return true;
      }
      line.push_back((char)c);
   }
   return any && !ferror(f);
}

// Reads all lines, then settles the encoding. It returns false on a read error, a syntax error or
// any duplicate, yet entries read up to then stay in the dictionary, and without a declared
// encoding they stay unconverted.
static bool DictionaryReadLines(Dictionary *dict, FILE *f, bool isStdin, int defaultEncoding, MsgList **msgs) {
   dict->lineNumber = 0;
   bool bom = false;
   // Looks for the UTF-8 byte order mark EF BB BF, reading each byte only if the one before
   // matched. Without a full match the file is rewound so that its first line is whole. Standard
   // input is left out because it may be a pipe, which cannot be rewound.
   if (!isStdin) {
      int a = getc(f);
      int b = a == 0xEF ? getc(f) : EOF;
      int c = b == 0xBB ? getc(f) : EOF;
      if (a == 0xEF && b == 0xBB && c == 0xBF) {
         bom = true;
      } else {
         rewind(f);
      }
   }

   std::string line;
   int duplicates = 0;
   bool ok = true;
   for (;;) {
      bool got = DictionaryReadLine(f, line);
      if (!got) {
         if (ferror(f)) {
            // The failed read was for the line after the last one counted, so the number moves on
            // before it is reported.
            dict->lineNumber++;
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: "
                           "%s.\n",
                           dict->fileName, dict->lineNumber, Err_ErrnoText(errno));
            ok = false;
         }
         break;
      }
      dict->lineNumber++;
      int r = DictionaryParseReadLine(dict, line.data(), line.size(), msgs);
      if (r == PARSE_ERROR) {
         ok = false;
         break;
      }
      // Up to 100 duplicates are tolerated so that each can be reported; the 101st ends the
      // reading.
      if (r == PARSE_DUPLICATE && ++duplicates > 100) {
         Log_Info("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n", "DictionaryReadLines",
                  dict->fileName, dict->lineNumber);
         ok = false;
         break;
      }
   }
   WipeString(line);
   if (!ok || duplicates > 0) {
      return false;
   }

   if (dict->encoding == STRING_ENCODING_UNKNOWN) {
      bool set = false;
      // A byte order mark suggests UTF-8, so that is tried before a different default. Its
      // messages are dropped because failure here is not final: the values are untouched and the
      // default is tried next.
      if (bom && Unicode_ResolveEncoding(defaultEncoding) != STRING_ENCODING_UTF8) {
         MsgList *discarded = nullptr;
         set = DictionarySetEncoding(dict, STRING_ENCODING_UTF8, &discarded);
         MsgList_Free(discarded);
      }
      if (!set && !DictionarySetEncoding(dict, Unicode_ResolveEncoding(defaultEncoding), msgs)) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.badDefaultEncoding)An error occurred while "
                        "decoding file \"%s\" using the default character encoding.\n",
                        dict->fileName);
         return false;
      }
   }
   return true;
}

// A null path only clears, if asked to, and succeeds. The file is opened and examined before
// anything is cleared, so a path that cannot be opened or is a directory leaves the old contents
// in place. With clear false, new lines join the existing entries, and a name already present
// counts as a duplicate.
bool DictionaryLoad(Dictionary *dict, const char *path, bool clear, int defaultEncoding, MsgList **msgs) {
   const char *fn = "DictionaryLoad";
   if (path == nullptr) {
      if (clear) {
         Dictionary_Clear(dict);
      }
      return true;
   }
   bool isStdin = strcmp(path, "-") == 0;
   const char *shownName = isStdin ? "<stdin>" : path;
   FILE *f = stdin;
   if (!isStdin) {
      f = Posix_Fopen(path, "r");
      if (f == nullptr) {
         // errno is saved because the log call that follows may change it before the message is
         // built.
         int err = errno;
         Log_Info("%s: Cannot open file \"%s\": %s.\n", fn, path, Err_ErrnoText(err));
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": "
                        "%s.\n",
                        path, Err_ErrnoText(err));
         return false;
      }
      struct stat st;
      if (fstat(fileno(f), &st) != 0) {
         int err = errno;
         Log_Info("%s: Unable to get information about file \"%s\": %s.\n", fn, path, Err_ErrnoText(err));
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.load.statFailed)Unable to get information "
                        "about file \"%s\": %s.\n",
                        path, Err_ErrnoText(err));
         fclose(f);
         return false;
      }
      // Opening a directory for reading can succeed on POSIX systems, so it has to be refused
      // explicitly.
      if (S_ISDIR(st.st_mode)) {
         Log_Info("%s: \"%s\" is a directory.\n", fn, path);
         MsgList_Append(msgs, "@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n", path);
         fclose(f);
         return false;
      }
   }
   if (clear) {
      Dictionary_Clear(dict);
   }
   dict->fileName = shownName;
   bool ok = DictionaryReadLines(dict, f, isStdin, defaultEncoding, msgs);
   // fileName points at the caller's path or a literal and is valid only during the load, so it is
   // reset before returning.
   dict->fileName = nullptr;
   dict->lineNumber = 0;
   if (!isStdin) {
      fclose(f);
   }
   return ok;
}

bool Dictionary_Load(Dictionary *dict, const char *path, MsgList **msgs) {
   return DictionaryLoad(dict, path, true, Unicode_GetCurrentEncoding(), msgs);
}

/* Typed values. */

static const char *const TRUE_WORDS[] = {"true", "t", "yes", "y", "on", "1"};
static const char *const FALSE_WORDS[] = {"false", "f", "no", "n", "off", "0"};

// 1 true, 0 false, -1 not a boolean word.
static int BooleanWord(const char *text) {
   // A name given with no value counts as true.
   if (*text == '\0') {
      return 1;
   }
   for (const char *w : TRUE_WORDS) {
      if (strcasecmp(text, w) == 0) return 1;
   }
   for (const char *w : FALSE_WORDS) {
      if (strcasecmp(text, w) == 0) return 0;
   }
   return -1;
}

// Replaces the text of a DICT_ANY entry by a value of the requested type, taking the caller's
// default if the text does not fit. The text is released only at the end, since parsing and the
// messages still read it. pDefault must point at an object of the requested type.
static void DictionaryConvert(DictEntry *e, const void *pDefault, int type, MsgList **msgs) {
   const char *text = e->value.text != nullptr ? e->value.text : "";
   DictValue v = {};
   char *endp = nullptr;
   switch (type) {
   case DICT_STRING:
      // The text already is the value, so only the type changes and nothing is freed.
      e->type = DICT_STRING;
      return;
   case DICT_BOOL: {
      int b = BooleanWord(text);
      if (b < 0) {
         b = *(const bool *)pDefault;
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" for variable "
                        "\"%s\" is not a valid boolean value. Using value \"%s\".\n",
                        text, e->name, b ? "TRUE" : "FALSE");
      }
      v.boolValue = b != 0;
      break;
   }
   case DICT_TRISTATE: {
      int b = BooleanWord(text);
      if (b < 0 && *text != '\0') {
         // These words mean -1 and are matched before the fallback, since BooleanWord also answers
         // -1 for text it does not know.
         if (strcasecmp(text, "default") == 0 || strcasecmp(text, "dontcare") == 0 || strcasecmp(text, "auto") == 0) {
            b = -1;
         } else {
            b = *(const int32_t *)pDefault;
            MsgList_Append(msgs,
                           "@&!*@*@(msg.dictionary.notTristate)Value \"%s\" for variable "
                           "\"%s\" is not a valid tristate value. Using value \"%s\".\n",
                           text, e->name,
                           b == 1   ? "TRUE"
                           : b == 0 ? "FALSE"
                                    : "default");
         }
      }
      v.int32Value = b;
      break;
   }
   case DICT_LONG: {
      int32_t def = *(const int32_t *)pDefault;
      errno = 0;
      long l = strtol(text, &endp, 0);
      // Where long has 32 bits, 4294967295 overflows strtol but fits strtoul. With a 64-bit long
      // the first call already succeeds. Either way the cast to 32 bits below gives -1. errno is
      // cleared again so that the next check sees only the second call.
      if (errno == ERANGE) {
         errno = 0;
         l = (long)strtoul(text, &endp, 0);
      }
      if (errno == ERANGE) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.integerOutOfRange)Value \"%s\" for "
                        "variable \"%s\" is out of range. Using value \"%d\".\n",
                        text, e->name, def);
         v.int32Value = def;
      } else if (endp == text || *endp != '\0') {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notInteger)Value \"%s\" for variable "
                        "\"%s\" is not a valid integer value. Using value \"%d\".\n",
                        text, e->name, def);
         v.int32Value = def;
      } else {
         v.int32Value = (int32_t)(uint32_t)(unsigned long)l;
      }
      break;
   }
   case DICT_INT64: {
      int64_t def = *(const int64_t *)pDefault;
      errno = 0;
      // Parsing as unsigned accepts the whole 64-bit range: 18446744073709551615 becomes -1 after
      // the cast, and a leading minus sign is accepted too.
      unsigned long long ull = strtoull(text, &endp, 0);
      if (errno == ERANGE) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.integer64OutOfRange)Value \"%s\" for "
                        "variable \"%s\" is out of range. Using value \"%ld\".\n",
                        text, e->name, (long)def);
         v.int64Value = def;
      } else if (endp == text || *endp != '\0') {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notInteger64)Value \"%s\" for variable "
                        "\"%s\" is not a valid integer value. Using value \"%ld\".\n",
                        text, e->name, (long)def);
         v.int64Value = def;
      } else {
         v.int64Value = (int64_t)ull;
      }
      break;
   }
   case DICT_DOUBLE: {
      double def = *(const double *)pDefault;
      errno = 0;
      double d = strtod(text, &endp);
      // strtod may also set ERANGE for a result too small to represent; only overflow, which
      // returns infinity, falls back to the default.
      if (errno == ERANGE && std::isinf(d)) {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.doubleOutOfRange)Value \"%s\" for "
                        "variable \"%s\" is out of range. Using value \"%f\".\n",
                        text, e->name, def);
         v.doubleValue = def;
      } else if (endp == text || *endp != '\0') {
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notFloat)Value \"%s\" for variable "
                        "\"%s\" is not a valid floating point value. Using value \"%f\".\n",
                        text, e->name, def);
         v.doubleValue = def;
      } else {
         v.doubleValue = d;
      }
      break;
   }
   default:
      NOT_REACHED();
   }
   ZeroFree(e->value.text);
   e->value = v;
   e->type = type;
}

// Returns the address of the value, owned by the dictionary or shared. The first typed request
// fixes the type of an entry, and later calls return it as it is without looking at type, so
// callers must keep asking for one name with the same type. Conversion messages are dropped.
void *Dictionary_Get(Dictionary *dict, const void *pDefault, int type, const char *name) {
   if (type < DICT_ANY || type > DICT_INT64) {
      NOT_REACHED();
   }
   DictEntry *e = DictionaryFind(dict, name);
   if (e != nullptr) {
      if (e->type == DICT_ANY && type != DICT_ANY) {
         MsgList *dropped = nullptr;
         DictionaryConvert(e, pDefault, type, &dropped);
         MsgList_Free(dropped);
      }
      return &e->value;
   }

   DictValue v = {};
   switch (type) {
   case DICT_ANY:
   case DICT_STRING: {
      // For the text types pDefault points at a char pointer, not at the characters. A null text
      // gets the shared zero, whose text member is null.
      const char *text = *(const char *const *)pDefault;
      if (text == nullptr) {
         return &sharedZero;
      }
      v.text = Util_SafeStrdup(text);
      break;
   }
   case DICT_BOOL:
      return *(const bool *)pDefault ? &sharedTrue : &sharedFalse;
   case DICT_LONG:
   case DICT_TRISTATE:
      v.int32Value = *(const int32_t *)pDefault;
      if (v.int32Value == 0) return &sharedZero;
      if (v.int32Value == -1) return &sharedMinusOne;
      break;
   case DICT_DOUBLE:
      v.doubleValue = *(const double *)pDefault;
      if (v.doubleValue == 0.0) return &sharedZero;
      break;
   case DICT_INT64:
      v.int64Value = *(const int64_t *)pDefault;
      if (v.int64Value == 0) return &sharedZero;
      break;
   }
   // Other defaults need storage that outlives the call, so they become an entry. The name then
   // counts as defined, and later calls get this value even if they pass another default.
   return &DictionaryAddEntry(dict, name, type, v, true, nullptr)->value;
}

// Builds the name from fmt and returns a copy that the caller must free, or null if the name is
// missing and defaultText is null. A default that is not null is stored as an entry by
// Dictionary_Get.
char *Dictionary_GetStringFormat(Dictionary *dict, const char *defaultText, const char *fmt, ...) {
   char name[1024];
   va_list ap;
   va_start(ap, fmt);
   Str_Vsnprintf(name, sizeof name, fmt, ap);
   va_end(ap);
   char *const *value = (char *const *)Dictionary_Get(dict, &defaultText, DICT_STRING, name);
   return *value == nullptr ? nullptr : Util_SafeStrdup(*value);
}
