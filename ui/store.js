// The page's one state object. Every module reads and writes it directly; only
// presentation state lives here, the library and the queue are the core's.
window.Cadenza = {
  tracks: [], // TrackDto[] of the active library
  playlists: [], // Playlist[] of the active library
  queue: [], // QueueItem[] as last reported by the engine
  currentTrackIndex: -1, // index in `queue` of the entry being played
  currentView: 'all', // key of the view in front
  activeSource: 'device', // "device" or "profile"
  downloadedIds: new Set(), // server tracks downloaded for offline use since start
};
