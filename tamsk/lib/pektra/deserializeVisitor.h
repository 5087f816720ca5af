#pragma once

// The generic deserializer: builds a value from whatever source answers the reader questions,
// driven by the types, so that which fields a version lets through, which absent fields are
// errors and how arrays, faults and any-typed values are built is decided once for every encoding.
// The whole-object reader of stored SOAP text lives here as well.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/pektra/missingFieldList.h"
#include "tamsk/lib/pektra/serializeVisitor.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// Every Deserialize operation answers whether the value is present (and stored into out).
class DeserializationVisitor : public virtual Brask::Object {
public:
   using Context = const SerializationVisitor::FieldContext *;

   // The root type, null when there is nothing to read; version receives the reading version
   // (null: no filtering).
   virtual const Type *Begin(const Version *&version) = 0;
   virtual void End() = 0;
   virtual const Type *BeginDataObject(Context context) = 0;
   virtual void EndDataObject(Context context) = 0;
   virtual int32_t BeginArray(Context context) = 0;
   virtual int32_t EndArray(Context context) = 0;
   virtual const Type *BeginAny(Context context) = 0;
   virtual void EndAny(Context context) = 0;
   virtual const Type *BeginFault(Context context, std::string &message) = 0;
   virtual void EndFault(Context context) = 0;
   virtual bool DeserializeBool(Context context, bool &out) = 0;
   virtual bool DeserializeByte(Context context, int8_t &out) = 0;
   virtual bool DeserializeShort(Context context, int16_t &out) = 0;
   virtual bool DeserializeInt(Context context, int32_t &out) = 0;
   virtual bool DeserializeLong(Context context, int64_t &out) = 0;
   virtual bool DeserializeFloat(Context context, float &out) = 0;
   virtual bool DeserializeDouble(Context context, double &out) = 0;
   virtual bool DeserializeString(Context context, std::string &out) = 0;
   virtual bool DeserializeDateTime(Context context, Brask::DateTime &out) = 0;
   virtual bool DeserializeUri(Context context, std::string &out) = 0;
   virtual bool DeserializeBinary(Context context, Binary &out) = 0;
   virtual bool DeserializeMoRef(Context context, Brask::Ref<MoRef> &out, const MoRefDefaults *defaults) = 0;
   virtual bool DeserializeLink(Context context, std::string &out) = 0;
   virtual bool DeserializeEnum(Context context, std::string &out) = 0;
   virtual bool DeserializePropertyPath(Context context, std::string &out) = 0;
   virtual bool DeserializeTypeName(Context context, std::string &out) = 0;
   virtual bool DeserializeMethodName(Context context, std::string &out) = 0;

protected:
   ~DeserializationVisitor() = default;
};

// Fills the listed properties of the listed objects after a whole object was read.
class ResultFilter : public virtual Brask::Object {
public:
   virtual void Filter(void *first, void *second, MissingFieldList *missing, void *fourth) = 0;

protected:
   ~ResultFilter() = default;
};

void DeserializeValue(DeserializationVisitor *reader, Brask::Ref<Any> &result, const MoRefDefaults *defaults);
// missing may be null; else it gets the required properties the reading version lacks.
void DeserializeValue(DeserializationVisitor *reader, MissingFieldList *missing, Brask::Ref<Any> &result,
                      const MoRefDefaults *defaults);

// One whole object written as SOAP XML; version and type may be null (the document names its
// version; "anyType"), filter may be null. Text the reader refuses is logged and raises the
// InvalidRequest fault; a syntax error raises XMLParseException.
void DeserializeObject(Brask::Reader *input, Brask::Ref<Any> &result, const Version *version, const Type *type,
                       ResultFilter *filter, const MoRefDefaults *defaults);
void DeserializeObject(const std::string &text, Brask::Ref<Any> &result, const Version *version, const Type *type,
                       ResultFilter *filter, const MoRefDefaults *defaults);
// The reader form, for a caller that reports the refusal itself: text the reader refuses gives
// false with the reader's reasons in errors (each after a line break), nothing logged or thrown.
bool TryDeserializeObject(Brask::Reader *input, Brask::Ref<Any> &result, const Version *version, const Type *type,
                          ResultFilter *filter, const MoRefDefaults *defaults, std::string &errors);

// The process-wide pool; not an owning reference, it lives until the process exits.
Brask::Xml::XMLParserPool *GetXmlParserPool();

}  // namespace Pektra
