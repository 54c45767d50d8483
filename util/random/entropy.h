#pragma once

// The process-wide entropy pool: an endless input stream of pseudo-random bytes, seeded
// once (on first use) from facts about the host and the process, compressed, hashed and
// permuted. Every read takes the pool's lock, so threads draw disjoint parts of it.
// Not for cryptography.
//
//   TMersenne<unsigned long> rng(EntropyPool());

class IInputStream;

// The pool, created on first use. Throws when collecting the host facts fails; the next
// call then tries again.
IInputStream& EntropyPool();

// A stream of bytes from the calling thread's generators (RandomNumber), never ending.
IInputStream& Seed();

namespace NPrivate {
// For the fork handlers (init_atfork.cpp): before fork() the pool (and its creation)
// is locked, after it the lock is released in the parent and in the child, so that no
// other thread's read can leave it locked in the child.
void LockEntropyPoolForFork() noexcept;
void UnlockEntropyPoolAfterFork() noexcept;
}
