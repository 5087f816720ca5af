/*
 * Collects the contents of the objects a graph walk reaches and hands them out in batches.
 * RetrieveNext steps the Graph, which obtains a NodeHelper per node from CreateNodeHelper; Update
 * fetches the object and feeds traversal values back to the graph, and Report passes the result to
 * AddResult. What does not fit the batch waits in _heldBack for the next call.
 */
#include "tamsk/lib/pektra/contentsRetriever.h"

#include "tamsk/lib/pektra/propertyProvider.h"

namespace Pektra {
namespace PropertyProviderGraph {

// Zero or less means no limit: -1 becomes 4294967295 in AddResult's unsigned comparison, a length
// no batch reaches.
ContentsRetriever::ContentsRetriever(AdapterServer *adapterServer, Rules *rules, int32_t maxObjects)
    : _adapterServer(adapterServer), _rules(rules), _maxObjects(maxObjects <= 0 ? -1 : maxObjects) {}

ContentsRetriever::~ContentsRetriever() {
   _heldBack.clear();
   _batch = nullptr;
   _graph.reset();
   _rules = nullptr;
   _helpers.clear();
}

bool ContentsRetriever::RetrieveNext(Brask::Ref<Batch> &out) {
   if (!_graph) {
      _graph = std::make_unique<Graph>(_rules.GetPtr(), this);
   }
   out = nullptr;
   _batch = new Batch();
   TakeHeldBack(_heldBack, *_batch, _maxObjects);
   // Stops once a result had to be held back. With a limit of 2 and three results, the third ends
   // the loop, false is returned and the next call delivers it first.
   while (_heldBack.empty() && _graph->Step()) {
   }
   out = _batch;
   _batch = nullptr;
   return _heldBack.empty();
}

Graph::NodeHelper *ContentsRetriever::CreateNodeHelper(MoRef *object, NodeType *nodeType, bool) {
   Brask::Ref<NodeHelper> helper(new NodeHelper(this, object, nodeType));
   // The graph gets a bare pointer; this list keeps the helper alive.
   _helpers.push_back(helper);
   return helper.GetPtr();
}

void ContentsRetriever::AddResult(Core::ObjectContent *content) {
   if (_batch && _batch->GetLength() != static_cast<uint32_t>(_maxObjects)) {
      _batch->Append(content);
   } else {
      _heldBack.emplace_back(content);
   }
}

void ContentsRetriever::NodeHelper::Update(bool isVisible, Graph::UpdateReceiver *receiver) {
   visible = isVisible;
   // Visibility may change on later calls, but the contents are fetched once.
   if (fetched) {
      return;
   }
   try {
      Brask::Ref<PropertyProvider> provider;
      retriever->_adapterServer->LookupObject(object.GetPtr(), provider);
      if (!provider) {
         receiver->ObjectMissing();
         return;
      }
      provider->_RetrieveContents(nodeType->fetchPaths, false, false, nullptr, false, fetched);
      if (fetched && nodeType->hasTraversalPaths && fetched->propSet) {
         // Testing before decrementing keeps the unsigned index from wrapping on an empty set.
         for (uint32_t i = fetched->propSet->GetLength(); i-- > 0;) {
            DynamicProperty *property = fetched->propSet->Get(i);
            if (nodeType->IsTraversalPath(property->name, false)) {
               receiver->PropertyUpdate(property->name, property->val.GetPtr());
            }
         }
      }
   } catch (const Brask::Exception &) {
      // An object that cannot be found or read contributes no edges; what was fetched is reported.
   }
}

void ContentsRetriever::NodeHelper::Report() {
   Brask::Ref<Core::ObjectContent> content;
   // Emptying fetched means a second Report adds nothing.
   content.Swap(fetched);
   if (!visible || !content) {
      return;
   }
   if (!nodeType->hasTraversalOnlyPaths) {
      retriever->AddResult(content.GetPtr());
      return;
   }
   // Properties fetched only for traversal are left out; the object itself is still reported, even
   // with both sets empty.
   Brask::Ref<Core::ObjectContent> filtered(new Core::ObjectContent());
   filtered->obj = content->obj;
   filtered->propSet = new DataArray<DynamicProperty>();
   filtered->missingSet = new DataArray<Core::MissingProperty>();
   if (nodeType->hasCollectedPaths) {
      for (uint32_t i = 0; content->propSet && i < content->propSet->GetLength(); ++i) {
         DynamicProperty *property = content->propSet->Get(i);
         if (!nodeType->IsTraversalOnlyPath(property->name, false)) {
            filtered->propSet->Append(property);
         }
      }
      for (uint32_t i = 0; content->missingSet && i < content->missingSet->GetLength(); ++i) {
         Core::MissingProperty *missing = content->missingSet->Get(i);
         if (!nodeType->IsTraversalOnlyPath(missing->path.text, false)) {
            filtered->missingSet->Append(missing);
         }
      }
   }
   retriever->AddResult(filtered.GetPtr());
}

}  // namespace PropertyProviderGraph
}  // namespace Pektra
