/* Added to the default linker script of the Python programs (KPython.cmake).

   The destructors of protobuf's default instances run at exit, one from every
   message type. They do nothing, but each one lies beside its message's other
   code, so running them at exit maps a page of nearly every unit with messages
   (and the pages the kernel maps around it) at the end of every run. Gathered
   here, they take a page or two. */
SECTIONS
{
  .text.exit_dtors :
  {
    *(.text._ZN*DefaultTypeInternalD2Ev .text._ZN*DefaultTypeInternalD1Ev)
  }
}
INSERT BEFORE .text;
