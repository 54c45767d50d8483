/*
 * Supplies inputs that are at their end from the start and outputs that discard what they are
 * given, plus one shared object that is both.
 */
#include "null.h"

#include <new>

TNullInput::TNullInput() noexcept = default;
TNullInput::~TNullInput() = default;

size_t TNullInput::DoRead(void*, size_t)
{
    return 0;
}

size_t TNullInput::DoSkip(size_t)
{
    return 0;
}

size_t TNullInput::DoNext(const void**, size_t)
{
    return 0;
}

TNullOutput::TNullOutput() noexcept = default;
TNullOutput::~TNullOutput() = default;

void TNullOutput::DoWrite(const void*, size_t)
{
}

TNullIO::TNullIO() noexcept = default;
TNullIO::~TNullIO() = default;

namespace NPrivate {
TNullIO& StdNullStream() noexcept
{
    // Stateless and never destroyed, so usable at any point of the process's life.
    alignas(TNullIO) static char storage[sizeof(TNullIO)];
    // The static has pointer type, so no destructor is registered for exit, and the language makes
    // concurrent first calls construct the object once.
    static TNullIO* instance = new (storage) TNullIO();
    return *instance;
}
}
