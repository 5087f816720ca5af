// The readable text dump.

#include "tamsk/lib/pektra/simpleTextVisitor.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/pektra/valuePrinter.h"

namespace Pektra {

namespace {

constexpr size_t kBytesPerLine = 16;

bool IsObjectKind(const Type *type) {
   return type && (type->GetKind() == kKindDataObject || type->GetKind() == kKindFault);
}

// The element type of an array type; the type itself otherwise.
const Type *ItemOf(const Type *type) {
   auto *array = dynamic_cast<const ArrayType *>(type);
   return array ? array->GetItemType() : type;
}

bool PasswordLike(const std::string &name) {
   std::string lower(name);
   std::transform(lower.begin(), lower.end(), lower.begin(),
                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
   return lower.find("password") != std::string::npos || lower.find("chapsecret") != std::string::npos;
}

}  // namespace

SimpleTextVisitor::SimpleTextVisitor(Brask::Writer &writer, uint32_t options)
    : _counts{0}, _indices{0}, _elementTypes{nullptr}, _options(options), _writer(&writer) {}

// --- Own operations ---------------------------------------------------------------------------

void SimpleTextVisitor::Write(const std::string &text) {
   _writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

void SimpleTextVisitor::Indent() {
   if (!(_options & kCompact)) {
      Write(std::string(3 * (_counts.size() - 1), ' '));
   }
}

void SimpleTextVisitor::NewLine() {
   if (!(_options & kCompact)) {
      Write("\n");
   }
}

void SimpleTextVisitor::Separator(uint32_t index) {
   uint32_t count = _counts.back();
   if (count > 1 && index < count - 1) {
      Write(", ");
   }
}

void SimpleTextVisitor::OpenObject() { Write("{"); }
void SimpleTextVisitor::CloseObject() { Write("}"); }
void SimpleTextVisitor::OpenArray() { Write("["); }
void SimpleTextVisitor::CloseArray() { Write("]"); }

void SimpleTextVisitor::FieldName(const std::string &name) {
   if (!name.empty()) {
      Write(name + " = ");
   }
}

void SimpleTextVisitor::TypePrefix(const std::string &name) {
   if (!(_options & kNoTypeNames)) {
      Write("(" + name + ") ");
   }
}

void SimpleTextVisitor::WriteText(const std::string &text) { Write(text); }

void SimpleTextVisitor::WriteNull(bool required) { Write(required ? "nullRequiredField" : "null"); }

void SimpleTextVisitor::WriteUnset(bool required) { Write(required ? "<unsetRequiredField>" : "<unset>"); }

std::string SimpleTextVisitor::FormatBool(bool value) { return value ? "true" : "false"; }

std::string SimpleTextVisitor::FormatLong(int64_t value) {
   char text[32];
   if (_options & kHexIntegers) {
      std::snprintf(text, sizeof(text), "0x%" PRIx64, static_cast<uint64_t>(value));
   } else {
      std::snprintf(text, sizeof(text), "%" PRId64, value);
   }
   return text;
}

std::string SimpleTextVisitor::FormatDouble(double value) {
   char text[400];
   std::snprintf(text, sizeof(text), "%lf", value);
   return text;
}

std::string SimpleTextVisitor::QuoteString(const std::string &text) { return "\"" + text + "\""; }

std::string SimpleTextVisitor::FormatDateTime(const Brask::DateTime &value) {
   return QuoteString(Brask::DateTime::ToStringMs(value));
}

std::string SimpleTextVisitor::FormatMoRef(const MoRef *ref) {
   if (!ref) {
      return "null";
   }
   std::string text;
   ref->ToStringWithServerGuid(text);
   return "'" + text + "'";
}

std::string SimpleTextVisitor::FormatLink(const std::string &typeName, const std::string &key) {
   if (typeName.empty() && key.empty()) {
      return "null";
   }
   return "<" + typeName + ":" + key + ">";
}

// --- Items ------------------------------------------------------------------------------------

void SimpleTextVisitor::Prefix(Context context) {
   if (!context) {
      return;
   }
   Indent();
   if (context->index == -1 && context->field) {
      FieldName(context->field->GetName());
   }
}

void SimpleTextVisitor::EndItem(Context context) {
   if (!context || (!context->field && context->index < 0)) {
      return;
   }
   uint32_t index = _indices.back()++;
   Separator(index);
   NewLine();
}

bool SimpleTextVisitor::Hidden(Context context) const {
   return (_options & kHideSecrets) && context && context->field &&
          (context->field->IsSecret() || PasswordLike(context->field->GetName()));
}

void SimpleTextVisitor::ValueItem(Context context, const std::string &text) {
   if (Skipping()) {
      return;
   }
   Prefix(context);
   WriteText(Hidden(context) ? "(not shown)" : text);
   EndItem(context);
}

bool SimpleTextVisitor::SkipBegin(Context context) {
   if (Skipping()) {
      ++_skipDepth;
      return true;
   }
   if (Hidden(context)) {
      ValueItem(context, "");
      _skipDepth = 1;
      return true;
   }
   return false;
}

bool SimpleTextVisitor::SkipEnd() {
   if (!Skipping()) {
      return false;
   }
   --_skipDepth;
   return true;
}

void SimpleTextVisitor::Push(uint32_t count, const Type *elementType) {
   _counts.push_back(count);
   _indices.push_back(0);
   _elementTypes.push_back(elementType);
}

void SimpleTextVisitor::Pop() {
   _counts.pop_back();
   _indices.pop_back();
   _elementTypes.pop_back();
}

// --- The walk's operations --------------------------------------------------------------------

const Version *SimpleTextVisitor::Begin(Context, const Any *) { return nullptr; }

void SimpleTextVisitor::End(Context) {}

void SimpleTextVisitor::BeginDataObject(Context context, const DataObject *object) {
   if (SkipBegin(context)) {
      return;
   }
   const Type *type = object ? object->GetType() : context->field->GetType();
   Prefix(context);
   TypePrefix(type->GetName());
   if (object) {
      _objectOpen = true;
      OpenObject();
      NewLine();
   } else {
      _objectOpen = false;
      WriteNull(context && context->field && !context->field->IsOptional());
   }
   auto *dataType = dynamic_cast<const DataObjectType *>(type);
   uint32_t count = dataType ? static_cast<uint32_t>(dataType->GetPropertyList().size()) : 0;
   // The walk adds the message after the fields of every fault.
   if (type->GetKind() == kKindFault) {
      ++count;
   }
   Push(count, nullptr);
}

void SimpleTextVisitor::EndDataObject(Context context) {
   if (SkipEnd()) {
      return;
   }
   Pop();
   if (_objectOpen) {
      Indent();
      CloseObject();
   }
   _objectOpen = true;
   EndItem(context);
}

void SimpleTextVisitor::BeginFault(Context context, const MethodFault *fault) { BeginDataObject(context, fault); }

void SimpleTextVisitor::EndFault(Context context) { EndDataObject(context); }

void SimpleTextVisitor::BeginArray(Context context, const Any *array) {
   if (SkipBegin(context)) {
      return;
   }
   Prefix(context);
   const DataField *field = context ? context->field : nullptr;
   const Type *elementType = nullptr;
   if (field && field->IsLink()) {
      elementType = ItemOf(field->GetDeclaredType());
   } else if (array) {
      elementType = ItemOf(array->GetType());
      if (elementType->GetKind() == kKindManagedObject && field) {
         elementType = ItemOf(field->GetType());
      }
   } else if (field) {
      elementType = ItemOf(field->GetType());
   }
   TypePrefix(elementType ? elementType->GetName() : std::string());
   OpenArray();
   auto *collection = dynamic_cast<const Collection *>(array);
   uint32_t count = collection ? collection->GetLength() : 0;
   if (count > 0) {
      NewLine();
   }
   Push(count, elementType);
}

void SimpleTextVisitor::EndArray(Context context) {
   if (SkipEnd()) {
      return;
   }
   uint32_t count = _counts.back();
   Pop();
   if (count > 0) {
      Indent();
   }
   CloseArray();
   EndItem(context);
}

void SimpleTextVisitor::SerializeBool(Context context, bool value) { ValueItem(context, FormatBool(value)); }

void SimpleTextVisitor::SerializeByte(Context context, int8_t value) { ValueItem(context, FormatLong(value)); }

void SimpleTextVisitor::SerializeShort(Context context, int16_t value) { ValueItem(context, FormatLong(value)); }

void SimpleTextVisitor::SerializeInt(Context context, int32_t value) { ValueItem(context, FormatLong(value)); }

void SimpleTextVisitor::SerializeLong(Context context, int64_t value) { ValueItem(context, FormatLong(value)); }

void SimpleTextVisitor::SerializeFloat(Context context, float value) { ValueItem(context, FormatDouble(value)); }

void SimpleTextVisitor::SerializeDouble(Context context, double value) { ValueItem(context, FormatDouble(value)); }

void SimpleTextVisitor::SerializeString(Context context, const std::string &value) {
   const DataField *field = context ? context->field : nullptr;
   if (field && field->IsSecret()) {
      ValueItem(context, value);  // hidden under option 8, else shown without quotes
   } else if (field && field->IsLink()) {
      SerializeLink(context, value);
   } else {
      ValueItem(context, QuoteString(value));
   }
}

void SimpleTextVisitor::SerializeDateTime(Context context, const Brask::DateTime &value) {
   ValueItem(context, FormatDateTime(value));
}

void SimpleTextVisitor::SerializeUri(Context context, const std::string &value) {
   ValueItem(context, "\"" + value + "\"");
}

void SimpleTextVisitor::WriteBinaryLines(const Binary &bytes) {
   for (size_t start = 0; start < bytes.size(); start += kBytesPerLine) {
      if (start > 0) {
         NewLine();
         Indent();
      }
      FormatBinaryArg(*_writer, bytes.data() + start, std::min(kBytesPerLine, bytes.size() - start));
   }
}

void SimpleTextVisitor::SerializeBinary(Context context, const Binary &value) {
   if (Skipping()) {
      return;
   }
   if (!context) {
      WriteBinaryLines(value);
      return;
   }
   if (Hidden(context)) {
      ValueItem(context, "");
      return;
   }
   Prefix(context);
   if (!context->field || value.size() <= kBytesPerLine) {
      WriteBinaryLines(value);
   } else {
      NewLine();
      Push(1, nullptr);
      Indent();
      WriteBinaryLines(value);
      Pop();
   }
   EndItem(context);
}

void SimpleTextVisitor::SerializeMoRef(Context context, const MoRef *ref) { ValueItem(context, FormatMoRef(ref)); }

void SimpleTextVisitor::SerializeLink(Context context, const std::string &key) {
   if (!context || !context->field || key.empty()) {
      return;
   }
   ValueItem(context, FormatLink(ItemOf(context->field->GetDeclaredType())->GetName(), key));
}

void SimpleTextVisitor::SerializeEnum(Context context, const EnumType *, const std::string &name) {
   SerializeString(context, name);
}

void SimpleTextVisitor::SerializePropertyPath(Context context, const std::string &value) {
   SerializeString(context, value);
}

void SimpleTextVisitor::SerializeTypeName(Context context, const std::string &value) {
   SerializeString(context, value);
}

void SimpleTextVisitor::SerializeMethodName(Context context, const std::string &value) {
   SerializeString(context, value);
}

void SimpleTextVisitor::SerializeUnset(Context context) {
   if (Skipping()) {
      return;
   }
   const DataField *field = context ? context->field : nullptr;
   bool required = field && !field->IsOptional();
   if (!required && (_options & kSkipUnset)) {
      return;
   }
   if (context && context->index != -1 && IsObjectKind(_elementTypes.back())) {
      Prefix(context);
      TypePrefix(_elementTypes.back()->GetName());
      WriteNull(required);
      EndItem(context);
   } else if (field && IsObjectKind(field->GetType())) {
      BeginDataObject(context, nullptr);
      EndDataObject(context);
   } else {
      Prefix(context);
      WriteUnset(required);
      EndItem(context);
   }
}

// --- Entry points -----------------------------------------------------------------------------

void PrintValueAsText(Brask::Writer &writer, const Any *value, uint32_t options) {
   SimpleTextVisitor visitor(writer, options);
   Serialize(value, visitor, 3);
}

std::string ValueToText(const Any *value, uint32_t options) {
   std::string out;
   Brask::ScratchStringWriter writer(out);
   PrintValueAsText(writer, value, options);
   return out;
}

}  // namespace Pektra
