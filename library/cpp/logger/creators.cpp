/*
 * Lets the uninitialized creator resolve the name, then builds the backend it settled on.
 */
#include "creators.h"

#include "uninitialized_creator.h"

THolder<TLogBackend> CreateLogBackend(const TString& name, ELogPriority priority, bool threaded)
{
    TLogBackendCreatorUninitialized creator;
    creator.InitCustom(name, priority, threaded);
    return creator.CreateLogBackend();
}
