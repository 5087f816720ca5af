#pragma once

// Reads values from a parsed SOAP element tree for the generic deserializer: a cursor over the
// children of every element being read answers each question by looking at the next child, so
// fields are matched strictly in the type's property order.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"

namespace Pektra {

class SoapDeserializationVisitor : public virtual DeserializationVisitor {
public:
   // Starts over at element (may be null) with the expected root type (null: "anyType").
   virtual void Reset(Brask::Xml::ElementNode *element, const Type *type) = 0;

protected:
   ~SoapDeserializationVisitor() = default;
};

class SoapDeserializationVisitorImpl : public SoapDeserializationVisitor, public Brask::ObjectImpl {
public:
   // A null version is taken from the root's "xmlns" (and "versionId"); a null type is "anyType".
   SoapDeserializationVisitorImpl(const Version *version, Brask::Xml::ElementNode *root, const Type *type,
                                  bool topLevelFaultsWrapped);

   const Type *Begin(const Version *&version) override;
   void End() override {}
   const Type *BeginDataObject(Context context) override;
   void EndDataObject(Context context) override;
   int32_t BeginArray(Context context) override;
   int32_t EndArray(Context context) override;
   const Type *BeginAny(Context context) override;
   void EndAny(Context) override {}
   const Type *BeginFault(Context context, std::string &message) override;
   void EndFault(Context context) override;
   bool DeserializeBool(Context context, bool &out) override;
   bool DeserializeByte(Context context, int8_t &out) override;
   bool DeserializeShort(Context context, int16_t &out) override;
   bool DeserializeInt(Context context, int32_t &out) override;
   bool DeserializeLong(Context context, int64_t &out) override;
   bool DeserializeFloat(Context context, float &out) override;
   bool DeserializeDouble(Context context, double &out) override;
   bool DeserializeString(Context context, std::string &out) override;
   bool DeserializeDateTime(Context context, Brask::DateTime &out) override;
   bool DeserializeUri(Context context, std::string &out) override;
   bool DeserializeBinary(Context context, Binary &out) override;
   bool DeserializeMoRef(Context context, Brask::Ref<MoRef> &out, const MoRefDefaults *defaults) override;
   bool DeserializeLink(Context context, std::string &out) override;
   bool DeserializeEnum(Context context, std::string &out) override;
   bool DeserializePropertyPath(Context context, std::string &out) override;
   bool DeserializeTypeName(Context context, std::string &out) override;
   bool DeserializeMethodName(Context context, std::string &out) override;

   void Reset(Brask::Xml::ElementNode *element, const Type *type) override;

private:
   struct Cursor {
      Brask::Xml::ElementNode *element;
      Brask::Xml::ElementNode *next;
   };
   enum class FaultMark { kPushed, kInvalid };

   Brask::Xml::ElementNode *Take(Context context);
   Brask::Xml::ElementNode *Peek() const;
   const Type *ResolveType(Brask::Xml::ElementNode *element, Context context) const;
   bool AnyTypedArray(Context context) const;
   void Push(Brask::Xml::ElementNode *element);
   template <class T, class Read>
   bool ReadText(Context context, T &out, Read read);

   const Version *_version;
   std::vector<Cursor> _stack;
   std::vector<FaultMark> _faults;
   const Type *_rootType;
   Brask::Ref<Brask::Xml::ElementNode> _root;
   bool _topLevelFaultsWrapped;
};

// out gets the new reader (what it held is released).
void CreateSoapDeserializationVisitor(const Version *version, Brask::Xml::ElementNode *root,
                                      Brask::Ref<SoapDeserializationVisitor> &out, const Type *type,
                                      bool topLevelFaultsWrapped);

}  // namespace Pektra
