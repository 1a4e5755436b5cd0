#pragma once
// Fills the engine factories of the lower layers (the first-request reader's table, the front door's hand-off to
// the administration, the source engines' table) with the engines of this program. Called by the run sequence
// before any socket opens. Main thread only.

namespace engineRegistry {

void registerEngines();
// The source engines' table alone (part of registerEngines), for tests that run the relay and backup connectors.
void registerSourceEngines();

} // namespace engineRegistry
