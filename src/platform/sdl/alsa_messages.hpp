#pragma once
// The ALSA library, which SDL opens for its ALSA driver, prints its own complaints
// on standard error while SDL probes the devices ("cannot find card '0'", "Unknown
// PCM default" on a machine without a sound card): eight lines on every start,
// whatever the program was asked to do. They are ALSA's, not the engine's: they go
// to the program's log instead, which is silent unless CADENZA_LOG asks.
//
// Threads: called by the audio engine thread before SDL's audio starts; ALSA keeps
// the handler in one global, set once.

namespace cadenza {

// Points ALSA's error messages at the log. Nothing happens where ALSA is not
// installed; SDL then uses another driver or none.
void route_alsa_messages_to_log();

} // namespace cadenza
