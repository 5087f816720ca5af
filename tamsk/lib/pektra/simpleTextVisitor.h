#pragma once

// The readable, indented text form of a value for logs and the object browser.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/serializeVisitor.h"

namespace Pektra {

class SimpleTextVisitor : public SerializationVisitor {
public:
   enum Option : uint32_t {
      kCompact = 0x1,  // no line breaks, no indentation
      kNoTypeNames = 0x2,  // no "(T) " prefixes
      kHexIntegers = 0x4,  // integers as "0x" and 64-bit hexadecimal
      kHideSecrets = 0x8,  // secret and password-like fields print "(not shown)"
      kSkipUnset = 0x10,  // unset optional fields and elements are left out
   };

   SimpleTextVisitor(Brask::Writer &writer, uint32_t options);

   PEKTRA_SERIALIZATION_VISITOR_OVERRIDES
   void SerializeUnset(Context context) override;

   virtual void Write(const std::string &text);
   virtual void Indent();
   virtual void NewLine();
   virtual void Separator(uint32_t index);
   virtual void OpenObject();
   virtual void CloseObject();
   virtual void OpenArray();
   virtual void CloseArray();
   virtual void FieldName(const std::string &name);
   virtual void TypePrefix(const std::string &name);
   virtual void WriteText(const std::string &text);
   virtual void WriteNull(bool required);
   virtual void WriteUnset(bool required);
   virtual std::string FormatBool(bool value);
   virtual std::string FormatLong(int64_t value);
   virtual std::string FormatDouble(double value);
   virtual std::string QuoteString(const std::string &text);
   virtual std::string FormatDateTime(const Brask::DateTime &value);
   virtual std::string FormatMoRef(const MoRef *ref);
   virtual std::string FormatLink(const std::string &typeName, const std::string &key);

private:
   void Prefix(Context context);
   void EndItem(Context context);
   void ValueItem(Context context, const std::string &text);
   bool Hidden(Context context) const;
   // A hidden container prints one "(not shown)" item; true while its contents are skipped.
   bool SkipBegin(Context context);
   bool SkipEnd();
   bool Skipping() const { return _skipDepth > 0; }
   void Push(uint32_t count, const Type *elementType);
   void Pop();
   void WriteBinaryLines(const Binary &bytes);

   std::vector<uint32_t> _counts;
   std::vector<uint32_t> _indices;
   bool _objectOpen = true;
   std::vector<const Type *> _elementTypes;
   uint32_t _options;
   Brask::Ref<Brask::Writer> _writer;
   uint32_t _skipDepth = 0;
};

// The text dump of a value (walk flags 3); a null value writes nothing.
void PrintValueAsText(Brask::Writer &writer, const Any *value, uint32_t options);
std::string ValueToText(const Any *value, uint32_t options);

}  // namespace Pektra
