#pragma once

// Registers, once per process, the fork handlers of the random-number generators: after
// fork() the forking thread of the parent reseeds its generators (the child keeps the
// sequences it inherited), and the entropy pool is never left locked in the child.
// Thread-safe; EntropyPool() calls it on every use.
void RNGInitAtForkHandlers();
