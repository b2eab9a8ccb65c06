// Remote control between the devices of one account. Exactly one device is the
// audio output; the others mirror its player bar and command it.
//
// Presence: while the account library is active this device sends a heartbeat
// that carries its playback state and that the server holds open until it has a
// command for it (a long poll), plus one extra heartbeat at every local change.
// Commands received are executed on the local engine.
//
// Mirroring: when the server names another device as the output, the bar and the
// right panel show that device's track, its position extrapolated between
// reports, and the bar's controls command it. The player module is not aware of
// this: the handlers below catch the bar's events in the capture phase at the
// document and stop them before the player's own handlers see them.
//
// Everything runs on the page's one script thread, interleaved at the waits: the
// long poll and a push may be in flight together, and both answers are handled.
(() => {
  'use strict';
  const R = globalThis.CadenzaRemoteUtil;
  const PU = globalThis.CadenzaPlayerUtil;
  const $ = (id) => document.getElementById(id);
  const api = () => window.CadenzaAPI;
  const toast = (message) => window.CadenzaPlayer.showToast(message);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const ignore = () => {};

  const el = {
    devicesBtn: $('devicesBtn'),
    modal: $('devicesModal'),
    close: $('devicesClose'),
    nota: $('devicesNota'),
    list: $('devicesList'),
    cover: $('cover'),
    title: $('title'),
    artist: $('artist'),
    playPause: $('playPauseBtn'),
    prev: $('prevBtn'),
    next: $('nextBtn'),
    progress: $('progress'),
    currentTime: $('currentTime'),
    duration: $('duration'),
    volume: $('volumeSlider'),
    npTitle: $('npTitle'),
    npArtist: $('npArtist'),
    npCover: $('npCover'),
    panel: $('nowPanel'),
  };

  // ---- identity ----

  const ID_KEY = 'cadenza_device_id';
  let deviceId = null;
  function ownId() {
    if (deviceId) return deviceId;
    try {
      deviceId = window.localStorage.getItem(ID_KEY);
      if (!deviceId) {
        deviceId = R.newDeviceId();
        window.localStorage.setItem(ID_KEY, deviceId);
      }
    } catch {
      // Without usable storage the id lasts for this run.
      deviceId = deviceId || R.newDeviceId();
    }
    return deviceId;
  }
  let nome = 'Dispositivo';
  let piattaforma = '';

  // ---- module state ----

  let presente = false; // the presence runs (the account library is active)
  let inCorsa = false; // the heartbeat loop is running
  let riparti = false; // a start asked for while the previous loop was ending
  let bersaglio = null; // the mirrored device { id, name }, or null
  let statoRemoto = null; // its last known playback state
  let cercoDaMs = 0; // how long it has been missing from the device list
  let trascinando = false; // the progress slider is held while mirroring
  let pushTimer = null;
  let outputTimer = null;
  let pollTimer = null;
  let redrawTimer = null;
  let volumeTimer = null;
  // When this device became the output through a start made here (10): the
  // "take_over" the server hands it then carries the previous output's playback,
  // which that start replaces. Set by 10, used up by the next "take_over".
  let partenzaQui = 0;
  const PARTENZA_QUI_MS = 15000;

  const localState = () => window.CadenzaPlayer.getState();

  // The devices dialog (its own file): choosing a row moves the output (11).
  const dialogo = globalThis.CadenzaRemoteDialog.create({
    el: { modal: el.modal, close: el.close, nota: el.nota, list: el.list, button: el.devicesBtn },
    devices: () => api().remoteDevices(),
    selfId: ownId,
    choose: scegli,
  });

  // ---- 1. start and stop ----

  async function avvia() {
    let source = null;
    try {
      source = await api().getActiveSource();
    } catch {
      // an unreadable source counts as the device library
    }
    if (source !== 'profile') {
      ferma();
      return;
    }
    if (presente) return;
    presente = true;
    ownId();
    let info = null;
    try {
      info = await api().getAppInfo();
    } catch {
      // the device is then named "Dispositivo", with no platform text
    }
    if (!presente) return;
    piattaforma = info && typeof info.platform === 'string' ? info.platform : '';
    nome = R.deviceName(info ? info.platform : null);
    el.devicesBtn.classList.remove('hidden');
    ciclo();
    clearInterval(outputTimer);
    outputTimer = setInterval(controllaUscita, 5000);
    controllaUscita();
  }

  // Leaves the presence (the account library is no longer active): the loop
  // ends at its next answer, the timers stop and the bar returns to this device.
  function ferma() {
    presente = false;
    clearInterval(outputTimer);
    outputTimer = null;
    clearTimeout(pushTimer);
    if (bersaglio) stacca({ silenzioso: true });
    dialogo.close();
    el.devicesBtn.classList.add('hidden');
  }

  // Leaves the presence and tells the server (failures do not matter). The loop
  // stops first: a heartbeat sent after the goodbye would announce the device again.
  function saluta() {
    if (!presente || !deviceId) return Promise.resolve();
    ferma();
    return api().remoteBye(deviceId).catch(ignore);
  }

  // ---- 2. heartbeat loop and pushes ----

  async function ciclo() {
    if (inCorsa) {
      riparti = true;
      return;
    }
    inCorsa = true;
    riparti = false;
    let failures = 0;
    try {
      while (presente) {
        let answer;
        try {
          answer = await api().remoteHeartbeat(ownId(), nome, piattaforma, localState(), true);
        } catch {
          failures += 1;
          await sleep(R.backoffMs(failures));
          continue;
        }
        failures = 0;
        if (answer === null || answer === undefined) break; // the account library is not active
        if (!presente) break;
        await tratta(answer);
      }
    } finally {
      inCorsa = false;
      if (riparti && presente) ciclo();
    }
  }

  // One heartbeat answer: its commands in order, then the role, then the
  // mirrored state it carries.
  async function tratta(answer) {
    if (!answer || typeof answer !== 'object') return;
    const commands = Array.isArray(answer.commands) ? answer.commands : [];
    for (const command of commands) await esegui(command);
    if (!presente) return;
    const output = typeof answer.outputDeviceId === 'string' && answer.outputDeviceId ? answer.outputDeviceId : null;
    gestisciUscita(output);
    const state = answer.outputState;
    if (bersaglio && output === bersaglio.id && state && typeof state === 'object') {
      statoRemoto = state;
      cercoDaMs = 0;
      ridisegna();
    }
  }

  // One heartbeat 250 ms after the last change: a track change raises several
  // events and one heartbeat serves them all.
  function spingiStato() {
    if (!inCorsa) return;
    clearTimeout(pushTimer);
    pushTimer = setTimeout(async () => {
      pushTimer = null;
      let answer;
      try {
        answer = await api().remoteHeartbeat(ownId(), nome, piattaforma, localState(), false);
      } catch {
        return; // the loop tries again
      }
      if (answer) await tratta(answer);
    }, 250);
  }

  // ---- 3. commands received (this device is the output) ----

  async function applica(c) {
    const A = api();
    switch (c.action) {
      case 'play':
        return A.play();
      case 'pause':
        return A.pause();
      case 'next':
        return A.next();
      case 'prev':
        return A.prev();
      case 'seek':
        return A.seek(c.value);
      case 'volume':
        return A.setVolume(c.value / 100);
      case 'play_queue_index':
        return A.playQueueIndex(c.value);
      case 'shuffle_queue':
        return window.CadenzaCatalog.shuffleUpcoming();
      case 'play_tracks':
        return A.playTracks(c.trackIds, c.startIndex, c.shuffle);
      case 'take_over':
        if (partenzaQui && Date.now() - partenzaQui < PARTENZA_QUI_MS) {
          partenzaQui = 0;
          return undefined; // the track started here plays on
        }
        partenzaQui = 0;
        await A.playTracks(c.queue, c.index, false);
        // The engine opens the file first: a seek right after the start is lost.
        await sleep(350);
        if (c.seekTo !== null) await A.seek(c.seekTo);
        if (c.pause) await A.pause();
        return undefined;
      default:
        return undefined;
    }
  }

  async function esegui(command) {
    const c = R.readCommand(command);
    try {
      if (c) await applica(c);
    } catch (e) {
      console.error('telecomando: comando fallito', command, e);
    }
    // The commanding device's bar follows at once.
    spingiStato();
  }

  // ---- 4. the single output ----

  function gestisciUscita(output, name) {
    if (output && output !== deviceId) {
      if (!bersaglio || bersaglio.id !== output) {
        aggancia({ id: output, name: name || 'un altro dispositivo' }, null);
        sondaDispositivi();
      }
      return;
    }
    if (!bersaglio) return;
    // The output is this device: the audio is on its way here.
    if (output === deviceId) stacca({ silenzioso: true, inArrivo: true });
    // No output at all while mirroring means the mirrored device went quiet:
    // the missing-device rule of the device poll decides, and tells the user.
  }

  // Safety net for the moments when the long poll is waiting.
  async function controllaUscita() {
    let devices;
    try {
      devices = await api().remoteDevices();
    } catch {
      return;
    }
    if (!presente || !Array.isArray(devices)) return;
    gestisciUscita(R.outputOf(devices));
  }

  // ---- 5. mirroring ----

  function aggancia(device, state) {
    bersaglio = { id: device.id, name: device.name };
    statoRemoto = state || null;
    cercoDaMs = 0;
    trascinando = false;
    el.devicesBtn.classList.add('active');
    // This device's facts and lyrics would stand under the other device's title.
    el.panel.classList.add('np-remoto');
    clearInterval(pollTimer);
    clearInterval(redrawTimer);
    pollTimer = setInterval(sondaDispositivi, 3000);
    redrawTimer = setInterval(ridisegna, 500);
    ridisegna();
  }

  async function sondaDispositivi() {
    const target = bersaglio;
    if (!target) return;
    let devices;
    try {
      devices = await api().remoteDevices();
    } catch {
      return;
    }
    if (bersaglio !== target || !Array.isArray(devices)) return;
    const device = devices.find((d) => d && d.id === target.id);
    if (!device || !device.online) {
      cercoDaMs += 3000;
      if (cercoDaMs >= 20000) {
        stacca({ silenzioso: false });
        toast(`${target.name} non risponde più: torni ad ascoltare qui.`);
      }
      return;
    }
    cercoDaMs = 0;
    statoRemoto = device.state && typeof device.state === 'object' ? device.state : null;
    if (device.name) target.name = String(device.name);
    ridisegna();
    if (dialogo.isOpen()) dialogo.draw();
  }

  function setText(node, text) {
    if (node && node.textContent !== text) node.textContent = text;
  }

  // The player's own drawing of the bar.
  const setCover = (node, cover) => window.CadenzaPlayer.setCoverImage(node, cover);
  const setPlayIcon = (playing) => window.CadenzaPlayer.setPlayIcon(playing);
  const setFill = (slider) => window.CadenzaPlayer.setFill(slider);

  function setProgress(percent, position, duration) {
    if (!trascinando) {
      const value = String(Math.round(percent * 10) / 10);
      if (el.progress.value !== value) {
        el.progress.value = value;
        setFill(el.progress);
      }
      setText(el.currentTime, PU.formatTime(position));
    }
    setText(el.duration, PU.formatTime(duration));
  }

  // The bar and the right panel tell the mirrored device's track.
  function ridisegna() {
    if (!bersaglio || !statoRemoto) return;
    const v = R.mirrorView(statoRemoto, bersaglio.name, Date.now());
    setText(el.title, v.title);
    setText(el.artist, v.artist);
    setCover(el.cover, v.cover);
    setPlayIcon(v.isPlaying);
    setProgress(v.percent, v.position, v.duration);
    setText(el.npTitle, v.panelTitle);
    setText(el.npArtist, v.panelArtist);
    setCover(el.npCover, v.cover);
  }

  // ---- 6. back to this device ----

  function stacca({ silenzioso = true, inArrivo = false } = {}) {
    if (!bersaglio) return;
    bersaglio = null;
    statoRemoto = null;
    cercoDaMs = 0;
    trascinando = false;
    clearInterval(pollTimer);
    clearInterval(redrawTimer);
    clearTimeout(volumeTimer);
    pollTimer = null;
    redrawTimer = null;
    el.devicesBtn.classList.remove('active');
    el.panel.classList.remove('np-remoto');
    const local = localState();
    // With the audio on its way and nothing here yet, a redraw would flash
    // "Nessun brano": the arriving start draws the bar.
    if (!(inArrivo && !local.title)) {
      setText(el.title, local.title || 'Nessun brano');
      setText(el.artist, local.artist || '');
      setCover(el.cover, local.cover);
      setPlayIcon(!!local.isPlaying);
      const percent = local.duration > 0 ? Math.min(100, (local.position / local.duration) * 100) : 0;
      setProgress(percent, local.position, local.duration);
      window.CadenzaPlayer.refreshNowPanel();
    }
    // The volume slider showed the other device's volume: back to this one's.
    api()
      .getSnapshot()
      .then((snap) => {
        if (bersaglio || !snap || typeof snap.volume !== 'number' || !Number.isFinite(snap.volume)) return;
        el.volume.value = String(Math.round(snap.volume * 100));
        setFill(el.volume);
      })
      .catch(ignore);
    if (!silenzioso) toast('Torni a controllare questo dispositivo.');
  }

  // ---- 7. the bar's controls while mirroring ----

  function manda(action, value) {
    const target = bersaglio;
    if (!target) return;
    api()
      .remoteCommand(target.id, action, value)
      .catch(() => toast('Comando non arrivato: dispositivo scollegato?'));
  }

  const stop = (event) => {
    event.stopImmediatePropagation();
    event.preventDefault();
  };
  const on = (node, event) => event.target instanceof Element && !!event.target.closest(`#${node.id}`);

  document.addEventListener(
    'click',
    (event) => {
      if (!bersaglio) return;
      if (on(el.playPause, event)) {
        stop(event);
        const playing = !!statoRemoto?.isPlaying;
        manda(playing ? 'pause' : 'play');
        if (statoRemoto) {
          const now = Date.now();
          statoRemoto = { ...statoRemoto, isPlaying: !playing, position: R.shownPosition(statoRemoto, now), at: now };
          ridisegna();
        }
      } else if (on(el.next, event)) {
        stop(event);
        manda('next');
        const queue = statoRemoto?.queue;
        const index = Number(statoRemoto?.index) || 0;
        if (Array.isArray(queue) && index + 1 < queue.length) ottimismoBrano(queue[index + 1], queue, index + 1);
      } else if (on(el.prev, event)) {
        stop(event);
        manda('prev');
        const queue = statoRemoto?.queue;
        if (Array.isArray(queue) && queue.length > 0) {
          const index = Math.max(0, (Number(statoRemoto.index) || 0) - 1);
          ottimismoBrano(queue[index], queue, index);
        }
      }
    },
    true,
  );

  // The progress slider: held, moved (a preview), let go (the seek).
  for (const type of ['pointerdown', 'mousedown']) {
    document.addEventListener(
      type,
      (event) => {
        if (!bersaglio || event.target !== el.progress) return;
        event.stopImmediatePropagation(); // the slider itself still moves
        trascinando = true;
      },
      true,
    );
  }
  for (const type of ['pointerup', 'mouseup', 'pointercancel']) {
    document.addEventListener(
      type,
      (event) => {
        if (!bersaglio || !trascinando) return;
        if (event.target === el.progress) event.stopImmediatePropagation();
        trascinando = false;
        const duration = Number(statoRemoto?.duration);
        if (!(duration > 0)) return;
        const position = (Number(el.progress.value) / 100) * duration;
        manda('seek', position);
        statoRemoto = { ...statoRemoto, position, at: Date.now() };
        ridisegna();
      },
      true,
    );
  }
  document.addEventListener(
    'input',
    (event) => {
      if (!bersaglio) return;
      if (event.target === el.progress) {
        event.stopImmediatePropagation();
        setFill(el.progress);
        const duration = Number(statoRemoto?.duration) > 0 ? Number(statoRemoto.duration) : 0;
        el.currentTime.textContent = PU.formatTime((Number(el.progress.value) / 100) * duration);
      } else if (event.target === el.volume) {
        event.stopImmediatePropagation();
        setFill(el.volume);
        clearTimeout(volumeTimer);
        volumeTimer = setTimeout(() => manda('volume', Number(el.volume.value)), 150);
      }
    },
    true,
  );
  // A change of either slider would otherwise seek or turn this device's engine.
  document.addEventListener(
    'change',
    (event) => {
      if (bersaglio && (event.target === el.progress || event.target === el.volume)) event.stopImmediatePropagation();
    },
    true,
  );

  // ---- 8. a track shown before the output confirms it ----

  function ottimismoBrano(trackId, queue, index) {
    if (!bersaglio || trackId === undefined || trackId === null) return;
    const track = (window.Cadenza.tracks || []).find((t) => t && t.id === trackId);
    if (!track) return;
    statoRemoto = R.optimisticState(statoRemoto, track, queue, index, Date.now());
    ridisegna();
  }

  // ---- 9. starts sent to the output ----

  function dirottaSeServe(trackIds, startIndex, shuffle) {
    const target = bersaglio;
    if (!target) return false;
    const sent = R.startWindow(trackIds, startIndex);
    api()
      .remoteCommand(target.id, 'play_tracks', { ...sent, shuffle: !!shuffle })
      .catch(() => toast("Comando non arrivato all'uscita audio."));
    // With shuffle the first track is the output's choice: its answer tells it.
    if (!shuffle) ottimismoBrano(sent.trackIds[sent.startIndex], sent.trackIds, sent.startIndex);
    return true;
  }

  // ---- 10. local events ----

  api().onPlayerState((s) => {
    spingiStato();
    // A start made here while mirroring (not redirected): this device becomes the output.
    if (bersaglio && s && s.status === 'playing') {
      stacca({ silenzioso: true });
      partenzaQui = Date.now();
      api().remoteSetOutput(ownId()).catch(ignore);
    }
  });

  // A seek made here moves the position more than time does: the mirrors learn it at once.
  let lastTick = null;
  api().onPlayerTick((t) => {
    const position = Number(t?.positionSecs);
    if (!Number.isFinite(position)) return;
    const now = Date.now();
    if (lastTick && Math.abs(position - (lastTick.position + (now - lastTick.at) / 1000)) > 2.5) spingiStato();
    lastTick = { position, at: now };
  });

  // ---- 11. devices dialog ----

  async function scegli(row) {
    if (row.output) return;
    partenzaQui = 0; // a move chosen here brings the playback with it
    try {
      await api().remoteSetOutput(row.id);
    } catch {
      toast("Non riesco a spostare l'audio: dispositivo scollegato?");
      return;
    }
    toast(`L'audio ora esce da ${row.self ? 'questo dispositivo' : row.name}.`);
    gestisciUscita(row.id, row.name);
  }

  // The window waits (briefly) for the goodbye before it closes.
  api().onClosing(() => saluta());

  window.CadenzaRemote = {
    avvia,
    dirottaSeServe,
    saluta,
  };
})();
