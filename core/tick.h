// The refresh the platform asks for with melvar_tick.
#ifndef MELVAR_CORE_TICK_H
#define MELVAR_CORE_TICK_H

namespace melvar::core {

// `reset`: the counters are read and become the base, and no speed is computed from the time
// before (after a sleep, a failure or a change of source).
void tick(bool reset);

}  // namespace melvar::core

#endif  // MELVAR_CORE_TICK_H
