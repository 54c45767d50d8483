#pragma once

// Registration of a whole generated group of resources (tools/py_embed/packer.cpp) in
// the process-wide store (registry.h). A group is a table of entries whose keys and
// values lie in two blocks of the executable's static data; the table carries each
// key's hash (key_hash.h), computed when the group was packed, so that registering the
// group hashes no key.
//
//   [[gnu::section("kres_index")]] const NResource::TGroupEntry Entries[] = {...};
//   const NResource::TGroupRegistration Registration(Entries, std::size(Entries), Keys, Values);
//
// Registering a group is registering its entries one after another with TRegHelper: the
// same order, the same treatment of a key registered before.

#include <cstddef>
#include <cstdint>

namespace NResource {
// One resource: its key is keys[KeyOffset, KeyOffset + KeySize), its blob
// values[ValueOffset, ValueOffset + ValueSize); KeyHash is KeyHash(key).
struct TGroupEntry
{
    uint32_t KeyOffset;
    uint32_t KeySize;
    uint32_t ValueOffset;
    uint32_t ValueSize;
    uint32_t KeyHash;
};

// The store sizes its index by the length of the section kres_index, where generated
// groups put their tables.
static_assert(sizeof(TGroupEntry) == 20);

struct TGroupRegistration
{
    TGroupRegistration(const TGroupEntry* entries, size_t count, const char* keys, const char* values);
};
}
