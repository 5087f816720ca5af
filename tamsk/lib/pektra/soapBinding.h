#pragma once

// Method calls as SOAP body elements for one API version: the server reads the method element of
// a request and writes the response or the fault, the client writes the request and reads the
// response. Bodies go straight into the caller's writer; no document is built on the way out.

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/soap/httpReply.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/pektra/missingFieldList.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/pektra/typeRecords.h"

namespace Pektra {

// The field a method's result is written as: named "returnval", typed for the response form.
class SoapReturnField final : public DataField {
public:
   // version: the response's, whose task type stands in when the method's version has none.
   SoapReturnField(const ManagedMethod *method, bool synchronousTask, const Version *version);

   const Type *GetType() const override { return _type; }
   const std::string &GetName() const override;
   const std::string &GetWsdlName() const override { return GetName(); }
   const std::string &GetPrivilege() const override;
   bool IsOptional() const override { return !_inner || _inner->IsOptional(); }
   bool IsPrimitive() const override { return _inner && _inner->IsPrimitive(); }
   bool IsReadOnly() const override { return _inner && _inner->IsReadOnly(); }
   bool IsLink() const override;
   const Type *GetDeclaredType() const override;
   bool IsLinkable() const override { return _inner && _inner->IsLinkable(); }
   bool IsArray() const override { return _inner && _inner->IsArray(); }
   bool HasFlag0x40() const override { return _inner && _inner->HasFlag0x40(); }
   bool HasFlag0x80() const override { return _inner && _inner->HasFlag0x80(); }
   bool HasFlag0x100() const override { return _inner && _inner->HasFlag0x100(); }
   const Version *GetVersion() const override { return _inner ? _inner->GetVersion() : nullptr; }
   bool IsCompatible(const Version *version) const override { return !_inner || _inner->IsCompatible(version); }
   bool IsSecret() const override { return _inner && _inner->IsSecret(); }
   bool HasFlag0x400() const override { return _inner && _inner->HasFlag0x400(); }
   uint32_t GetFlags() const override { return _inner ? _inner->GetFlags() : 0; }

private:
   const DataField *_inner;
   const Type *_type;
};

class SoapBinding : public Brask::ObjectImpl {
public:
   // The version must outlive the binding.
   SoapBinding(const Version *version, const Brask::Ref<Brask::Service::Logger> &logger, std::string name,
               std::string serverGuid);

   // Server side: the invoked method, its receiver and one argument per parameter; faults are
   // thrown for requests that do not fit the method.
   virtual void FindMethod(const Brask::Xml::ElementNode *element, Brask::Ref<ManagedMethod> &method,
                           Brask::Ref<MoRef> &receiver, MethodArgs &arguments, bool &synchronousTask);
   // Client side: the result stays unchanged for a method without result.
   virtual void DeserializeResponse(const ManagedMethod *method, const Brask::Xml::ElementNode *response,
                                    Brask::Ref<Any> &result);
   virtual SoapBinding *GetSoapBinding() { return this; }
   // taskForm false sends a task method under its name without "_Task".
   virtual void SerializeRequest(const ManagedMethod *method, const MoRef *receiver, const MethodArgs &arguments,
                                 bool taskForm, Brask::Writer &writer);
   virtual void SerializeResponse(Brask::Writer &writer, const ManagedMethod *method, const Any *result,
                                  bool synchronousTask);
   virtual MissingFieldList &GetMissingFields() { return _missingFields; }

   static std::string GetResponseElementName(const ManagedMethod *method, bool synchronousTask);

private:
   void ReadArguments(const ManagedMethod *method, const Brask::Xml::ElementNode *cursor,
                      class SoapDeserializationVisitor *reader, MethodArgs &arguments);
   [[noreturn]] void InvalidResponse();

   const Version *_version;
   MissingFieldList _missingFields;
   Brask::Ref<Brask::Service::Logger> _logger;
   std::string _name;
   std::string _serverGuid;
};

// Writes the outcome of one served invocation into the SOAP reply of its request.
class SoapActivationResponseImpl : public ActivationResponse, public Brask::ObjectImpl {
public:
   SoapActivationResponseImpl(const Version *version, Brask::Soap::Reply *reply, Brask::Service::Logger *logger,
                              Brask::Object *held1, Brask::Object *held2, std::string serverGuid);

   void SetMethod(ManagedMethod *method, bool synchronousTask);
   void SetResult(const Any *result) override;
   void SetFault(const MethodFault *fault) override;
   // For a request that could not be processed: the connection closes after the fault.
   void SetRequestError(const MethodFault *fault);
   void SetErrorInt(const MethodFault *fault);

private:
   Brask::Ref<Brask::Soap::Reply> _reply;
   Brask::Ref<Brask::Service::Logger> _logger;
   Brask::Ref<ManagedMethod> _method;
   bool _synchronousTask = false;
   Brask::Ref<Version> _version;
   Brask::Ref<Brask::Object> _held1;
   Brask::Ref<Brask::Object> _held2;
   std::string _serverGuid;
};

}  // namespace Pektra
