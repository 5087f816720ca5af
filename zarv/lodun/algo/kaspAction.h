#pragma once

// Actions of recommendations. So far only what the domain needs of its pending actions: each
// writes its own record.

#include <cstdio>

#include "tamsk/lib/brask/main/object.h"

class KaspActionBase : public Brask::ObjectImpl {
public:
   virtual void Dump(FILE *file) const = 0;
};
