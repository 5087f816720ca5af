#pragma once

// The one walk over a value that every output form is built on: the walk decides the order of
// fields and elements, what a target version may see and how unset fields are reported; a visitor
// decides only how each item is written. The walk keeps its own stack, so the nesting depth of a
// value is bounded by memory and not by the call stack.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

class SerializationVisitor : public Brask::StackAllocated {
public:
   struct FieldContext {
      const DataField *field;  // null for the elements of a root array
      int32_t index;  // -1 when the value is not an array element
   };
   using Context = const FieldContext *;

   // Returns the version the walk filters by; null for none.
   virtual const Version *Begin(Context context, const Any *value) = 0;
   virtual void End(Context context) = 0;
   virtual void BeginDataObject(Context context, const DataObject *object) = 0;
   virtual void EndDataObject(Context context) = 0;
   // array is null for an unset (or empty) required array field.
   virtual void BeginArray(Context context, const Any *array) = 0;
   virtual void EndArray(Context context) = 0;
   virtual void BeginFault(Context context, const MethodFault *fault) = 0;
   virtual void EndFault(Context context) = 0;
   virtual void SerializeBool(Context context, bool value) = 0;
   virtual void SerializeByte(Context context, int8_t value) = 0;
   virtual void SerializeShort(Context context, int16_t value) = 0;
   virtual void SerializeInt(Context context, int32_t value) = 0;
   virtual void SerializeLong(Context context, int64_t value) = 0;
   virtual void SerializeFloat(Context context, float value) = 0;
   virtual void SerializeDouble(Context context, double value) = 0;
   virtual void SerializeString(Context context, const std::string &value) = 0;
   virtual void SerializeDateTime(Context context, const Brask::DateTime &value) = 0;
   virtual void SerializeUri(Context context, const std::string &value) = 0;
   virtual void SerializeBinary(Context context, const Binary &value) = 0;
   virtual void SerializeMoRef(Context context, const MoRef *ref) = 0;
   // Never called by the walk; a visitor may route the key of a link field here itself.
   virtual void SerializeLink(Context context, const std::string &key) = 0;
   virtual void SerializeEnum(Context context, const EnumType *type, const std::string &name) = 0;
   virtual void SerializePropertyPath(Context context, const std::string &value) = 0;
   virtual void SerializeTypeName(Context context, const std::string &value) = 0;
   virtual void SerializeMethodName(Context context, const std::string &value) = 0;
   // An unset field that is not a required array.
   virtual void SerializeUnset(Context) {}

protected:
   ~SerializationVisitor() = default;
};

// The override declarations of every walk operation but SerializeUnset, for visitor classes.
#define PEKTRA_SERIALIZATION_VISITOR_OVERRIDES                                                  \
   const Version *Begin(Context context, const Any *value) override;                            \
   void End(Context context) override;                                                          \
   void BeginDataObject(Context context, const DataObject *object) override;                    \
   void EndDataObject(Context context) override;                                                \
   void BeginArray(Context context, const Any *array) override;                                 \
   void EndArray(Context context) override;                                                     \
   void BeginFault(Context context, const MethodFault *fault) override;                         \
   void EndFault(Context context) override;                                                     \
   void SerializeBool(Context context, bool value) override;                                    \
   void SerializeByte(Context context, int8_t value) override;                                  \
   void SerializeShort(Context context, int16_t value) override;                                \
   void SerializeInt(Context context, int32_t value) override;                                  \
   void SerializeLong(Context context, int64_t value) override;                                 \
   void SerializeFloat(Context context, float value) override;                                  \
   void SerializeDouble(Context context, double value) override;                                \
   void SerializeString(Context context, const std::string &value) override;                    \
   void SerializeDateTime(Context context, const Brask::DateTime &value) override;              \
   void SerializeUri(Context context, const std::string &value) override;                       \
   void SerializeBinary(Context context, const Binary &value) override;                         \
   void SerializeMoRef(Context context, const MoRef *ref) override;                             \
   void SerializeLink(Context context, const std::string &key) override;                        \
   void SerializeEnum(Context context, const EnumType *type, const std::string &name) override; \
   void SerializePropertyPath(Context context, const std::string &value) override;              \
   void SerializeTypeName(Context context, const std::string &value) override;                  \
   void SerializeMethodName(Context context, const std::string &value) override;

// Walk flag: after the fields of every fault, its msg text as a string field "msg".
constexpr uint32_t kSerializeFaultMessage = 0x1;

// A null value makes no call at all.
void Serialize(const Any *value, SerializationVisitor &visitor, uint32_t flags);
// The value of one field as if met inside an object; a null field is Serialize.
void SerializeField(const DataField *field, const Any *value, SerializationVisitor &visitor, uint32_t flags);
// SOAP XML with the writer's default options (wrapped faults, one line); version may be null.
void SerializeToWriter(const Any *value, Brask::Writer &writer, const Version *version);
std::string SerializeToString(const Any *value, size_t reserve, const Version *version);

}  // namespace Pektra
