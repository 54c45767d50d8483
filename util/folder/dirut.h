#pragma once

// Folder helpers: creating a directory with its missing parents, and the last component
// of a path. Thread-safe as far as the file system is.

// Creates `path` and its missing parents with permission bits `mode`. Returns normally
// when `path` is a directory afterwards; throws TSystemError "failed to create
// directory <path>" otherwise.
void MakePathIfNotExist(const char* path, int mode = 0777);

// The part of `path` after its last '/', or `path` itself without one. Points into
// the argument.
const char* GetFileNameComponent(const char* path) noexcept;
