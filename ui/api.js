// The only module that touches the shell's bridge: one wrapper per command the
// page uses (arguments in the order of their keys), the player events, and the
// address of a cover image.
(() => {
  'use strict';
  const bridge = window.__cadenzaBridge;
  const call = (cmd, args) => bridge.call(cmd, args || {});
  const on = (event) => (callback) => bridge.subscribe(event, callback);

  window.CadenzaAPI = {
    // Library
    getMusicFolder: () => call('get_music_folder'),
    setMusicFolder: () => call('set_music_folder'),
    scanLibrary: () => call('scan_library'),
    refreshLibrary: () => call('refresh_library'),
    // The format and ReplayGain values of a track's file; null without a local file.
    getAudioInfo: (trackId) => call('library_get_audio_info', { trackId }),

    // Source, account and sign-in
    getActiveSource: () => call('get_active_source'),
    getServerUrl: () => call('get_server_url'),
    getDefaultServerUrl: () => call('get_default_server_url'),
    setServerUrl: (url) => call('set_server_url', { url }),
    getProfileUsername: () => call('get_profile_username'),
    profileLogin: (username, password) => call('profile_login', { username, password }),
    profileLogout: () => call('profile_logout'),
    openExternal: (url) => call('open_external', { url }),
    ssoStart: () => call('sso_start'),
    ssoPoll: (code) => call('sso_poll', { code }),

    // Offline copies, account data, upload and fetch
    downloadTrackOffline: (trackId) => call('download_track_offline', { trackId }),
    listDownloadedTrackIds: () => call('list_downloaded_track_ids'),
    getStats: () => call('get_stats'),
    getPlan: () => call('get_plan'),
    uploadTrack: () => call('upload_track'),
    pickAudioFiles: () => call('pick_audio_files'),
    uploadTrackPath: (path) => call('upload_track_path', { path }),
    getStorageUsage: () => call('get_storage_usage'),
    checkUpdate: () => call('check_update'),
    getFavorites: () => call('get_favorites'),
    setFavorite: (trackId, on) => call('set_favorite', { trackId, on }),
    getListenHistory: () => call('get_listen_history'),
    clearListenHistory: () => call('clear_listen_history'),
    fetchTrack: (query) => call('fetch_track', { query }),
    getAppInfo: () => call('get_app_info'),

    // Player
    playTracks: (trackIds, startIndex, shuffle) =>
      call('player_play_tracks', { trackIds, startIndex, shuffle }),
    playQueueIndex: (index) => call('player_play_queue_index', { index }),
    play: () => call('player_play'),
    pause: () => call('player_pause'),
    next: () => call('player_next'),
    prev: () => call('player_prev'),
    seek: (positionSecs) => call('player_seek', { positionSecs }),
    setVolume: (volume) => call('player_set_volume', { volume }),
    // Volume normalisation: mode "off", "track" or "album"; gains in dB.
    setReplayGain: (mode, preampDb, fallbackDb) => call('player_set_replay_gain', { mode, preampDb, fallbackDb }),
    getSnapshot: () => call('player_get_snapshot'),
    enqueue: (trackId) => call('player_enqueue', { trackId, manual: true }),
    enqueueAuto: (trackId) => call('player_enqueue', { trackId, manual: false }),
    playNextTrack: (trackId) => call('player_play_next_track', { trackId }),
    moveQueueItem: (from, to) => call('player_move_queue_item', { from, to }),
    clearQueue: () => call('player_clear_queue'),
    setSleepTimer: (minutes) => call('player_set_sleep_timer', { minutes }),
    cancelSleepTimer: () => call('player_cancel_sleep_timer'),

    // Lyrics
    getLyrics: (trackId, title, artist, durationSecs) =>
      call('get_lyrics', { trackId, title, artist, durationSecs }),

    // Remote control between devices
    remoteHeartbeat: (deviceId, name, platform, state, wait) =>
      call('remote_heartbeat', { deviceId, name, platform, state, wait }),
    remoteDevices: () => call('remote_devices'),
    remoteCommand: (deviceId, action, value) =>
      call('remote_command', { deviceId, action, value: value === undefined ? null : value }),
    remoteBye: (deviceId) => call('remote_bye', { deviceId }),
    remoteSetOutput: (deviceId) => call('remote_set_output', { deviceId }),

    // Playlists
    getPlaylists: () => call('get_playlists'),
    createPlaylist: (title, description) => call('create_playlist', { title, description }),
    updatePlaylist: (playlistId, title, description) =>
      call('update_playlist', { playlistId, title, description }),
    deletePlaylist: (playlistId) => call('delete_playlist', { playlistId }),
    addTrackToPlaylist: (playlistId, trackId) => call('add_track_to_playlist', { playlistId, trackId }),
    removeTrackFromPlaylist: (playlistId, trackId) =>
      call('remove_track_from_playlist', { playlistId, trackId }),

    // Events of the engine
    onPlayerState: on('player://state-changed'),
    onPlayerTick: on('player://position-tick'),
    onQueueChanged: on('player://queue-changed'),
    onSleepTimerFired: (callback) => bridge.subscribe('player://sleep-timer-fired', () => callback()),
    // The library scan's progress: {found, read}.
    onScanProgress: on('library://scan-progress'),
    // The window is about to close: a promise the callback answers is waited for.
    onClosing: (callback) => bridge.beforeClose(callback),

    // The image address of a track's `cover`: null for none, a server cover
    // (http or https, any letter case) unchanged, a local file through the shell.
    coverSrc(cover) {
      if (cover === null || cover === undefined || cover === '') return null;
      const text = String(cover);
      if (/^https?:\/\//i.test(text)) return text;
      return bridge.fileUrl(text);
    },
  };
})();
