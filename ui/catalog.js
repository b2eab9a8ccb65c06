// The views that present the library: the Home, search with recent searches,
// the artist and album pages, the favorites and the listening history, the
// track list and cards that other views reuse, track information and sharing.
// Also the single start path of the page (`playFast`), the shuffle of the
// upcoming queue and the similar-tracks radio with the Home's genre mixes.
// Everything works on the library already in memory (`Cadenza.tracks`); the
// pure logic lives in catalog-util.js.
(() => {
  'use strict';
  const U = globalThis.CadenzaCatalogUtil;
  const $ = (id) => document.getElementById(id);
  const S = () => window.Cadenza;
  const api = () => window.CadenzaAPI;
  const ui = () => window.CadenzaUI || {};
  const toast = (text) => window.CadenzaPlayer?.showToast?.(text);
  const quiet = (p) => Promise.resolve(p).catch(() => {});
  const safe = (fn) => Promise.resolve().then(fn).catch(() => null);
  const cssUrl = (src) => globalThis.CadenzaPlayerUtil.cssUrl(src);
  const errorText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : '');

  // The program's public page, the address that a shared track points to.
  const PUBLIC_PAGE = 'https://cadenza.example';

  // ---- Local storage -----------------------------------------------------

  const KEYS = {
    counts: 'cadenza_play_counts',
    favorites: 'cadenza_favorites',
    log: 'cadenza_listen_log',
    searches: 'cadenza_search_history',
  };

  // Unreadable or absent values count as empty; a failed write (a full or
  // missing storage) is ignored.
  function read(key, isValid, empty) {
    try {
      const value = JSON.parse(localStorage.getItem(key));
      return isValid(value) ? value : empty();
    } catch {
      return empty();
    }
  }
  function write(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // nothing to do: the value is simply not remembered
    }
  }
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const readCounts = () => read(KEYS.counts, isObject, () => ({}));
  const readFavorites = () => read(KEYS.favorites, Array.isArray, () => []);
  const readLog = () =>
    read(KEYS.log, Array.isArray, () => []).filter((e) => e && e.id !== undefined && Number.isFinite(Number(e.at)));
  const readSearches = () => read(KEYS.searches, Array.isArray, () => []).filter((s) => typeof s === 'string');

  const historySetting = () => window.CadenzaSettings?.get?.().cronologia !== false;

  // ---- The library, indexed once per load --------------------------------

  let indexed = null;
  let index = null;
  function lib() {
    const tracks = Array.isArray(S().tracks) ? S().tracks : [];
    if (indexed !== tracks) {
      indexed = tracks;
      index = { tracks, byId: new Map(), artists: null, search: null, mixes: null, byArtist: null };
      for (const t of tracks) if (t) index.byId.set(t.id, t);
    }
    return index;
  }
  const artists = () => {
    const l = lib();
    if (!l.artists) l.artists = U.listArtists(l.tracks);
    return l.artists;
  };
  // The tracks of each single name (lower case), in library order.
  const artistTracksOf = (name) => {
    const l = lib();
    if (!l.byArtist) {
      l.byArtist = new Map();
      for (const t of l.tracks) {
        if (!t) continue;
        for (const key of new Set(U.lowerNames(t.artist))) {
          const list = l.byArtist.get(key);
          if (list) list.push(t);
          else l.byArtist.set(key, [t]);
        }
      }
    }
    return l.byArtist.get(String(name ?? '').trim().toLowerCase()) || [];
  };
  const searchIndex = () => {
    const l = lib();
    if (!l.search) l.search = U.searchIndex(l.tracks);
    return l.search;
  };

  // ---- Small drawing helpers ---------------------------------------------

  function el(tag, className, ...children) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }

  function icon(name, className = 'icon') {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('class', className);
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(ns, 'use');
    use.setAttribute('href', `#${name}`);
    svg.append(use);
    return svg;
  }

  function setCover(node, cover, direct = false) {
    const src = cover ? (direct ? String(cover) : api().coverSrc(cover)) : null;
    if (src) {
      node.style.backgroundImage = cssUrl(src);
      node.classList.add('has-cover');
    } else {
      node.style.backgroundImage = '';
      node.classList.remove('has-cover');
    }
    return !!src;
  }

  // A page opened anew starts at its top.
  const toTop = () => {
    const content = document.querySelector('.content');
    if (content) content.scrollTo({ top: 0, behavior: 'instant' });
  };
  const emptyText = (text) => el('div', 'empty-state', text);
  const sectionTitle = (text) => el('h2', 'section-title', text);
  const inFront = (key) => S().currentView === key;

  function openMenu(x, y, track, playlistId = null) {
    S()._ctxPlaylistId = playlistId;
    ui().openContextMenu?.(x, y, track);
  }
  function openMenuBelow(button, track, playlistId = null) {
    const r = button.getBoundingClientRect();
    openMenu(r.left, r.bottom, track, playlistId);
  }

  // ---- Incremental drawing of long lists ---------------------------------
  // A list draws its first rows at once and the next ones when its end comes
  // near the visible area, so that opening a list costs the same whatever its
  // length and the page holds only the rows the user has scrolled to.

  const CHUNK = 80;
  const pendingMore = new WeakMap(); // sentinel -> draws the next chunk
  const onSight = (entries) => {
    for (const e of entries) if (e.isIntersecting) pendingMore.get(e.target)?.();
  };
  const hasObserver = typeof IntersectionObserver === 'function';
  // Lists grow downwards as the content scrolls; rows of cards grow sideways
  // as the row itself scrolls.
  const observer = hasObserver ? new IntersectionObserver(onSight, { rootMargin: '900px 0px' }) : null;
  const rowObservers = new WeakMap(); // row -> its own observer
  const lazy = new WeakMap(); // container -> { sentinel, watcher }

  function stopLazy(container) {
    const l = lazy.get(container);
    if (l) {
      l.watcher?.unobserve(l.sentinel);
      l.sentinel.remove();
      lazy.delete(container);
    }
  }

  // Appends makeRow(0 .. count - 1) to `container`, a chunk at a time; with
  // `sideways` the container is a row of cards that scrolls horizontally.
  function drawLazily(container, count, makeRow, { chunk = CHUNK, sideways = false } = {}) {
    stopLazy(container);
    let watcher = observer;
    if (sideways && hasObserver) {
      watcher = rowObservers.get(container);
      if (!watcher) {
        watcher = new IntersectionObserver(onSight, { root: container, rootMargin: '0px 800px' });
        rowObservers.set(container, watcher);
      }
    }
    let next = 0;
    let sentinel = null;
    const more = () => {
      const frag = document.createDocumentFragment();
      const end = Math.min(count, next + chunk);
      for (; next < end; next += 1) frag.append(makeRow(next));
      if (sentinel) sentinel.before(frag);
      else container.append(frag);
      if (next >= count) {
        stopLazy(container);
        return;
      }
      if (!sentinel) {
        sentinel = el('div', sideways ? 'row-more' : 'list-more');
        sentinel.setAttribute('aria-hidden', 'true');
        pendingMore.set(sentinel, more);
        lazy.set(container, { sentinel, watcher });
        container.append(sentinel);
      }
      if (watcher) {
        // Observing again reports at once whether the end is still in sight.
        watcher.unobserve(sentinel);
        watcher.observe(sentinel);
      }
    };
    more();
    // Without an observer everything is drawn at once.
    if (!watcher) while (next < count) more();
  }

  // ---- Track list --------------------------------------------------------

  const listData = new WeakMap(); // container -> { tracks, options }

  function trackRow(track, i, grid, secondLine) {
    const row = el('div', grid ? 'item grid' : 'item');
    row.tabIndex = 0;
    row.dataset.i = String(i);
    const cover = el('div', 'item-cover');
    setCover(cover, track.cover);
    const kebab = el('button', 'item-kebab', '⋮');
    kebab.type = 'button';
    kebab.setAttribute('aria-label', 'Azioni brano');
    row.append(
      cover,
      el('div', 'item-text', el('div', 'item-title', track.title || ''), el('div', 'item-artist', secondLine(track, i) || '')),
      kebab,
    );
    return row;
  }

  function rowTrack(container, row) {
    const data = listData.get(container);
    const i = Number(row?.dataset.i);
    if (!data || !Number.isInteger(i) || !data.tracks[i]) return null;
    return { data, i, track: data.tracks[i] };
  }

  // One set of handlers per list container, whatever it shows later.
  function wireList(container) {
    if (container.dataset.wired) return;
    container.dataset.wired = '1';
    const play = (hit) => {
      if (hit.data.options.onPlay) hit.data.options.onPlay(hit.i, hit.track);
      else playFast(hit.data.tracks.map((t) => t.id), hit.i, false);
    };
    container.addEventListener('click', (e) => {
      const row = e.target.closest('.item');
      const hit = row && container.contains(row) ? rowTrack(container, row) : null;
      if (!hit) return;
      const kebab = e.target.closest('.item-kebab');
      if (kebab) {
        e.stopPropagation();
        openMenuBelow(kebab, hit.track, hit.data.options.playlistId ?? null);
        return;
      }
      play(hit);
    });
    container.addEventListener('contextmenu', (e) => {
      const row = e.target.closest('.item');
      const hit = row ? rowTrack(container, row) : null;
      if (!hit) return;
      e.preventDefault();
      openMenu(e.clientX, e.clientY, hit.track, hit.data.options.playlistId ?? null);
    });
    container.addEventListener('keydown', (e) => {
      const row = e.target.closest('.item');
      if (!row || e.target !== row) return;
      const hit = rowTrack(container, row);
      if (!hit) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        play(hit);
      } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
        e.preventDefault();
        const r = row.getBoundingClientRect();
        openMenu(r.left + 24, r.top + r.height / 2, hit.track, hit.data.options.playlistId ?? null);
      }
    });
  }

  // Draws `tracks` into `container` as rows (or grid cells). Options: `grid`,
  // `secondLine` (track, index: the row's second line; the artist by default), `onPlay`
  // (what a click does; by default the whole list plays from that row),
  // `playlistId` (the playlist whose rows open the menu), `empty` (the text
  // without tracks).
  function renderTrackList(container, tracks, options = {}) {
    if (!container) return;
    const list = Array.isArray(tracks) ? tracks.filter(Boolean) : [];
    const grid = !!options.grid;
    const secondLine = options.secondLine || ((t) => t.artist || '');
    stopLazy(container);
    container.textContent = '';
    container.classList.toggle('grid-view', grid);
    container.classList.toggle('list-view', !grid);
    listData.set(container, { tracks: list, options });
    wireList(container);
    if (list.length === 0) {
      container.append(emptyText(options.empty || 'Nessun brano.'));
      return;
    }
    drawLazily(container, list.length, (i) => trackRow(list[i], i, grid, secondLine));
  }

  // ---- Cards -------------------------------------------------------------

  function coverBox(cover, round, fallbackLetter) {
    const box = el('div', round ? 'cat-cover round' : 'cat-cover');
    if (!setCover(box, cover) && fallbackLetter !== undefined) box.append(el('span', 'cat-letter', fallbackLetter));
    return box;
  }

  function clickable(node, onClick) {
    node.tabIndex = 0;
    node.setAttribute('role', 'button');
    node.addEventListener('click', onClick);
    node.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && e.target === node) {
        e.preventDefault();
        onClick(e);
      }
    });
    return node;
  }

  function artistCard(a) {
    const name = a.name || '';
    const line = Number.isFinite(Number(a.plays)) && a.plays !== undefined && a.plays !== null
      ? `${a.plays} ascolti`
      : U.countText(a.count || 0, 'brano', 'brani');
    const letter = name ? name.charAt(0).toUpperCase() : '?';
    return clickable(
      el('div', 'cat-card artist', coverBox(a.cover, true, letter), el('div', 'cat-title', name), el('div', 'cat-sub', line)),
      () => openArtist(name),
    );
  }

  function albumCard(album, artist) {
    return clickable(
      el('div', 'cat-card', coverBox(album.cover, false), el('div', 'cat-title', album.name),
        el('div', 'cat-sub', U.countText(album.tracks.length, 'brano', 'brani'))),
      () => openAlbum(artist, album.name),
    );
  }

  function trackCard(track) {
    const cover = coverBox(track.cover, false);
    const kebab = el('button', 'cat-kebab', '⋮');
    kebab.type = 'button';
    kebab.setAttribute('aria-label', 'Azioni brano');
    kebab.addEventListener('click', (e) => {
      e.stopPropagation();
      openMenuBelow(kebab, track);
    });
    cover.append(kebab);
    const card = clickable(
      el('div', 'cat-card-sm', cover, el('div', 'cat-title', track.title || ''), el('div', 'cat-sub', track.artist || '')),
      (e) => {
        if (e.target.closest?.('.cat-kebab')) return;
        playFast([track.id]);
      },
    );
    card.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      openMenu(e.clientX, e.clientY, track);
    });
    return card;
  }

  function playlistCard(p) {
    const cover = el('div', 'cat-cover');
    setCover(cover, p.cover, true);
    return clickable(
      el('div', 'cat-card', cover, el('div', 'cat-title', p.title || ''), el('div', 'cat-sub', `${p.plays ?? 0} ascolti`)),
      () => window.CadenzaPlaylists?.openPlaylistById?.(p.id),
    );
  }

  // The Home's most played tracks: position, cover, title, artist, duration.
  function rankedList(tracks) {
    const list = tracks.filter(Boolean);
    const box = el('div', 'ranked');
    list.forEach((t, i) => {
      const cover = el('div', 'item-cover');
      setCover(cover, t.cover);
      const secs = Number(t.durationSecs) > 0 ? t.durationSecs : t.duration;
      const row = clickable(
        el('div', 'rank-row', el('span', 'rank-pos', String(i + 1)), cover,
          el('div', 'item-text', el('div', 'item-title', t.title || ''), el('div', 'item-artist', t.artist || '')),
          el('span', 'rank-time', U.duration(secs))),
        () => playFast(list.map((x) => x.id), i, false),
      );
      row.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        openMenu(e.clientX, e.clientY, t);
      });
      box.append(row);
    });
    return box;
  }

  const cardRow = (cards) => el('div', 'cat-row', ...cards);
  const section = (title, body) => [sectionTitle(title), body];

  // ---- Genre mixes -------------------------------------------------------

  function mixCard(mix) {
    const tinta = window.CadenzaSettings?.tinta;
    const colour = U.mixColour(mix.family, typeof tinta === 'function' ? tinta : null);
    const cover = el('div', 'cat-cover mix-cover');
    cover.style.setProperty('--tint', colour);
    const covers = U.mixCovers(lib().tracks, mix.family, (c) => api().coverSrc(c));
    if (covers.length === 4) {
      const mosaic = el('div', 'mix-mosaic');
      for (const src of covers) {
        const cell = el('div', 'mix-cell');
        cell.style.backgroundImage = cssUrl(src);
        mosaic.append(cell);
      }
      cover.append(mosaic);
    } else if (covers.length > 0) {
      const single = el('div', 'mix-single');
      single.style.backgroundImage = cssUrl(covers[0]);
      cover.append(single);
    } else {
      cover.style.backgroundImage = `linear-gradient(140deg, ${colour}, rgba(6,10,20,0.85))`;
    }
    cover.append(icon('icon-play', 'icon mix-play'));
    return clickable(
      el('div', 'cat-card mix-card', cover, el('div', 'cat-title', mix.label), el('div', 'cat-sub', 'Mix radio')),
      () => startGenreMix(mix.family),
    );
  }

  function availableGenreMixes() {
    const l = lib();
    if (!l.mixes) l.mixes = U.availableGenreMixes(l.tracks);
    return l.mixes;
  }

  function startGenreMix(family) {
    const list = lib().tracks.filter((t) => U.genreFamily(t.genre) === family);
    if (list.length === 0) return;
    smartShuffle(list[Math.floor(Math.random() * list.length)]);
  }

  // ---- Home --------------------------------------------------------------

  let homeDrawn = false;
  let homeRequest = 0; // a newer rebuild makes an older answer obsolete
  let homeTimer = null;
  const EMPTY_HOME = 'Inizia ad ascoltare: qui compariranno i tuoi brani e artisti preferiti.';

  async function renderHome() {
    const content = $('homeContent');
    if (!content) return;
    const request = ++homeRequest;
    if (!homeDrawn) content.replaceChildren(el('div', 'home-loading', 'Carico la tua Home…'));
    const A = api();
    const [username, stats, plan] = await Promise.all([
      safe(() => A.getProfileUsername()),
      safe(() => A.getStats()),
      safe(() => A.getPlan()),
    ]);
    if (request !== homeRequest) return;
    $('homeGreeting').textContent = username ? `Ciao, ${username}` : 'Home';
    $('homeMaxBadge')?.classList.toggle('hidden', !(plan && plan.max === true));
    homeDrawn = true;
    const parts = [];

    const favorites = favoriteTracks().slice(0, 14);
    if (favorites.length) parts.push(...section('I tuoi preferiti ♥', cardRow(favorites.map(trackCard))));

    const mixes = availableGenreMixes();
    if (mixes.length > 1) parts.push(...section('Mix per te', cardRow(mixes.map(mixCard))));

    if (stats && typeof stats === 'object') {
      const list = (v) => (Array.isArray(v) ? v.filter(Boolean) : []);
      const topPlaylists = list(stats.topPlaylists);
      const topTracks = list(stats.topTracks);
      const topArtists = list(stats.topArtists);
      const recent = list(stats.recent);
      if (topPlaylists.length) parts.push(...section('Playlist che ascolti di più', cardRow(topPlaylists.map(playlistCard))));
      if (topTracks.length) parts.push(...section('I brani che ascolti di più', rankedList(topTracks.slice(0, 12))));
      if (topArtists.length) parts.push(...section('Artisti che ascolti di più', cardRow(topArtists.map(artistCard))));
      if (recent.length) parts.push(...section('Ascoltati di recente', cardRow(recent.map(trackCard))));
      parts.push(el('div', 'home-stat',
        `${stats.totalListens ?? 0} ascolti totali · ${stats.distinctTracks ?? 0} brani diversi`));
      if (!topTracks.length && !recent.length) parts.push(emptyText(EMPTY_HOME));
    } else {
      const home = U.homeFromCounts(readCounts(), lib().byId, 12);
      const explore = artists().slice(0, 12);
      if (home.top.length) parts.push(...section('I brani che ascolti di più', rankedList(home.top)));
      if (home.artists.length) parts.push(...section('Artisti che ascolti di più', cardRow(home.artists.map(artistCard))));
      if (home.recent.length) parts.push(...section('Ascoltati di recente', cardRow(home.recent.map(trackCard))));
      if (explore.length) parts.push(...section('Esplora artisti', cardRow(explore.map(artistCard))));
      if (!home.top.length && !home.recent.length && !explore.length) parts.push(emptyText(EMPTY_HOME));
    }
    content.replaceChildren(...parts);
  }

  const homeInFrontRebuild = () => {
    if (inFront('home')) renderHome();
  };

  function scheduleHome() {
    clearTimeout(homeTimer);
    homeTimer = setTimeout(() => {
      homeTimer = null;
      homeInFrontRebuild();
    }, 1200);
  }

  // ---- Search ------------------------------------------------------------

  function commitSearch(text) {
    if (!String(text ?? '').trim()) return;
    write(KEYS.searches, U.commitSearch(readSearches(), text, 15));
  }

  function clearHistory() {
    write(KEYS.searches, []);
    renderRecent();
  }

  function renderRecent() {
    const box = $('searchRecent');
    if (!box) return;
    box.textContent = '';
    const list = readSearches();
    if (list.length === 0) return;
    const clear = el('button', 'link-btn', 'Cancella');
    clear.type = 'button';
    clear.addEventListener('click', clearHistory);
    const chips = el('div', 'chips');
    for (const text of list) {
      const chip = el('button', 'chip', text);
      chip.type = 'button';
      chip.addEventListener('click', () => {
        const field = $('searchInput');
        field.value = text;
        renderSearch(text);
        field.focus();
      });
      chips.append(chip);
    }
    box.append(el('div', 'recent-head', el('span', '', 'Ricerche recenti'), clear), chips);
  }

  function renderSearch(text) {
    const raw = String(text ?? '');
    const q = raw.trim().toLowerCase();
    const recent = $('searchRecent');
    const artistBox = $('searchArtists');
    const results = $('searchResults');
    if (!results) return;
    if (!q) {
      artistBox.textContent = '';
      stopLazy(results);
      results.textContent = '';
      recent.classList.remove('hidden');
      renderRecent();
      return;
    }
    recent.classList.add('hidden');
    const found = U.searchArtists(artists(), q, 12);
    artistBox.replaceChildren(...(found.length ? section('Artisti', cardRow(found.map(artistCard))) : []));
    const l = lib();
    const tracks = U.searchTracks(l.tracks, searchIndex(), q, 100);
    stopLazy(results);
    if (tracks.length === 0) {
      results.replaceChildren(emptyText(`Nessun brano per “${raw.trim()}”.`));
      return;
    }
    const list = el('div', 'track-list');
    results.replaceChildren(sectionTitle('Brani'), list);
    renderTrackList(list, tracks);
  }

  // ---- Artist and album pages --------------------------------------------

  let artistTracks = [];
  let albumTracks = [];

  function pageCover(node, tracks) {
    setCover(node, U.firstCover(tracks));
  }

  function openArtist(name) {
    const tracks = artistTracksOf(name);
    if (tracks.length === 0) return;
    const s = S();
    if (s.currentView === 'artist' || s.currentView === 'album') s._artistOrigin = s._artistOrigin || 'home';
    else s._artistOrigin = s.currentView;
    const display = U.displayName(tracks, name);
    const albums = U.albumsOf(tracks);
    artistTracks = tracks;
    $('artistName').textContent = display;
    $('artistMeta').textContent = `${U.countText(tracks.length, 'brano', 'brani')} · ${albums.length} album`;
    pageCover($('artistCover'), tracks);
    $('artistAlbumsTitle').classList.toggle('hidden', albums.length === 0);
    const grid = $('artistAlbums');
    stopLazy(grid);
    grid.textContent = '';
    grid.scrollLeft = 0;
    drawLazily(grid, albums.length, (i) => albumCard(albums[i], display), { chunk: 12, sideways: true });
    grid.classList.toggle('hidden', albums.length === 0);
    renderTrackList($('artistTracks'), tracks);
    ui().switchView?.('artist');
    toTop();
  }

  function openAlbum(artist, album) {
    const key = String(album ?? '').trim().toLowerCase();
    if (!key) return;
    const base = artist ? artistTracksOf(artist) : lib().tracks;
    const tracks = base.filter((t) => String(t.album ?? '').trim().toLowerCase() === key);
    if (tracks.length === 0) return;
    S()._albumOrigin = S().currentView;
    albumTracks = tracks;
    $('albumTitle').textContent = String(tracks[0].album).trim();
    $('albumMeta').textContent = `${artist || tracks[0].artist || ''} · ${U.countText(tracks.length, 'brano', 'brani')}`;
    pageCover($('albumCover'), tracks);
    renderTrackList($('albumTracks'), tracks);
    ui().switchView?.('album');
    toTop();
  }

  // ---- Favorites ---------------------------------------------------------

  const favoriteSet = () => new Set(readFavorites());
  const isFavorite = (id) => favoriteSet().has(id);

  function favoriteTracks() {
    const set = favoriteSet();
    if (set.size === 0) return [];
    return lib().tracks.filter((t) => set.has(t.id));
  }

  // The playlist titled "Preferiti", when the user has one, follows the
  // favorites; the page never creates it.
  async function mirrorInPlaylist(id, on) {
    const playlist = (S().playlists || []).find((p) => String(p?.title ?? '').toLowerCase() === 'preferiti');
    if (!playlist) return;
    const has = Array.isArray(playlist.tracks) && playlist.tracks.includes(id);
    try {
      if (on && !has) await api().addTrackToPlaylist(playlist.id, id);
      else if (!on && has) await api().removeTrackFromPlaylist(playlist.id, id);
      else return;
      await window.CadenzaPlaylists?.refreshPlaylists?.();
    } catch {
      // the playlist catches up at the next change
    }
  }

  function toggleFavorite(id) {
    const list = readFavorites();
    const on = !list.includes(id);
    write(KEYS.favorites, on ? [...list, id] : list.filter((x) => x !== id));
    if (S().activeSource === 'profile') quiet(safe(() => api().setFavorite(id, on)));
    toast(on ? 'Aggiunto ai preferiti ♥' : 'Rimosso dai preferiti');
    quiet(mirrorInPlaylist(id, on));
    homeInFrontRebuild();
    return on;
  }

  async function syncFavoritesFromServer() {
    let answer;
    try {
      answer = await api().getFavorites();
    } catch {
      return;
    }
    if (!Array.isArray(answer)) return;
    write(KEYS.favorites, answer.map((e) => e && e.trackId).filter((id) => id !== undefined && id !== null));
    if (inFront('favorites')) renderFavorites();
    else homeInFrontRebuild();
  }

  function renderFavorites() {
    const tracks = favoriteTracks();
    $('favoritesMeta').textContent = U.countText(tracks.length, 'brano', 'brani');
    // Nothing to play or shuffle without favorites.
    $('favoritesPlayBtn').disabled = tracks.length === 0;
    $('favoritesShuffleBtn').disabled = tracks.length === 0;
    const cover = $('favoritesCover');
    cover.classList.toggle('con-foto', setCover(cover, U.firstCover(tracks.slice(0, 1))));
    renderTrackList($('favoritesTracks'), tracks, {
      empty: 'Nessun preferito per ora. Apri il menu di un brano e scegli "Aggiungi ai preferiti".',
    });
  }

  function playFavorites(shuffle) {
    const tracks = favoriteTracks();
    if (tracks.length === 0) {
      toast('Non hai ancora nessun preferito.');
      return;
    }
    playFast(tracks.map((t) => t.id), 0, shuffle);
  }

  // ---- Plays and the listening log ---------------------------------------

  let lastPlayed = null; // the last track counted as a play
  let currentId = null; // the track now playing, as far as this module knows
  const recentPlayed = []; // the last 40 tracks started, oldest first

  function recordPlay(id) {
    write(KEYS.counts, U.countPlay(readCounts(), id, Date.now()));
  }

  // For every state that names a current track: pauses, resumes and seeks of
  // one track send several states but count once.
  function onTrackStart(id) {
    if (id === null || id === undefined) return;
    if (recentPlayed[recentPlayed.length - 1] !== id) {
      recentPlayed.push(id);
      if (recentPlayed.length > 40) recentPlayed.splice(0, recentPlayed.length - 40);
    }
    if (id === lastPlayed) return;
    lastPlayed = id;
    currentId = id;
    recordPlay(id);
    if (historySetting()) {
      const log = U.logListen(readLog(), id, Date.now());
      if (log) write(KEYS.log, log);
    }
    if (inFront('history')) renderHistory();
    if (inFront('home')) scheduleHome();
    continueRadio(id);
  }

  // ---- History -----------------------------------------------------------

  let historyRequest = 0;

  // A listen's time from the account: milliseconds, seconds or a date text.
  function timeOf(at) {
    if (typeof at === 'number') return at < 1e11 ? at * 1000 : at;
    const n = Number(at);
    if (at !== '' && Number.isFinite(n)) return n < 1e11 ? n * 1000 : n;
    const parsed = Date.parse(at);
    return Number.isFinite(parsed) ? parsed : NaN;
  }

  async function renderHistory() {
    const box = $('historyContent');
    if (!box) return;
    const request = ++historyRequest;
    stopLazy(box);
    box.replaceChildren(el('div', 'home-loading', 'Carico la cronologia…'));
    let answer = null;
    try {
      answer = await api().getListenHistory();
    } catch {
      answer = null;
    }
    if (request !== historyRequest || !inFront('history')) return;
    const byId = lib().byId;
    const parts = [];
    let listens;
    if (Array.isArray(answer)) {
      listens = answer.filter(Boolean).map((e) => ({
        track: byId.get(e.trackId) || { id: e.trackId, title: e.title, artist: e.artist, cover: e.cover },
        at: timeOf(e.at),
      }));
    } else {
      if (!historySetting()) {
        parts.push(el('div', 'history-nota',
          'La registrazione degli ascolti è spenta nelle Impostazioni: qui resta solo quello che era già stato salvato.'));
      }
      listens = readLog().filter((e) => byId.has(e.id)).map((e) => ({ track: byId.get(e.id), at: Number(e.at) }));
    }
    listens = listens.filter((l) => l.track && l.track.title && Number.isFinite(l.at));
    stopLazy(box);
    box.replaceChildren(...parts);
    // Nothing to empty in an empty history.
    $('clearListenHistoryBtn')?.classList.toggle('hidden', listens.length === 0);
    if (listens.length === 0) {
      box.append(emptyText('Qui compare tutto quello che ascolti, giorno per giorno.'));
      return;
    }
    const days = U.groupByDay(listens);
    const now = Date.now();
    const days$ = el('div', 'history-days');
    box.append(days$);
    drawLazily(days$, days.length, (d) => {
      const day = days[d];
      const list = el('div', 'track-list');
      renderTrackList(list, day.listens.map((l) => l.track), {
        secondLine: (t, i) => {
          const at = day.listens[i].at;
          return t.artist ? `${U.timeHM(at)} · ${t.artist}` : U.timeHM(at);
        },
      });
      return el('div', 'history-day',
        el('div', 'history-head', el('h2', 'section-title', U.dayLabel(day.at, now)),
          el('span', 'history-conto', U.countText(day.listens.length, 'brano ascoltato', 'brani ascoltati'))),
        list);
    }, { chunk: 1 });
  }

  async function clearListenHistoryClicked() {
    if (readLog().length === 0) {
      toast('La cronologia è già vuota.');
      return;
    }
    const yes = await ui().confirm?.(
      'Svuota la cronologia',
      'Vengono cancellati tutti gli ascolti registrati su questo dispositivo. I brani e le playlist non si toccano.',
      'Svuota',
    );
    if (!yes) return;
    clearListenLog();
    toast('Cronologia svuotata.');
  }

  function clearListenLog() {
    write(KEYS.log, []);
    safe(() => api().clearListenHistory()).then(() => {
      if (inFront('history')) renderHistory();
    });
    if (inFront('history')) renderHistory();
  }

  // ---- Track information and share --------------------------------------

  // Counts the openings of the information dialog, so that a late answer for an
  // earlier track never lands in a later one.
  let infoShown = 0;

  function showTrackInfo(track) {
    if (!track) return;
    const t = lib().byId.get(track.id) || track;
    setCover($('infoCover'), t.cover);
    $('infoTitle').textContent = t.title || '';
    $('infoArtist').textContent = t.artist || '';
    const rows = [
      ['Album', t.album || '—'],
      ['Genere', t.genre || '—'],
      ['Anno', t.year ? String(t.year) : '—'],
      ['Durata', U.duration(t.durationSecs) || '0:00'],
    ];
    const row = ([label, value, note]) => el('div', 'info-row', el('span', 'info-label', label),
      el('strong', '', value, note ? el('span', 'info-note', note) : null));
    $('infoRows').replaceChildren(...rows.map(row));
    $('infoModal').classList.remove('hidden');
    $('infoClose').focus({ preventScroll: true });
    // The file's format follows when the core has read it; a track without a
    // local file (or a failed read) simply has no such rows.
    const shown = ++infoShown;
    safe(() => api().getAudioInfo(t.id)).then((info) => {
      if (shown !== infoShown || $('infoModal').classList.contains('hidden')) return;
      $('infoRows').append(...U.audioInfoRows(info).map(row));
    });
  }

  function hideInfo() {
    $('infoModal').classList.add('hidden');
  }

  function copyText(text) {
    try {
      if (navigator.clipboard?.writeText) return navigator.clipboard.writeText(text).catch(() => legacyCopy(text));
    } catch {
      // fall through to the older way
    }
    legacyCopy(text);
    return Promise.resolve();
  }

  function legacyCopy(text) {
    try {
      const area = el('textarea', 'offscreen');
      area.value = text;
      document.body.append(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    } catch {
      // nothing copied: the toast still names the track
    }
  }

  async function shareTrack(track) {
    if (!track) return;
    const title = track.title || '';
    const text = `🎵 ${title}${track.artist ? ` — ${track.artist}` : ''} · su Cadenza`;
    if (typeof navigator.share === 'function') {
      try {
        await navigator.share({ title, text, url: PUBLIC_PAGE });
      } catch {
        // cancelled or refused: nothing more to do
      }
      return;
    }
    await copyText(`${text}\n${PUBLIC_PAGE}`);
    toast(`Copiato: ${title}`);
  }

  // ---- Fast start --------------------------------------------------------

  let playToken = 0;

  // The single start path of the page. A start is offered to the remote
  // module first (another device may be the account's audio output). In the
  // device library the engine gets the whole list; in the profile library,
  // where every track is downloaded before it plays, the first track starts
  // alone and the rest follow in the background, one at a time, until a newer
  // start supersedes them.
  async function playFast(ids, startIndex = 0, shuffle = false) {
    const given = Array.isArray(ids) ? ids : [];
    const wanted = Math.max(0, Math.floor(Number(startIndex)) || 0);
    const list = [];
    let start = 0;
    given.forEach((id, i) => {
      if (id === null || id === undefined || id === '') return;
      if (i < wanted) start += 1;
      list.push(id);
    });
    if (list.length === 0) return;
    start = Math.min(start, list.length - 1);
    const token = ++playToken;
    // While this device mirrors another, the start goes to the output device.
    if (window.CadenzaRemote.dirottaSeServe(list, start, !!shuffle)) return;
    const A = api();
    let rest = [];
    try {
      if (S().activeSource !== 'profile') {
        await A.playTracks(list, start, !!shuffle);
        return;
      }
      const seq = U.startSequence(list, start, !!shuffle);
      if (seq.length <= 1) {
        await A.playTracks(seq, 0, false);
        return;
      }
      await A.playTracks([seq[0]], 0, false);
      rest = seq.slice(1);
    } catch (e) {
      const text = errorText(e);
      if (text) toast(text);
      return;
    }
    // The caller does not wait for the rest of the list.
    fillInBackground(rest, token);
  }

  async function fillInBackground(ids, token) {
    for (const id of ids) {
      if (token !== playToken) return;
      try {
        await api().enqueueAuto(id);
      } catch {
        // a track that cannot be queued is skipped
      }
    }
  }

  // ---- Queue shuffle -----------------------------------------------------

  // Reshuffles the entries after the playing one by moving them in the
  // engine's queue: the playing track is never touched or restarted.
  async function shuffleUpcoming() {
    const s = S();
    const n = Array.isArray(s.queue) ? s.queue.length : 0;
    const c = Number.isInteger(s.currentTrackIndex) ? s.currentTrackIndex : -1;
    const moves = U.shuffleMoves(n, c);
    if (!moves) {
      toast('Niente da mescolare nella coda.');
      return;
    }
    for (const [from, to] of moves) {
      try {
        await api().moveQueueItem(from, to);
      } catch {
        // a failed move leaves that entry where it was
      }
    }
    toast('Coda mescolata 🔀');
  }

  // ---- Similar-tracks radio ----------------------------------------------

  const radio = { active: false, seedId: null, played: new Set(), queueIds: [], extending: false };

  function smartShuffle(seedOrId) {
    const given = seedOrId && typeof seedOrId === 'object' ? seedOrId : null;
    const id = given ? given.id : seedOrId;
    const seed = lib().byId.get(id) || given;
    if (!seed) return;
    const ids = U.radioIds(lib().tracks, seed, recentPlayed);
    Object.assign(radio, { active: true, seedId: seed.id, played: new Set(ids), queueIds: ids, extending: false });
    const started = playFast(ids, 0, false);
    toast(`Radio da "${seed.title || ''}" · simili + qualche scoperta.`);
    return started;
  }

  // At every counted start: a track outside the radio ends it; one of its
  // last three tracks extends it by 25 it has not given yet.
  function continueRadio(id) {
    if (!radio.active) return;
    const at = radio.queueIds.lastIndexOf(id);
    if (at < 0) {
      radio.active = false;
      return;
    }
    if (at >= radio.queueIds.length - 3) extendRadio();
  }

  function extendRadio() {
    if (!radio.active || radio.extending) return;
    radio.extending = true;
    try {
      const seed = lib().byId.get(radio.seedId);
      if (!seed) return;
      for (const t of U.buildBlendedQueue(lib().tracks, seed, radio.played, 25)) {
        quiet(safe(() => api().enqueueAuto(t.id)));
        radio.played.add(t.id);
        radio.queueIds.push(t.id);
      }
    } finally {
      radio.extending = false;
    }
  }

  // ---- Wiring ------------------------------------------------------------

  function bind(id, fn) {
    $(id)?.addEventListener('click', fn);
  }

  bind('artistPlayBtn', () => playFast(artistTracks.map((t) => t.id), 0, false));
  bind('artistShuffleBtn', () => playFast(artistTracks.map((t) => t.id), 0, true));
  bind('albumPlayBtn', () => playFast(albumTracks.map((t) => t.id), 0, false));
  bind('albumShuffleBtn', () => playFast(albumTracks.map((t) => t.id), 0, true));
  bind('favoritesPlayBtn', () => playFavorites(false));
  bind('favoritesShuffleBtn', () => playFavorites(true));
  bind('clearListenHistoryBtn', clearListenHistoryClicked);
  bind('infoClose', hideInfo);
  $('infoModal')?.addEventListener('click', (e) => {
    if (e.target === e.currentTarget) hideInfo();
  });
  $('infoModal')?.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') hideInfo();
  });

  api().onPlayerState((s) => {
    const id = s?.currentTrack?.id;
    if (id !== undefined && id !== null) onTrackStart(id);
  });

  window.CadenzaCatalog = {
    renderHome,
    renderSearch,
    renderRecent,
    commitSearch,
    clearHistory,
    openArtist,
    openAlbum,
    recordPlay,
    toggleFavorite,
    isFavorite,
    favoriteTracks,
    syncFavoritesFromServer,
    renderFavorites,
    renderHistory,
    clearListenLog,
    splitArtists: U.splitArtists,
    shareTrack,
    showTrackInfo,
    playFast,
    shuffleUpcoming,
    smartShuffle,
    renderTrackList,
    listArtists: () => artists(),
    tracksByArtist: (name) => artistTracksOf(name).slice(),
    onTrackStart,
    startGenreMix,
    availableGenreMixes,
    currentTrackId: () => currentId,
  };
})();
