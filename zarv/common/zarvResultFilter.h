#pragma once

// The agent's result filter: when a stored or received data object is read, the properties that
// the reading version lacks get values here, from a table of defaults read at start-up and, for a
// few well-known properties, from the object itself.

#include <map>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/deserializeVisitor.h"

class ZarvResultFilter : public virtual Pektra::ResultFilter, public Brask::ObjectImpl {
public:
   // Reads the table "zarvResultFilter.xml" from the directory (with its trailing '/'); throws
   // what the reading throws, or NotInitializedException for a file without a table.
   explicit ZarvResultFilter(const std::string &directory);

   // Builds the filter from the install directory's table (or the given directory's) and installs
   // it as the process-wide filter; false, logged, with the previous filter kept, when that fails.
   static bool Init();
   static bool Init(const std::string &directory);
   // The process-wide filter; null before Init succeeded.
   static Brask::Ref<ZarvResultFilter> Get();

   // Gives each listed property its default, where there is one; a default that cannot be set
   // passes its exception on.
   void Filter(void *first, void *second, Pektra::MissingFieldList *missing, void *fourth) override;

private:
   // A new value for the property of the object, or null.
   Brask::Ref<Pektra::Any> FindDefault(Pektra::DataObject *object, const Pektra::DataProperty *property) const;
   void Load(const std::string &path);

   std::map<const Pektra::DataField *, Brask::Ref<Pektra::Any>> _defaults;
};
