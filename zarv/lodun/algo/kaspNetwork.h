#pragma once

// Network models of hosts and VMs. Their records are not built yet: a host or VM record that
// announces a network model does not read, and the model writes nothing.

#include <cstdio>

#include "tamsk/lib/brask/main/object.h"

class KaspNetHost : public Brask::ObjectImpl {
public:
   virtual void Dump(FILE *) const {}
   virtual bool Read(FILE *) { return false; }
};

class KaspNetVm : public Brask::ObjectImpl {
public:
   virtual void Dump(FILE *) const {}
   virtual bool Read(FILE *) { return false; }
   // The sum of the vNIC reservations.
   virtual uint32_t GetReservation() const { return 0; }
};
