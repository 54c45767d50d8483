#pragma once

// The id of the calling process.
int GetPID() noexcept;
