"""Python interfaces of ZR: a binding to the native driver, a wrapper over the
HTTP interface, and command-line programs.

Submodules are imported on demand (`zr.wrapper`, `zr.kson`, `zr.kpath`, ...)."""
