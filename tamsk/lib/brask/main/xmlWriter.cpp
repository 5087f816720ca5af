// Text output of the XML tree: compact (level -1) or indented by two spaces per level.

#include <cstring>
#include <string_view>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/xmlDocument.h"

namespace Brask {
namespace Xml {

namespace {

constexpr char kSpaces[] = "                                                                ";
// The array's size counts the terminating NUL, which must not be written.
constexpr int32_t kSpacesLength = sizeof(kSpaces) - 1;
static_assert(kSpacesLength == 64);

void WriteLiteral(Writer &writer, std::string_view text) {
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

void WriteString(Writer &writer, const std::string &text) {
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

void Indent(Writer &writer, int32_t level) {
   // Two spaces per level, in blocks of at most 64: level 40 needs 80 and is written as 64 and 16.
   // The count is 64 bits wide so that doubling the level cannot overflow. Level 0 and the compact
   // level -1 write nothing.
   for (int64_t remaining = 2 * static_cast<int64_t>(level); remaining > 0; remaining -= kSpacesLength) {
      writer.Write(kSpaces, static_cast<int32_t>(remaining < kSpacesLength ? remaining : kSpacesLength));
   }
}

void WriteQualifiedName(Writer &writer, const ElementNodeImpl &element) {
   if (!element.GetPrefix().empty()) {
      WriteString(writer, element.GetPrefix());
      WriteLiteral(writer, ":");
   }
   WriteString(writer, element.GetName());
}

// What each byte becomes: null for bytes written as they are.
enum class EscapeMode { kText, kAttribute };

// A parser folds a raw carriage return into a line feed everywhere, so it is escaped in both
// modes. Tab and line feed turn into spaces only in attribute values and stay raw in text. The
// bytes of multibyte UTF-8 characters are all 0x80 or above and take the default.
const char *Replacement(unsigned char c, EscapeMode mode) {
   switch (c) {
   case '<':
      return "&lt;";
   case '>':
      return "&gt;";
   case '&':
      return "&amp;";
   case '\'':
      return "&apos;";
   case '"':
      return "&quot;";
   case '\r':
      return "&#13;";
   case '\t':
      return mode == EscapeMode::kAttribute ? "&#9;" : nullptr;
   case '\n':
      return mode == EscapeMode::kAttribute ? "&#10;" : nullptr;
   default:
      return nullptr;
   }
}

// NUL and the C0 controls other than tab, line feed and carriage return are no XML characters,
// not even as character references.
bool IsForbiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

void RefuseControls(const std::string &text) {
   // Unsigned matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, fall below
   // 0x20 and be refused.
   for (unsigned char c : text) {
      if (IsForbiddenControl(c)) {
         char hex[3];
         static const char kDigits[] = "0123456789abcdef";
         // High half first, always two digits: byte 0x0b gives "0b".
         hex[0] = kDigits[c >> 4];
         hex[1] = kDigits[c & 0xF];
         hex[2] = '\0';
         throw InvalidArgumentException(FormatToString("XML cannot carry the control character 0x%1", hex));
      }
   }
}

void Escape(Writer &writer, const std::string &text, EscapeMode mode) {
   // Checks the whole text before the first write, so a refused value leaves no partial output
   // from this call.
   RefuseControls(text);
   const char *data = text.data();
   // Start of the bytes not yet written. Unchanged bytes go out as one run: "a<b" becomes three
   // writes, "a", "&lt;" and "b".
   size_t runStart = 0;
   for (size_t i = 0; i < text.size(); ++i) {
      const char *replacement = Replacement(static_cast<unsigned char>(data[i]), mode);
      if (!replacement) {
         continue;
      }
      // Two replaced characters side by side leave no run between them.
      if (i > runStart) {
         writer.Write(data + runStart, static_cast<int32_t>(i - runStart));
      }
      writer.Write(replacement, static_cast<int32_t>(std::strlen(replacement)));
      runStart = i + 1;
   }
   if (text.size() > runStart) {
      writer.Write(data + runStart, static_cast<int32_t>(text.size() - runStart));
   }
}

}  // namespace

void EscapeText(Writer &writer, const std::string &text) { Escape(writer, text, EscapeMode::kText); }

void EscapeAttributeValue(Writer &writer, const std::string &value) { Escape(writer, value, EscapeMode::kAttribute); }

void DocumentImpl::WriteNode(Writer &writer, int32_t level) const {
   // Comes before any output, so a document without a root does not leave a lone declaration
   // behind.
   if (!_root) {
      throw InvalidStateException("No root - no doc.");
   }
   // The encoding depends on the version, because an XML declaration cannot go without one. With
   // no version set, nothing is written for either.
   if (!_version.empty()) {
      Format(writer, "<?xml version=\"%1\"", _version);
      if (!_encoding.empty()) {
         Format(writer, " encoding=\"%1\"", _encoding);
      }
      WriteLiteral(writer, "?>\n");
   }
   for (const NodeImpl *child = FirstChildImpl(); child; child = child->NextSiblingImpl()) {
      // Children get the document's own level, so the root element starts at the left margin.
      child->WriteNode(writer, level);
   }
}

void ElementNodeImpl::WriteNode(Writer &writer, int32_t level) const {
   if (level > 0) {
      Indent(writer, level);
   }
   // Compact mode stays at -1 all the way down, while indented levels grow by one per element.
   int32_t childLevel = level >= 0 ? level + 1 : -1;
   WriteLiteral(writer, "<");
   WriteQualifiedName(writer, *this);
   if (_attributes) {
      for (const auto &[name, value] : *_attributes) {
         WriteLiteral(writer, " ");
         WriteString(writer, name);
         WriteLiteral(writer, "=\"");
         EscapeAttributeValue(writer, value);
         WriteLiteral(writer, "\"");
      }
   }
   const NodeImpl *first = FirstChildImpl();
   // An element without children takes the short form, so <a></a> is written back as <a/>.
   if (!first) {
      WriteLiteral(writer, "/>");
      return;
   }
   WriteLiteral(writer, ">");
   // The first child alone decides: text keeps every child on the tags' line.
   bool lineMode = level >= 0 && (first->GetType() == NodeType::Element || first->GetType() == NodeType::Comment);
   for (const NodeImpl *child = first; child; child = child->NextSiblingImpl()) {
      if (lineMode) {
         WriteLiteral(writer, "\n");
      }
      // The child's level is passed on even when line mode is off. An element that follows text is
      // therefore still indented by its own WriteNode, in the middle of the line.
      child->WriteNode(writer, childLevel);
   }
   // Puts the closing tag on its own line, below the opening one. At level 0 the line break is
   // enough.
   if (lineMode) {
      WriteLiteral(writer, "\n");
      if (level > 0) {
         Indent(writer, level);
      }
   }
   WriteLiteral(writer, "</");
   WriteQualifiedName(writer, *this);
   WriteLiteral(writer, ">");
}

// The level is ignored, since added spaces would become part of the text.
void TextNodeImpl::WriteNode(Writer &writer, int32_t) const { EscapeText(writer, _text); }

void CDataNodeImpl::WriteNode(Writer &writer, int32_t) const {
   std::string text;
   // All children are joined before the scan, so that a "]]>" spread over two text nodes is found
   // as well. The cast relies on a section holding only text nodes.
   for (const NodeImpl *child = FirstChildImpl(); child; child = child->NextSiblingImpl()) {
      text += static_cast<const TextNodeImpl *>(child)->GetText();
   }
   RefuseControls(text);
   // A section cannot hold its own terminator, and a parser would fold a carriage return: both
   // are written outside the section, which is closed and reopened around them.
   WriteLiteral(writer, "<![CDATA[");
   size_t runStart = 0;
   for (size_t i = 0; i < text.size(); ++i) {
      // Character references are not recognised inside a section, so this one has to stand between
      // two sections.
      if (text[i] == '\r') {
         writer.Write(text.data() + runStart, static_cast<int32_t>(i - runStart));
         WriteLiteral(writer, "]]>&#13;<![CDATA[");
         runStart = i + 1;
      } else if (text.compare(i, 3, "]]>") == 0) {
         // "]]" stays in this section, ">" opens the next one.
         writer.Write(text.data() + runStart, static_cast<int32_t>(i + 2 - runStart));
         WriteLiteral(writer, "]]><![CDATA[");
         runStart = i + 2;
         // With the loop's own increment, the scan resumes at the ">" where the new run starts.
         // For "a]]>b" the match is at 1, "a]]" is written, and both runStart and the next i are
         // 3.
         i += 1;
      }
   }
   writer.Write(text.data() + runStart, static_cast<int32_t>(text.size() - runStart));
   WriteLiteral(writer, "]]>");
}

void CommentNodeImpl::WriteNode(Writer &writer, int32_t level) const {
   if (level > 0) {
      Indent(writer, level);
   }
   // The line break belongs to the comment in every layout. In line mode the parent adds its own,
   // which leaves an empty line after the comment.
   Format(writer, "<!--%1-->\n", _text);
}

void ProcessingInstructionNodeImpl::WriteNode(Writer &writer, int32_t) const {
   // The space after the target is written even when there is no data: <?t ?>.
   Format(writer, "<?%1 %2?>", _target, _data);
}

}  // namespace Xml
}  // namespace Brask
