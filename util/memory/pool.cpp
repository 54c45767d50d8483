#include "pool.h"

#include <new>

TMemoryPool::IGrowPolicy* TMemoryPool::TExpGrow::Instance() noexcept
{
    // Never destroyed: pools may grow during static destruction.
    alignas(TExpGrow) static char storage[sizeof(TExpGrow)];
    static TExpGrow* instance = new (storage) TExpGrow();
    return instance;
}

void TMemoryPool::AddChunk(size_t hint)
{
    const size_t dataLen = BlockSize_ > hint ? BlockSize_ : hint;
    size_t allocLen = dataLen + sizeof(TChunk);
    if (Options_.RoundChunkToPowerOfTwo) {
        allocLen = FastClp2(allocLen);
    }
    const IAllocator::TBlock block = Alloc_->Allocate(allocLen);
    if (Current_ != &Empty_) {
        MemoryAllocatedBeforeCurrent_ += Current_->Used();
        MemoryWasteBeforeCurrent_ += Current_->Left();
    }
    BlockSize_ = GrowPolicy_->Next(dataLen);
    TChunk* chunk = new (block.Data) TChunk(block.Len - sizeof(TChunk));
    chunk->Prev = Last_;
    chunk->Next = nullptr;
    if (Last_) {
        Last_->Next = chunk;
    } else {
        First_ = chunk;
    }
    Last_ = chunk;
    Current_ = chunk;
}

void TMemoryPool::DoClear(bool keepFirstChunk) noexcept
{
    while (Last_) {
        TChunk* chunk = Last_;
        if (keepFirstChunk && chunk == First_) {
            chunk->ResetChunk();
            Current_ = chunk;
            BlockSize_ = chunk->BlockLength() - sizeof(TChunk);
            MemoryAllocatedBeforeCurrent_ = 0;
            MemoryWasteBeforeCurrent_ = 0;
            return;
        }
        Last_ = chunk->Prev;
        if (Last_) {
            Last_->Next = nullptr;
        } else {
            First_ = nullptr;
        }
        Alloc_->Release(IAllocator::TBlock{chunk, chunk->BlockLength()});
    }
    Current_ = &Empty_;
    BlockSize_ = Origin_;
    MemoryAllocatedBeforeCurrent_ = 0;
    MemoryWasteBeforeCurrent_ = 0;
}
