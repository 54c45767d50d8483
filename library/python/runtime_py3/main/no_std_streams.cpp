// A Python program never uses the C++ standard stream objects (std::cout, std::cerr,
// std::clog, std::cin and their wide forms): its output goes through the interpreter
// and the core library's own streams, and every link checks that nothing in the
// program refers to them (tools/py_embed/check_std_streams.py). Yet each unit that
// includes <iostream>, as protobuf's headers do, constructs them at start through
// std::ios_base::Init, which also sets up the C++ library's whole locale: half a
// megabyte of that library's code and data touched by every start, for streams that
// are never written.
//
// The program's own units call the two functions below instead: hidden, they take the
// library's place for the program alone. A shared object that the program loads later
// binds to the library's, which constructs the streams for it as usual.

extern "C" void KSkipStdStreamsInit() noexcept
{ }

asm(".globl _ZNSt8ios_base4InitC1Ev\n"
    ".hidden _ZNSt8ios_base4InitC1Ev\n"
    ".set _ZNSt8ios_base4InitC1Ev, KSkipStdStreamsInit\n"
    ".globl _ZNSt8ios_base4InitD1Ev\n"
    ".hidden _ZNSt8ios_base4InitD1Ev\n"
    ".set _ZNSt8ios_base4InitD1Ev, KSkipStdStreamsInit\n");
