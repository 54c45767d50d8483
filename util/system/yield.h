#pragma once

// Giving up the processor from a waiting loop. Stateless; callable from any thread.

// Lets another runnable thread take the processor (sched_yield).
void SchedYield() noexcept;
// The same; the name the spinning waits use.
void ThreadYield() noexcept;
