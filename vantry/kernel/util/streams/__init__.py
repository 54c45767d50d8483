"""Binary streams of the kernel: the codec `StreamBase` and the zlib carrier."""
