// A program with one ordinary static initialiser, for the processor check's tests: the
// check must end the process before that initialiser prints.

#include <cstdio>

namespace {
struct TLateInit
{
    TLateInit()
    {
        printf("initialiser ran\n");
    }
} LateInit;
}

int main()
{
    printf("main ran\n");
    return 0;
}
