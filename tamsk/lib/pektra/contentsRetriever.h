#pragma once

// One-shot retrievals: one pass of a traversal graph over the objects that the rules reach, each
// object fetched once from its property provider, results handed out in batches of at most
// maxObjects objects (a result that does not fit waits for the next call).

#include <cstdint>
#include <memory>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/pektra/propertyProviderGraph.h"

namespace Pektra {
namespace PropertyProviderGraph {

class ContentsRetriever : public Brask::ObjectImpl, public virtual Graph::NodeHelperFactory {
public:
   using Batch = DataArray<Core::ObjectContent>;

   class NodeHelper : public Brask::ObjectImpl, public virtual Graph::NodeHelper {
   public:
      NodeHelper(ContentsRetriever *retriever, MoRef *object, NodeType *nodeType)
          : object(object), nodeType(nodeType), retriever(retriever) {}

      void Update(bool visible, Graph::UpdateReceiver *receiver) override;
      void Report() override;
      void Removed() override {}

      Brask::Ref<MoRef> object;
      NodeType *nodeType;
      ContentsRetriever *retriever;
      bool visible = false;
      Brask::Ref<Core::ObjectContent> fetched;
   };

   // A maxObjects of 0 or less means no limit.
   ContentsRetriever(AdapterServer *adapterServer, Rules *rules, int32_t maxObjects);
   ~ContentsRetriever() override;

   // The next batch (possibly empty); true when the retrieval is complete.
   bool RetrieveNext(Brask::Ref<Batch> &out);
   Graph::NodeHelper *CreateNodeHelper(MoRef *object, NodeType *nodeType, bool isRoot) override;

private:
   void AddResult(Core::ObjectContent *content);

   AdapterServer *_adapterServer;
   std::vector<Brask::Ref<NodeHelper>> _helpers;
   Brask::Ref<Rules> _rules;
   std::unique_ptr<Graph> _graph;
   int32_t _maxObjects;
   Brask::Ref<Batch> _batch;
   std::vector<Brask::Ref<Core::ObjectContent>> _heldBack;
};

}  // namespace PropertyProviderGraph
}  // namespace Pektra
