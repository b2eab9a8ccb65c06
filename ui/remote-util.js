// Pure helpers of the remote-control module: device identity and names, the
// heartbeat back-off, reading received commands, the mirrored device's
// extrapolated position and texts, and the rows of the devices dialog. Nothing
// here touches the page, so node's test runner loads it as it is.
(() => {
  'use strict';

  const NAMES = {
    windows: 'Computer',
    macos: 'Mac',
    linux: 'Computer',
    android: 'Telefono',
    ios: 'iPhone',
  };

  // The name this device announces, from the platform text of the app info.
  function deviceName(platform) {
    return Object.prototype.hasOwnProperty.call(NAMES, platform) ? NAMES[platform] : 'Dispositivo';
  }

  // "dev_", the digits of a random number in base 36, the time in base 36.
  function newDeviceId(random = Math.random, now = Date.now()) {
    const digits = random().toString(36).replace(/^0\./, '').replace(/\./g, '');
    return `dev_${digits}${Math.floor(now).toString(36)}`;
  }

  // The wait before the next heartbeat after `failures` failed turns in a row.
  function backoffMs(failures) {
    return Math.min(30000, 3000 * Math.max(0, failures));
  }

  const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
  const SIMPLE = new Set(['play', 'pause', 'next', 'prev', 'shuffle_queue']);
  const NUMBERED = new Set(['seek', 'volume', 'play_queue_index']);

  // A received command as the page executes it, or null when it is to be
  // ignored (an action from a newer version, a value of the wrong kind).
  function readCommand(command) {
    if (!command || typeof command !== 'object') return null;
    const { action, value } = command;
    if (SIMPLE.has(action)) return { action };
    if (NUMBERED.has(action)) return isNumber(value) ? { action, value } : null;
    if (action === 'play_tracks') {
      if (!value || typeof value !== 'object' || !Array.isArray(value.trackIds)) return null;
      return {
        action,
        trackIds: value.trackIds,
        startIndex: isNumber(value.startIndex) ? value.startIndex : 0,
        shuffle: value.shuffle === true,
      };
    }
    if (action === 'take_over') {
      if (!value || typeof value !== 'object' || !Array.isArray(value.queue) || value.queue.length === 0) return null;
      // A position under a second is not worth a seek; a paused playback
      // arrives paused.
      const position = isNumber(value.position) ? value.position : 0;
      return {
        action,
        queue: value.queue,
        index: isNumber(value.index) ? value.index : 0,
        seekTo: position > 1 ? position : null,
        pause: value.isPlaying === false,
      };
    }
    return null;
  }

  const finite = (v) => (isNumber(v) && v > 0 ? v : 0);

  // Where the mirrored device is now: its last position, plus the time since it
  // was measured while it plays, never past the duration when that is known.
  function shownPosition(state, now) {
    if (!state) return 0;
    let position = finite(state.position);
    if (state.isPlaying && isNumber(state.at) && now > state.at) position += (now - state.at) / 1000;
    const duration = finite(state.duration);
    return duration > 0 ? Math.min(position, duration) : position;
  }

  // Only addresses mean the same thing on every device; another device's file
  // paths mean nothing here.
  function remoteCover(cover) {
    return typeof cover === 'string' && /^https?:\/\//i.test(cover) ? cover : null;
  }

  const SU = (name) => `  ·  su ${name}`;

  // What the bar and the right panel show for the mirrored device at `now`.
  function mirrorView(state, name, now) {
    const title = state && state.title ? String(state.title) : '';
    const artist = state && state.artist ? String(state.artist) : '';
    const duration = finite(state && state.duration);
    const position = shownPosition(state, now);
    return {
      title: title || 'Nessun brano',
      artist: artist + SU(name),
      panelTitle: title || 'Nessun brano',
      panelArtist: title ? artist + SU(name) : artist,
      cover: remoteCover(state && state.cover),
      isPlaying: !!(state && state.isPlaying),
      position,
      duration,
      percent: duration > 0 ? Math.min(100, (position / duration) * 100) : 0,
    };
  }

  // The mirrored state after a start or skip shown before the output confirms it.
  function optimisticState(previous, track, queue, index, now) {
    const base = previous && typeof previous === 'object' ? previous : {};
    const duration = finite(track.durationSecs) || finite(track.duration);
    return {
      ...base,
      title: track.title ?? null,
      artist: track.artist || '',
      trackId: track.id,
      cover: track.cover || null,
      isPlaying: true,
      position: 0,
      duration,
      queue: Array.isArray(queue) ? queue : Array.isArray(base.queue) ? base.queue : [],
      index: isNumber(index) ? index : isNumber(base.index) ? base.index : 0,
      at: now,
    };
  }

  // The ids a redirected start sends (at most 300) and the start index among
  // them. A start beyond the first 300 sends the 300 ids from the start on, so
  // that the output begins with the track that was chosen.
  function startWindow(trackIds, startIndex) {
    const ids = Array.isArray(trackIds) ? trackIds : [];
    const start = Number.isInteger(startIndex) && startIndex > 0 && startIndex < ids.length ? startIndex : 0;
    if (start < 300) return { trackIds: ids.slice(0, 300), startIndex: start };
    return { trackIds: ids.slice(start, start + 300), startIndex: 0 };
  }

  // The output named by a device list: the first device both output and online.
  function outputOf(devices) {
    if (!Array.isArray(devices)) return null;
    const d = devices.find((x) => x && x.isOutput && x.online);
    return d ? d.id : null;
  }

  function devicesNote(devices) {
    if (!Array.isArray(devices)) return "Il telecomando funziona solo con l'account Tessera connesso.";
    const online = devices.filter((d) => d && d.online).length;
    return online <= 1
      ? 'Apri Cadenza con lo stesso account su un altro dispositivo e comparirà qui.'
      : "Scegli da dove far uscire l'audio: tutto il resto si comanda dalla barra, da qualsiasi dispositivo.";
  }

  // One row per online device, in the order of the list.
  function deviceRows(devices, selfId) {
    if (!Array.isArray(devices)) return [];
    return devices
      .filter((d) => d && d.online)
      .map((d) => {
        const self = d.id === selfId;
        const output = !!d.isOutput;
        const icon = d.platform === 'android' || d.platform === 'ios' ? '📱' : '💻';
        const name = d.name ? String(d.name) : '';
        const first = `${icon} ${name}${self ? ' (questo dispositivo)' : ''}${output ? '  🔊' : ''}`;
        let second = 'Tocca per spostare l\'audio qui';
        if (output) {
          const s = d.state && typeof d.state === 'object' ? d.state : {};
          if (s.title) {
            second = `${s.isPlaying ? '▶ ' : '⏸ '}${s.title}${s.artist ? ` · ${s.artist}` : ''}`;
          } else {
            second = 'Audio da qui';
          }
        }
        return { id: d.id, name, self, output, first, second };
      });
  }

  globalThis.CadenzaRemoteUtil = {
    deviceName,
    newDeviceId,
    backoffMs,
    readCommand,
    shownPosition,
    remoteCover,
    mirrorView,
    optimisticState,
    startWindow,
    outputOf,
    devicesNote,
    deviceRows,
  };
})();
