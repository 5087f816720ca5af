#pragma once

// Least form of the framework fault raised for a managed object that is not (or no longer) served,
// until the framework's generated fault types take its place. It has the shape callers rely on: the
// fault with its "obj" field, raised inside its exception form, which is a framework exception.

#include <string>

#include "tamsk/lib/brask/main/exception.h"

namespace Pektra {
namespace Fault {

class ManagedObjectNotFound {
public:
   class Exception;

   // The text form of the managed-object reference that was not found.
   std::string obj;
};

class ManagedObjectNotFound::Exception : public Brask::Exception {
public:
   explicit Exception(const ManagedObjectNotFound &fault)
       : Brask::Exception("Fault cause: pektl.fault.ManagedObjectNotFound\n"), _fault(fault) {}
   Exception(const Exception &) = default;

   Brask::Exception *Clone() const override { return new Exception(*this); }
   [[noreturn]] void Throw() const override { throw Exception(*this); }

   const ManagedObjectNotFound *GetFault() const noexcept { return &_fault; }

private:
   ManagedObjectNotFound _fault;
};

}  // namespace Fault
}  // namespace Pektra
