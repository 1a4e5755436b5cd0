#pragma once
// Fills the engine factories of the lower layers (the first-request reader's table, the front door's hand-off to
// the administration) with the engines of this program. Called by the run sequence before any socket opens.
// Main thread only.

namespace engineRegistry {

void registerEngines();

} // namespace engineRegistry
