#pragma once

// The core library's non-cryptographic random numbers, from per-thread Mersenne twisters
// seeded from the entropy pool (util/random/entropy.h).
//
//   uint32_t x = RandomNumber<unsigned int>();
//   uint64_t i = RandomNumber<unsigned long>(n);   // uniform in [0, n); n must be positive
//
// unsigned char, unsigned short and unsigned int come from the thread's 32-bit generator
// (the low bits of one output), unsigned long from its 64-bit generator. Each thread has
// its own generators, created on first use and destroyed with the thread: no locking.

// The next value of the calling thread's generator of that width.
template <class T>
T RandomNumber();

// A uniform value in [0, max); max == 0 is a fatal failure.
template <class T>
T RandomNumber(T max);

template <>
unsigned char RandomNumber<unsigned char>();
template <>
unsigned short RandomNumber<unsigned short>();
template <>
unsigned int RandomNumber<unsigned int>();
template <>
unsigned long RandomNumber<unsigned long>();

template <>
unsigned int RandomNumber<unsigned int>(unsigned int max);
template <>
unsigned long RandomNumber<unsigned long>(unsigned long max);

// Reseeds the calling thread's two generators from the entropy pool; other threads'
// generators are untouched.
void ResetRandomState();
