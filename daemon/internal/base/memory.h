// Memory the process freed, handed back to the system.
#pragma once

namespace quiv::base {

// Returns the allocator's free pages (of every arena, the threads' included) to the system, so that
// the resident set of a quiet process falls back near its start after a burst took memory: a burst
// of connections, the workers it called up, uploads dropped unfinished. Costs a walk of the heap:
// for the end of a burst, not for every free.
void GiveBackMemory();

}  // namespace quiv::base
