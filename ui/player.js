// The page's view of the audio engine: the player bar, the right panel with its
// synchronised lyrics, the sleep-timer menu and the toasts. The engine owns the
// queue, the position, the volume and the timer; this module draws what the
// engine reports and sends the user's commands.
(() => {
  'use strict';
  const U = globalThis.CadenzaPlayerUtil;
  const $ = (id) => document.getElementById(id);
  const api = () => window.CadenzaAPI;
  const state = () => window.Cadenza;
  const ignore = () => {};

  const el = {
    shell: document.querySelector('.app-shell'),
    cover: $('cover'),
    viz: $('playerViz'),
    title: $('title'),
    artist: $('artist'),
    titleMarquee: $('titleMarquee'),
    artistMarquee: $('artistMarquee'),
    prev: $('prevBtn'),
    playPause: $('playPauseBtn'),
    next: $('nextBtn'),
    currentTime: $('currentTime'),
    progress: $('progress'),
    duration: $('duration'),
    volume: $('volumeSlider'),
    shuffle: $('shuffleBtn'),
    sleepBtn: $('sleepTimerBtn'),
    sleepMenu: $('sleepTimerMenu'),
    panel: $('nowPanel'),
    npCover: $('npCover'),
    npTitle: $('npTitle'),
    npArtist: $('npArtist'),
    npFacts: $('npFacts'),
    lyricsToggle: $('npLyricsToggle'),
    lyrics: $('npLyrics'),
    toast: $('toast'),
  };

  // Module state (see the bar's handlers below).
  let isSeeking = false; // the progress slider is held: reports do not move it
  let isAdjustingVolume = false; // the volume slider is moving: states do not move it
  let isPlaying = false;
  let lastDuration = 0;
  let lastPosition = 0;
  let currentTrack = null; // the playing QueueItem as last reported
  let lyricsRequestId = 0; // only the answer to the latest lyrics request is drawn
  let lyricLines = []; // parsed synchronised lines
  let lyricEl = null; // the box showing them
  let lyricLineEls = [];
  let lyricActive = -1; // highlighted line, -1 for none
  let panelTrackId = null; // the track the right panel was last drawn for

  // ---- small drawing helpers ----

  function setFill(slider) {
    if (!slider) return;
    slider.style.setProperty('--fill', U.sliderFill(slider.value, slider.min, slider.max));
  }

  // These two are also drawn by the remote-control module while it mirrors
  // another device, up to twice a second: unchanged values are left alone.
  function setCoverImage(node, cover) {
    if (!node) return;
    const src = cover ? api().coverSrc(cover) : null;
    const css = src ? U.cssUrl(src) : '';
    if (node.style.backgroundImage !== css) node.style.backgroundImage = css;
    node.classList.toggle('has-cover', !!src);
  }

  function setPlayIcon(playing) {
    const use = el.playPause?.querySelector('use');
    const href = playing ? '#icon-pause' : '#icon-play';
    if (use && use.getAttribute('href') !== href) use.setAttribute('href', href);
    el.playPause?.classList.toggle('suona', playing);
    el.playPause?.setAttribute('aria-label', playing ? 'Pausa' : 'Riproduci');
    el.viz?.classList.toggle('playing', playing);
  }

  // Ticks come four times a second: the slider and the time text are touched
  // only when what they show changes (a tenth of a percent, a whole second), so
  // that the webview redoes no style work for a position it already shows.
  function showPosition(secs) {
    if (el.progress) {
      const percent = lastDuration > 0 ? Math.min(100, Math.max(0, (secs / lastDuration) * 100)) : 0;
      const value = String(Math.round(percent * 10) / 10);
      if (el.progress.value !== value) {
        el.progress.value = value;
        setFill(el.progress);
      }
    }
    const time = U.formatTime(secs);
    if (el.currentTime && el.currentTime.textContent !== time) el.currentTime.textContent = time;
  }

  // Runs `fn` once on the next frame, or after a short delay where frames are
  // not being drawn (a window in the background).
  function afterLayout(fn) {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      fn();
    };
    requestAnimationFrame(run);
    setTimeout(run, 60);
  }

  // Long titles and artist lines slide to and fro: measured once the new text
  // has been laid out.
  function measureMarquee(box, text) {
    if (!box || !text) return;
    box.classList.remove('overflowing');
    box.style.removeProperty('--marquee-distance');
    afterLayout(() => {
      const distance = U.marqueeDistance(text.getBoundingClientRect().width, box.clientWidth);
      if (distance === null) return;
      box.style.setProperty('--marquee-distance', `${distance}px`);
      box.classList.add('overflowing');
    });
  }

  function measureTexts() {
    measureMarquee(el.titleMarquee, el.title);
    measureMarquee(el.artistMarquee, el.artist);
  }

  // ---- toasts ----

  let toastTimer = null;
  function showToast(message) {
    if (!el.toast) return;
    el.toast.textContent = message === undefined || message === null ? '' : String(message);
    el.toast.classList.add('visible');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.toast.classList.remove('visible'), 4000);
  }

  // ---- the bar ----

  function setDefaultCover() {
    setCoverImage(el.cover, null);
    if (el.title) el.title.textContent = 'Nessun brano';
    if (el.artist) el.artist.textContent = '';
    lastPosition = 0;
    showPosition(0);
    if (el.duration) el.duration.textContent = '0:00';
    isPlaying = false;
    setPlayIcon(false);
    measureTexts();
    currentTrack = null;
    refreshNowPanel();
  }

  function applyState(s) {
    if (!s) return;
    lastDuration = Number(s.durationSecs) > 0 ? Number(s.durationSecs) : 0;
    const track = s.currentTrack;
    if (!track) {
      setDefaultCover();
      return;
    }
    const title = track.title || '';
    const artist = track.artist || '';
    if (el.title.textContent !== title || el.artist.textContent !== artist) {
      el.title.textContent = title;
      el.artist.textContent = artist;
      measureTexts();
    }
    const changed = !currentTrack || currentTrack.id !== track.id;
    currentTrack = track;
    if (changed) refreshNowPanel();
    setCoverImage(el.cover, track.cover);
    if (!isSeeking) showPosition(Number(s.positionSecs) || 0);
    if (el.duration) el.duration.textContent = U.formatTime(lastDuration);
    isPlaying = s.status === 'playing';
    setPlayIcon(isPlaying);
    if (!isAdjustingVolume && typeof s.volume === 'number' && Number.isFinite(s.volume) && el.volume) {
      el.volume.value = String(Math.round(s.volume * 100));
      setFill(el.volume);
    }
  }

  function onTick(t) {
    const pos = Number(t?.positionSecs);
    if (!Number.isFinite(pos)) return;
    syncLyrics(pos);
    lastPosition = pos;
    if (!isSeeking) showPosition(pos);
  }

  function takeQueue(queue, currentIndex) {
    const s = state();
    s.queue = Array.isArray(queue) ? queue : [];
    s.currentTrackIndex = Number.isInteger(currentIndex) ? currentIndex : -1;
    window.CadenzaQueue?.renderQueue?.();
  }

  // ---- right panel ----

  function panelShown() {
    return !!el.panel && !el.panel.classList.contains('hidden') && el.panel.getClientRects().length > 0;
  }

  function linkButton(text, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'np-link';
    b.textContent = text;
    b.addEventListener('click', onClick);
    return b;
  }

  function addFact(label, value) {
    const row = document.createElement('div');
    row.className = 'np-fact';
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    if (typeof value === 'string') dd.textContent = value;
    else dd.append(value);
    row.append(dt, dd);
    el.npFacts.append(row);
  }

  function drawArtistLine(artist) {
    el.npArtist.textContent = '';
    const names = artist ? window.CadenzaCatalog.splitArtists(artist) : [];
    if (names.length === 0) {
      el.npArtist.textContent = artist || '';
      return;
    }
    // The comma after a name is drawn inside its link (see .np-link-more), so a
    // wrapped line never starts with ", " and never leaves a comma far behind.
    names.forEach((name, i) => {
      if (i > 0) el.npArtist.append(' ');
      const link = linkButton(name, () => window.CadenzaCatalog.openArtist(name));
      if (i < names.length - 1) link.classList.add('np-link-more');
      el.npArtist.append(link);
    });
  }

  function present(v) {
    return v !== undefined && v !== null && v !== '' && v !== 0;
  }

  function drawFacts(track) {
    el.npFacts.textContent = '';
    const s = state();
    const record = (s.tracks || []).find((t) => t && t.id === track.id) || track;
    if (present(record.album)) {
      const album = String(record.album);
      const artist = record.artist || '';
      addFact('Album', linkButton(album, () => window.CadenzaCatalog.openAlbum(artist, album)));
    }
    if (present(record.genre)) addFact('Genere', String(record.genre));
    if (present(record.year)) addFact('Anno', String(record.year));
    const duration = U.formatPanelDuration(record.durationSecs);
    if (duration) addFact('Durata', duration);
    let first = true;
    for (const pl of s.playlists || []) {
      if (!pl || !Array.isArray(pl.tracks) || !pl.tracks.includes(track.id)) continue;
      const id = pl.id;
      addFact(first ? 'Playlist' : '', linkButton(pl.title || '', () => window.CadenzaPlaylists.openPlaylistById(id)));
      first = false;
    }
  }

  function forgetSyncedLyrics() {
    lyricLines = [];
    lyricLineEls = [];
    lyricEl = null;
    lyricActive = -1;
    el.lyrics?.classList.remove('np-synced');
  }

  function refreshNowPanel() {
    const track = currentTrack;
    if (!panelShown()) {
      // The hidden panel is redrawn when it shows again; lines of an earlier
      // track must not go on following the ticks meanwhile.
      if (panelTrackId !== (track ? track.id : null)) {
        lyricsRequestId += 1;
        forgetSyncedLyrics();
      }
      return;
    }
    panelTrackId = track ? track.id : null;
    if (!track) {
      lyricsRequestId += 1; // a late answer for the previous track is dropped
      el.npTitle.textContent = 'Nessun brano';
      el.npArtist.textContent = '';
      el.npFacts.textContent = '';
      setCoverImage(el.npCover, null);
      forgetSyncedLyrics();
      el.lyrics.textContent = 'Nessun brano in riproduzione.';
      return;
    }
    el.npTitle.textContent = track.title || '';
    drawArtistLine(track.artist || '');
    drawFacts(track);
    setCoverImage(el.npCover, track.cover);
    lyricsRequestId += 1;
    if (el.lyricsToggle?.checked) loadLyricsInto(el.lyrics, track, lyricsRequestId);
  }

  function setNowPanel(show) {
    if (!el.panel) return false;
    const on = !!show;
    el.panel.classList.toggle('hidden', !on);
    el.shell?.classList.toggle('with-panel', on);
    if (on) refreshNowPanel();
    else lyricsRequestId += 1;
    return true;
  }

  // ---- lyrics ----

  async function loadLyricsInto(box, track, requestId) {
    if (!box || !track) return;
    forgetSyncedLyrics();
    box.textContent = 'Ricerca del testo…';
    let answer;
    try {
      answer = await api().getLyrics(
        track.id,
        track.title || '',
        track.artist || '',
        Number(track.durationSecs) > 0 ? Number(track.durationSecs) : 0,
      );
    } catch {
      if (requestId !== lyricsRequestId) return;
      box.textContent = 'Impossibile scaricare il testo. Controlla la connessione e riprova.';
      return;
    }
    if (requestId !== lyricsRequestId) return;
    if (!answer) {
      box.textContent = 'Testo non trovato per questo brano.';
      return;
    }
    const lines = answer.synced ? U.parseLrc(answer.synced) : [];
    if (lines.length > 0) {
      showSynced(box, lines);
      return;
    }
    const plain = typeof answer.plain === 'string' ? answer.plain : '';
    box.textContent = plain.trim() ? plain : 'Testo non trovato per questo brano.';
  }

  function showSynced(box, lines) {
    box.textContent = '';
    box.classList.add('np-synced');
    const frag = document.createDocumentFragment();
    lyricLineEls = lines.map((line) => {
      const div = document.createElement('div');
      div.className = 'np-line';
      div.textContent = U.lyricLineText(line);
      frag.append(div);
      return div;
    });
    box.append(frag);
    box.scrollTop = 0;
    lyricLines = lines;
    lyricEl = box;
    lyricActive = -1;
    lineTops = null;
  }

  // Where each line sits inside the lyrics box, measured once per drawing (and
  // again when the box changes size), so that following the music reads no
  // layout at every line change.
  let lineTops = null;
  let lyricsBoxHeight = 0;
  function measureLines() {
    const boxTop = lyricEl.getBoundingClientRect().top - lyricEl.scrollTop;
    lineTops = lyricLineEls.map((line) => line.getBoundingClientRect().top - boxTop);
    lyricsBoxHeight = lyricEl.clientHeight;
  }
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => {
      lineTops = null;
    }).observe(el.lyrics);
  }

  // Scrolling makes the webview lay the page out, so it waits for the next
  // frame, where that work is done anyway, instead of running inside the tick;
  // only the latest target counts.
  let scrollTarget = null;
  function scrollLyricsTo(index) {
    const pending = scrollTarget !== null;
    scrollTarget = index;
    if (pending) return;
    afterLayout(() => {
      const target = scrollTarget;
      scrollTarget = null;
      if (!lyricEl) return;
      let top = 0;
      if (target >= 0) {
        if (!lineTops || lyricsBoxHeight === 0) measureLines();
        // The line's top one third of the box's height below the box's top.
        top = Math.max(0, (lineTops[target] ?? 0) - lyricsBoxHeight / 3);
      }
      lyricEl.scrollTo({ top, behavior: 'smooth' });
    });
  }

  function syncLyrics(position) {
    if (!lyricEl || lyricLines.length === 0) return;
    const next = U.lyricIndexAt(lyricLines, lyricActive, position);
    if (next === lyricActive) return;
    lyricLineEls[lyricActive]?.classList.remove('current');
    lyricActive = next;
    const line = lyricLineEls[next];
    if (!line) {
      scrollLyricsTo(-1);
      return;
    }
    line.classList.add('current');
    scrollLyricsTo(next);
  }

  function readLyricsChoice() {
    try {
      const stored = window.localStorage.getItem('cadenza_np_lyrics');
      if (stored !== null) el.lyricsToggle.checked = stored === '1';
    } catch {
      // an unusable storage leaves the switch on
    }
    el.lyrics.classList.toggle('hidden', !el.lyricsToggle.checked);
  }

  function onLyricsToggle() {
    const on = el.lyricsToggle.checked;
    try {
      window.localStorage.setItem('cadenza_np_lyrics', on ? '1' : '0');
    } catch {
      // the choice is simply not remembered
    }
    el.lyrics.classList.toggle('hidden', !on);
    lyricsRequestId += 1;
    if (on && currentTrack && panelShown()) loadLyricsInto(el.lyrics, currentTrack, lyricsRequestId);
  }

  // ---- controls ----

  let progressHeld = false; // a pointer is down on the progress slider
  let seeksPending = 0;

  function releaseSeekingSoon() {
    // A press that moved nothing sends no change: let go of the slider then.
    setTimeout(() => {
      if (!progressHeld && seeksPending === 0) isSeeking = false;
    }, 150);
  }

  function bindProgress() {
    const p = el.progress;
    p.addEventListener('pointerdown', () => {
      isSeeking = true;
      progressHeld = true;
    });
    const up = () => {
      if (!progressHeld) return;
      progressHeld = false;
      releaseSeekingSoon();
    };
    document.addEventListener('pointerup', up);
    document.addEventListener('pointercancel', up);
    p.addEventListener('input', () => {
      isSeeking = true;
      setFill(p);
      if (el.currentTime) el.currentTime.textContent = U.formatTime((Number(p.value) / 100) * lastDuration);
    });
    p.addEventListener('change', () => {
      if (!(lastDuration > 0)) {
        showPosition(0);
        isSeeking = progressHeld;
        return;
      }
      const target = (Number(p.value) / 100) * lastDuration;
      seeksPending += 1;
      api()
        .seek(target)
        .catch(ignore)
        .finally(() => {
          seeksPending -= 1;
          if (seeksPending === 0 && !progressHeld) isSeeking = false;
        });
    });
  }

  function bindVolume() {
    const v = el.volume;
    v.addEventListener('input', () => {
      isAdjustingVolume = true;
      setFill(v);
      api().setVolume(Number(v.value) / 100).catch(ignore);
    });
    v.addEventListener('change', () => {
      isAdjustingVolume = false;
    });
    setFill(v);
  }

  // ---- sleep timer ----

  function sleepMenuOpen() {
    return !!el.sleepMenu && !el.sleepMenu.classList.contains('hidden');
  }

  function placeSleepMenu() {
    const menu = el.sleepMenu;
    // Anchored above its button: measured at its natural size first, with the
    // edges the style sheet may set released.
    menu.style.right = 'auto';
    menu.style.bottom = 'auto';
    menu.style.left = '0px';
    menu.style.top = '0px';
    const r = el.sleepBtn.getBoundingClientRect();
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    const left = Math.max(8, Math.min(r.right - w, window.innerWidth - w - 8));
    const top = Math.max(8, r.top - h - 8);
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
  }

  function openSleepMenu() {
    el.sleepMenu.classList.remove('hidden');
    el.sleepBtn.setAttribute('aria-expanded', 'true');
    placeSleepMenu();
    el.sleepMenu.querySelector('button')?.focus();
  }

  function closeSleepMenu(returnFocus) {
    el.sleepMenu.classList.add('hidden');
    el.sleepBtn.setAttribute('aria-expanded', 'false');
    if (returnFocus) el.sleepBtn.focus();
  }

  function chooseSleep(minutes) {
    closeSleepMenu(true);
    if (minutes === 0) {
      api().cancelSleepTimer().catch(ignore);
      el.sleepBtn.classList.remove('active');
      return;
    }
    api().setSleepTimer(minutes).catch(ignore);
    el.sleepBtn.classList.add('active');
    showToast(`Riproduzione in pausa tra ${minutes} minuti.`);
  }

  function bindSleepMenu() {
    el.sleepBtn.setAttribute('aria-haspopup', 'menu');
    el.sleepBtn.setAttribute('aria-expanded', 'false');
    el.sleepBtn.addEventListener('click', () => (sleepMenuOpen() ? closeSleepMenu(false) : openSleepMenu()));
    el.sleepMenu.addEventListener('click', (e) => {
      const item = e.target.closest('button[data-min]');
      if (!item) return;
      const minutes = parseInt(item.dataset.min, 10);
      if (Number.isInteger(minutes) && minutes >= 0) chooseSleep(minutes);
    });
    el.sleepMenu.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      const items = Array.from(el.sleepMenu.querySelectorAll('button'));
      const at = items.indexOf(document.activeElement);
      const step = e.key === 'ArrowDown' ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
      e.preventDefault();
    });
    for (const b of el.sleepMenu.querySelectorAll('button')) b.setAttribute('role', 'menuitem');
  }

  // ---- keyboard ----

  function typingTarget(node) {
    if (!node || node === document.body) return false;
    if (node.isContentEditable) return true;
    const tag = node.tagName;
    if (tag === 'INPUT') return node.type !== 'range';
    return tag === 'TEXTAREA' || tag === 'SELECT' || tag === 'BUTTON' || tag === 'A'
      || (node.getAttribute && /^(menuitem|option|button|checkbox|switch|slider)$/.test(node.getAttribute('role') || ''));
  }

  function modalOpen() {
    return !!document.querySelector('.modal:not(.hidden), .context-menu:not(.hidden), #playlistMenu:not(.hidden)');
  }

  function onKeydown(e) {
    if (e.key === 'Escape' && sleepMenuOpen()) {
      closeSleepMenu(true);
      e.preventDefault();
      return;
    }
    if ((e.key === ' ' || e.code === 'Space') && !e.repeat && !e.ctrlKey && !e.altKey && !e.metaKey) {
      // Space on a focused control belongs to that control (it presses buttons,
      // ticks switches, types blanks).
      if (e.defaultPrevented || typingTarget(e.target) || modalOpen() || sleepMenuOpen()) return;
      e.preventDefault();
      el.playPause.click();
    }
  }

  // ---- public operations ----

  function getState() {
    const s = state();
    return U.playbackState({
      currentTrack,
      isPlaying,
      lastPosition,
      lastDuration,
      queue: s.queue,
      currentTrackIndex: s.currentTrackIndex,
      now: Date.now(),
    });
  }

  function loadTrackByIndex(index) {
    const i = Number(index);
    if (!Number.isInteger(i) || i < 0) return;
    api().playQueueIndex(i).catch(ignore);
  }

  // ---- wiring ----

  el.playPause.addEventListener('click', () => (isPlaying ? api().pause() : api().play()).catch(ignore));
  el.prev.addEventListener('click', () => api().prev().catch(ignore));
  el.next.addEventListener('click', () => api().next().catch(ignore));
  el.shuffle.setAttribute('aria-pressed', 'false');
  el.shuffle.addEventListener('click', () => {
    const active = el.shuffle.classList.toggle('active');
    el.shuffle.setAttribute('aria-pressed', String(active));
    if (active) {
      window.CadenzaCatalog.shuffleUpcoming().catch(ignore);
    }
  });
  bindProgress();
  bindVolume();
  bindSleepMenu();
  readLyricsChoice();
  el.lyricsToggle.addEventListener('change', onLyricsToggle);
  document.addEventListener('keydown', onKeydown);
  let resizeQueued = false;
  window.addEventListener('resize', () => {
    if (sleepMenuOpen()) placeSleepMenu();
    if (resizeQueued) return;
    resizeQueued = true;
    setTimeout(() => {
      resizeQueued = false;
      measureTexts();
      // A panel that reappears in a wider window shows the current track.
      if (panelShown() && panelTrackId !== (currentTrack ? currentTrack.id : null)) refreshNowPanel();
    }, 100);
  });
  setFill(el.progress);

  const A = api();
  // The start snapshot may answer after newer events: those win.
  let stateSeen = false;
  let queueSeen = false;
  A.onPlayerState((s) => {
    stateSeen = true;
    applyState(s);
  });
  A.onPlayerTick(onTick);
  A.onQueueChanged((q) => {
    queueSeen = true;
    takeQueue(q?.queue, q?.currentIndex);
  });
  A.onSleepTimerFired(() => {
    el.sleepBtn.classList.remove('active');
    showToast('Timer terminato. La musica è stata fermata.');
  });
  A.getSnapshot()
    .then((snap) => {
      if (!snap) return;
      if (!stateSeen) applyState(snap);
      if (!queueSeen) takeQueue(snap.queue, snap.currentIndex);
    })
    .catch(ignore);

  window.CadenzaPlayer = {
    setDefaultCover,
    setFill,
    setCoverImage,
    setPlayIcon,
    showToast,
    setNowPanel,
    getState,
    parseLrc: U.parseLrc,
    loadTrackByIndex,
    refreshNowPanel,
    formatTime: U.formatTime,
  };
})();
