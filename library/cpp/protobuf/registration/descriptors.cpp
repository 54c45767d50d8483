/*
 * Collects the descriptor tables handed over during static initialisation and registers them with
 * protobuf in one later pass. A runner either registers its table at once or queues it; after the
 * pass a flag sends later runners straight to registration.
 */
#include "descriptors.h"

#include <vector>

namespace {
struct TDeferred
{
    std::vector<const google::protobuf::internal::DescriptorTable*> Tables;
    bool Added = false;
};

// Constructed on first use: the runners run during static initialisation.
TDeferred& Deferred()
{
    static TDeferred deferred;
    return deferred;
}
}

namespace NKProto {
TDescriptorsRunner::TDescriptorsRunner(const google::protobuf::internal::DescriptorTable* table)
{
    TDeferred& deferred = Deferred();
    // A weak symbol that nothing defines has a null address, so this tests whether the program
    // asked for deferral.
    if (&KProtoDeferDescriptors == nullptr || deferred.Added) {
        google::protobuf::internal::AddDescriptorsRunner add(table);
        return;
    }
    deferred.Tables.push_back(table);
}
}

void KProtoAddDeferredDescriptors()
{
    TDeferred& deferred = Deferred();
    if (deferred.Added) {
        return;
    }
    // Set before the loop, so that a runner constructed meanwhile registers directly instead of
    // growing the vector being iterated.
    deferred.Added = true;
    for (const auto* table : deferred.Tables) {
        google::protobuf::internal::AddDescriptorsRunner add(table);
    }
    deferred.Tables.clear();
    deferred.Tables.shrink_to_fit();
}
