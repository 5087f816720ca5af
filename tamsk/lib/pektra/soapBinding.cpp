#include "tamsk/lib/pektra/soapBinding.h"

#include <cstring>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"
#include "tamsk/lib/pektra/elementReaders.h"
#include "tamsk/lib/pektra/soapDeserializationVisitor.h"
#include "tamsk/lib/pektra/soapSerializationVisitor.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

namespace {

using Brask::Xml::ElementNode;

const std::string kUrnPrefix = "urn:";
const std::string kThis = "_this";
const std::string kResponseSuffix = "Response";
const std::string kFetch = "Fetch";
const std::string kProp = "prop";
const std::string kReturnVal = "returnval";
const std::string kTaskSuffix = "_Task";
const std::string kEmpty;

bool EndsWith(const std::string &text, const std::string &suffix) {
   return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void ThrowInvalidRequest(const std::string &message = std::string()) {
   Brask::Ref<Fault::InvalidRequest> fault(new Fault::InvalidRequest());
   fault->msg = message;
   fault->ThrowFault();
}

[[noreturn]] void ThrowSystemError(const char *reason) {
   Brask::Ref<Fault::SystemError> fault(new Fault::SystemError());
   fault->reason = reason;
   fault->ThrowFault();
}

[[noreturn]] void ThrowMethodNotFound(MoRef *receiver, const std::string &name) {
   Brask::Ref<Fault::MethodNotFound> fault(new Fault::MethodNotFound());
   fault->receiver = receiver;
   fault->method = name;
   fault->ThrowFault();
}

// Request elements are walked as sent: a nil element stays in place, so that one no parameter
// takes is left over.
ElementNode *ElementFrom(Brask::Xml::Node *node) {
   for (; node; node = node->GetNextSibling()) {
      if (node->GetType() == Brask::Xml::NodeType::Element) {
         return dynamic_cast<ElementNode *>(node);
      }
   }
   return nullptr;
}
ElementNode *FirstChild(const ElementNode *e) { return ElementFrom(e->GetFirstChild()); }
ElementNode *NextSibling(const ElementNode *e) { return ElementFrom(e->GetNextSibling()); }

bool IsFetch(const ManagedMethod *method) { return method->GetProperty() != nullptr; }

// A task method of a version without a task type of its own returns the served version's.
const Type *TaskTypeOf(const ManagedMethod *method, const Version *version) {
   const Type *type = method->GetTaskType();
   return type ? type : version->GetTaskType();
}

void WriteStart(Brask::Writer &writer, const std::string &name, const Version *version) {
   std::string text = Brask::FormatToString("<%1 xmlns=\"urn:%2\">", name, Version::GetWireNamespace(version));
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

void WriteEnd(Brask::Writer &writer, const std::string &name) {
   std::string text = Brask::FormatToString("</%1>", name);
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

void WriteLiteral(Brask::Writer &writer, const char *text) {
   writer.Write(text, static_cast<int32_t>(std::strlen(text)));
}

// The qualified names of fetched type and method names, which travel by wire name.
template <class T>
void ConvertText(uint32_t kind, const Version *version, const std::string &wire, T &out) {
   if (kind == kKindMethodName) {
      ManagedMethod *method = version->FindMethod(wire);
      if (!method) {
         throw Brask::NotFoundException();
      }
      out.text = method->GetQualifiedName();
   } else if (kind == kKindTypeName) {
      out.text = version->FindType(wire)->GetQualifiedName();
   } else {
      out.text = wire;
   }
}

template <class T>
void ConvertFetched(uint32_t kind, bool array, const Version *version, Brask::Ref<Any> &result) {
   if (array) {
      auto *texts = dynamic_cast<Array<std::string> *>(result.GetPtr());
      if (!texts) {
         return;
      }
      Brask::Ref<Array<T>> converted(new Array<T>());
      for (const std::string &wire : texts->GetValues()) {
         T value;
         ConvertText(kind, version, wire, value);
         converted->Append(value);
      }
      result = converted.GetPtr();
      return;
   }
   auto *text = dynamic_cast<Primitive<std::string> *>(result.GetPtr());
   if (!text) {
      return;
   }
   T value;
   ConvertText(kind, version, text->GetValue(), value);
   result = Box(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SoapReturnField

SoapReturnField::SoapReturnField(const ManagedMethod *method, bool synchronousTask, const Version *version)
    : _inner(method->GetResult()), _type(nullptr) {
   if (!_inner && (synchronousTask || !method->IsTask())) {
      _type = nullptr;
   } else if (IsFetch(method)) {
      _type = GetAnyType();
   } else if (method->IsTask() && !synchronousTask) {
      _type = TaskTypeOf(method, version);
   } else {
      _type = _inner->GetType();
   }
}

const std::string &SoapReturnField::GetName() const { return kReturnVal; }
const std::string &SoapReturnField::GetPrivilege() const { return _inner ? _inner->GetPrivilege() : kEmpty; }
bool SoapReturnField::IsLink() const { PEKTRA_NOT_REACHED(); }
const Type *SoapReturnField::GetDeclaredType() const { PEKTRA_NOT_REACHED(); }

// ---------------------------------------------------------------------------------------------
// SoapBinding

SoapBinding::SoapBinding(const Version *version, const Brask::Ref<Brask::Service::Logger> &logger, std::string name,
                         std::string serverGuid)
    : _version(version), _logger(logger), _name(std::move(name)), _serverGuid(std::move(serverGuid)) {}

std::string SoapBinding::GetResponseElementName(const ManagedMethod *method, bool synchronousTask) {
   if (IsFetch(method)) {
      return kFetch + kResponseSuffix;
   }
   const std::string &wsdl = method->GetWsdlName();
   if (method->IsTask() && synchronousTask && wsdl.size() >= kTaskSuffix.size()) {
      return wsdl.substr(0, wsdl.size() - kTaskSuffix.size()) + kResponseSuffix;
   }
   return wsdl + kResponseSuffix;
}

void SoapBinding::FindMethod(const ElementNode *element, Brask::Ref<ManagedMethod> &method, Brask::Ref<MoRef> &receiver,
                             MethodArgs &arguments, bool &synchronousTask) {
   const std::string &name = element->GetName();
   ElementNode *self = FirstChild(element);
   if (!self || self->GetName() != kThis) {
      ThrowInvalidRequest();
   }
   Brask::Ref<SoapDeserializationVisitor> reader;
   CreateSoapDeserializationVisitor(_version, self, reader, GetMoRefType(), true);
   Brask::Ref<Any> value;
   DeserializeValue(reader.GetPtr(), value, &defaultMoRefDefaults);
   if (!value) {
      ThrowInvalidRequest();
   }
   receiver = NarrowValue<MoRef>(value.GetPtr());
   auto *type = NarrowValue<const ManagedObjectType>(receiver->GetObjectType());
   ElementNode *cursor = NextSibling(self);

   if (name == kFetch) {
      if (!cursor || NextSibling(cursor)) {
         ThrowInvalidRequest();
      }
      const ManagedProperty *property = type->FindProperty(GetElementText(*cursor));
      if (!property) {
         ThrowInvalidRequest();
      }
      ManagedMethod *getter = property->GetGetter();
      if (!getter || !getter->IsCompatible(_version)) {
         ThrowMethodNotFound(receiver.GetPtr(), name);
      }
      method = getter;
      return;
   }
   ManagedMethod *found = type->FindMethodByWsdlName(name);
   if (!found || !found->IsCompatible(_version)) {
      ThrowMethodNotFound(receiver.GetPtr(), name);
   }
   method = found;
   ReadArguments(found, cursor, reader.GetPtr(), arguments);
   synchronousTask = !EndsWith(name, kTaskSuffix);
}

void SoapBinding::ReadArguments(const ManagedMethod *method, const ElementNode *cursor,
                                SoapDeserializationVisitor *reader, MethodArgs &arguments) {
   const std::vector<const DataField *> &parameters = method->GetParameters();
   arguments.reserve(parameters.size());
   for (const DataField *parameter : parameters) {
      bool present = false;
      if (parameter->IsCompatible(_version)) {
         present = cursor && !Brask::Xml::IsNilElement(*cursor) && cursor->GetName() == parameter->GetWsdlName();
         if (!present && !parameter->IsOptional()) {
            ThrowInvalidRequest(parameter->GetWsdlName());
         }
      }
      if (!present) {
         Brask::Ref<Any> absent;
         if (parameter->GetType()->GetKind() == kKindArray) {
            static_cast<const ArrayType *>(parameter->GetType())->CreateInstance(absent);
         }
         arguments.push_back(absent);
         continue;
      }
      reader->Reset(const_cast<ElementNode *>(cursor), parameter->GetType());
      Brask::Ref<Any> value;
      DeserializeValue(reader, value, &defaultMoRefDefaults);
      arguments.push_back(value);
      const std::string &current = cursor->GetName();
      do {
         cursor = NextSibling(cursor);
      } while (cursor && cursor->GetName() == current);
   }
   if (cursor) {
      ThrowInvalidRequest();
   }
}

void SoapBinding::SerializeResponse(Brask::Writer &writer, const ManagedMethod *method, const Any *result,
                                    bool synchronousTask) {
   const DataField *declared = method->GetResult();
   if (!result && ((declared && !declared->IsOptional()) || (method->IsTask() && !synchronousTask))) {
      ThrowSystemError("Missing non-optional field");
   }
   std::string name = GetResponseElementName(method, synchronousTask);
   WriteStart(writer, name, _version);
   SoapReturnField field(method, synchronousTask, _version);
   SoapSerializationVisitor visitor(writer, _version, _serverGuid.c_str(), nullptr,
                                    SoapSerializationVisitor::kWrapFaults);
   if (field.GetType()) {
      SerializeField(&field, result, visitor, 0);
   }
   WriteEnd(writer, name);
}

void SoapBinding::SerializeRequest(const ManagedMethod *method, const MoRef *receiver, const MethodArgs &arguments,
                                   bool taskForm, Brask::Writer &writer) {
   if (!method->IsCompatible(_version)) {
      ThrowInvalidRequest(Brask::FormatToString("Method \"%1\"%2\"%3\".", method->GetName(),
                                                " is not defined in version ", _version->GetKey()));
   }
   SoapSerializationVisitor visitor(writer, _version, _serverGuid.c_str(), nullptr,
                                    SoapSerializationVisitor::kWrapFaults);
   std::string name;
   if (IsFetch(method)) {
      name = kFetch;
   } else {
      name = method->GetWsdlName();
      if (!taskForm && method->IsTask() && EndsWith(name, kTaskSuffix)) {
         name.resize(name.size() - kTaskSuffix.size());
      }
   }
   WriteStart(writer, name, _version);
   CustomDataFieldImpl self(kThis, GetMoRefType(), _version);
   if (IsFetch(method)) {
      if (!arguments.empty()) {
         ThrowInvalidRequest();
      }
      CustomDataFieldImpl prop(kProp, GetType<std::string>(), _version);
      SerializeField(&self, receiver, visitor, 0);
      Brask::Ref<Any> propertyName(Box(method->GetProperty()->GetName()));
      SerializeField(&prop, propertyName.GetPtr(), visitor, 0);
   } else {
      const std::vector<const DataField *> &parameters = method->GetParameters();
      if (parameters.size() != arguments.size()) {
         ThrowInvalidRequest();
      }
      SerializeField(&self, receiver, visitor, 0);
      for (size_t i = 0; i < parameters.size(); ++i) {
         SerializeField(parameters[i], arguments[i].GetPtr(), visitor, 0);
      }
   }
   WriteEnd(writer, name);
}

void SoapBinding::InvalidResponse() {
   if (_logger && _logger->level >= Brask::Service::kLogError) {
      Brask::Service::Log(_logger, Brask::Service::kLogError, "SoapBinding::DeserializeResponse - invalid response");
   }
   ThrowSystemError("Invalid response");
}

void SoapBinding::DeserializeResponse(const ManagedMethod *method, const ElementNode *response,
                                      Brask::Ref<Any> &result) {
   if (!response || response->GetName() != GetResponseElementName(method, false)) {
      InvalidResponse();
   }
   const DataField *declared = method->GetResult();
   const Type *expected = nullptr;
   if (!declared || !declared->GetType()) {
      if (!method->IsTask()) {
         return;
      }
      expected = TaskTypeOf(method, _version);
   } else {
      expected = method->IsTask() ? TaskTypeOf(method, _version) : declared->GetType();
   }
   ElementNode *value = Brask::Xml::GetFirstChildElement(response);
   std::string xsiType;
   bool asAny = IsFetch(method) && value && value->GetAttribute("xsi:type", xsiType);
   if (asAny) {
      expected = GetAnyType();
   }
   if (!value) {
      if (method->IsTask() || !declared || !declared->IsOptional()) {
         InvalidResponse();
      }
      if (declared->GetType()->GetKind() == kKindArray) {
         static_cast<const ArrayType *>(declared->GetType())->CreateInstance(result);
      }
      return;
   }
   Brask::Ref<SoapDeserializationVisitor> reader;
   CreateSoapDeserializationVisitor(_version, value, reader, expected, true);
   DeserializeValue(reader.GetPtr(), &_missingFields, result, &defaultMoRefDefaults);
   if (!asAny || !declared) {
      return;
   }
   const Type *fetched = declared->GetType();
   bool array = fetched->GetKind() == kKindArray;
   uint32_t kind = array ? static_cast<const ArrayType *>(fetched)->GetItemType()->GetKind() : fetched->GetKind();
   switch (kind) {
   case kKindMethodName:
      ConvertFetched<MethodName>(kind, array, _version, result);
      break;
   case kKindTypeName:
      ConvertFetched<TypeName>(kind, array, _version, result);
      break;
   case kKindPropertyPath:
      ConvertFetched<PropertyPath>(kind, array, _version, result);
      break;
   default:
      break;
   }
}

// ---------------------------------------------------------------------------------------------
// SoapActivationResponseImpl

SoapActivationResponseImpl::SoapActivationResponseImpl(const Version *version, Brask::Soap::Reply *reply,
                                                       Brask::Service::Logger *logger, Brask::Object *held1,
                                                       Brask::Object *held2, std::string serverGuid)
    : _reply(reply),
      _logger(logger),
      _version(const_cast<Version *>(version)),
      _held1(held1),
      _held2(held2),
      _serverGuid(std::move(serverGuid)) {}

void SoapActivationResponseImpl::SetMethod(ManagedMethod *method, bool synchronousTask) {
   _method = method;
   _synchronousTask = synchronousTask;
}

void SoapActivationResponseImpl::SetResult(const Any *result) {
   Brask::Ref<SoapBinding> binding(new SoapBinding(_version.GetPtr(), _logger, "", _serverGuid));
   binding->SerializeResponse(*_reply, _method.GetPtr(), result, _synchronousTask);
   _reply->Complete();
}

void SoapActivationResponseImpl::SetFault(const MethodFault *fault) {
   _reply->ResetToError();
   SetErrorInt(fault);
}

void SoapActivationResponseImpl::SetRequestError(const MethodFault *fault) {
   _reply->ResetToErrorAndClose();
   SetErrorInt(fault);
}

void SoapActivationResponseImpl::SetErrorInt(const MethodFault *thrown) {
   const Version *version = _version.GetPtr();
   const Type *written = Type::FindAncestor(thrown->GetType(), version);
   bool declared = written && NarrowValue<const DataObjectType>(written)->IsA(GetRuntimeFaultType());
   if (written && !declared && _method) {
      std::vector<const DataObjectType *> faults;
      _method->GetFaults(faults);
      for (const DataObjectType *f : faults) {
         declared = declared || NarrowValue<const DataObjectType>(written)->IsA(f);
      }
   }
   Brask::Ref<MethodFault> replacement;
   const MethodFault *fault = thrown;
   if (!declared) {
      replacement = new Fault::SystemError();
      replacement->msg = thrown->GetType()->GetQualifiedName();
      static_cast<Fault::SystemError *>(replacement.GetPtr())->reason = "Invalid fault";
      if (_logger && _logger->level >= Brask::Service::kLogError) {
         Brask::Service::Log(_logger, Brask::Service::kLogError, "Method %1 threw undeclared fault of type %2",
                             _method ? _method->GetQualifiedName() : std::string("Unknown"),
                             (written ? written : thrown->GetType())->GetQualifiedName());
      }
      fault = replacement.GetPtr();
      // The detail is named after the fault that is written, not the one that was thrown.
      written = Type::FindAncestor(fault->GetType(), version);
   }
   auto *type = NarrowValue<const DataObjectType>(written);
   WriteLiteral(*_reply, "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>");
   Brask::Xml::EscapeText(*_reply, fault->msg);
   WriteLiteral(*_reply, "</faultstring><detail>");
   std::string rootName = type->GetWsdlName() + "Fault";
   SoapSerializationVisitor visitor(*_reply, version, _serverGuid.c_str(), rootName.c_str(), 0);
   Serialize(fault, visitor, 0);
   WriteLiteral(*_reply, "</detail></soapenv:Fault>");
   _reply->CompleteFault();
}

}  // namespace Pektra
