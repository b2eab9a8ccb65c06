// The user's playlists: the list with its two layouts, the playlist page, the
// create/edit dialog, the playlist menu, the add-tracks dialog, the "Aggiungi
// alla playlist" submenu of the track menu, the offline download of a whole
// playlist and the shortcuts in the sidebar. Playlists live in the core; the
// page changes them with the fine-grained commands only and re-reads the whole
// list after every change.
(() => {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const S = () => window.Cadenza;
  const api = () => window.CadenzaAPI;
  const ui = () => window.CadenzaUI || {};
  const catalog = () => window.CadenzaCatalog || {};
  const toast = (text) => window.CadenzaPlayer?.showToast?.(text);
  const errorText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : '');
  const cssUrl = (src) => globalThis.CadenzaPlayerUtil.cssUrl(src);

  const PINS_KEY = 'cadenza_scorciatoie';

  let currentOpenedPlaylist = null; // the playlist the page shows
  let selected = []; // track ids chosen in the add-tracks dialog, in the order chosen
  let menuPlaylist = null; // the playlist whose menu is open
  let editingId = null; // the playlist the dialog edits; null when it creates one
  let gridLayout = false; // the list's layout, not remembered across starts

  // ---- helpers -----------------------------------------------------------

  function el(tag, className, ...children) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }

  function icon(name) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('class', 'icon');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(ns, 'use');
    use.setAttribute('href', `#${name}`);
    svg.append(use);
    return svg;
  }

  function setCover(node, cover) {
    const src = cover ? api().coverSrc(cover) : null;
    node.style.backgroundImage = src ? cssUrl(src) : '';
    node.classList.toggle('has-cover', !!src);
  }

  // The library by id, rebuilt when the library is replaced.
  let indexedTracks = null;
  let byId = new Map();
  let haystacks = [];
  function library() {
    const tracks = Array.isArray(S().tracks) ? S().tracks : [];
    if (tracks !== indexedTracks) {
      indexedTracks = tracks;
      byId = new Map();
      for (const t of tracks) if (t) byId.set(t.id, t);
      haystacks = tracks.map((t) => `${String(t?.title ?? '').toLowerCase()}\n${String(t?.artist ?? '').toLowerCase()}`);
    }
    return { tracks, byId, haystacks };
  }

  const playlistsList = () => (Array.isArray(S().playlists) ? S().playlists.filter(Boolean) : []);
  const findPlaylist = (id) => playlistsList().find((p) => p.id === id) || null;
  const idsOf = (p) => (Array.isArray(p?.tracks) ? p.tracks : []);

  // ---- Shortcuts ---------------------------------------------------------

  function readPins() {
    try {
      const v = JSON.parse(localStorage.getItem(PINS_KEY));
      return Array.isArray(v) ? v : [];
    } catch {
      return [];
    }
  }
  function writePins(pins) {
    try {
      localStorage.setItem(PINS_KEY, JSON.stringify(pins));
    } catch {
      // the pin is simply not remembered
    }
  }

  function shortcutButton(iconName, text, active, onClick) {
    const b = el('button', active ? 'shortcut active' : 'shortcut', icon(iconName), el('span', '', text));
    b.type = 'button';
    b.title = text;
    b.addEventListener('click', onClick);
    return b;
  }

  function renderShortcuts() {
    const view = S().currentView;
    for (const box of [$('sidebarShortcuts'), $('playlistShortcuts')]) {
      if (!box) continue;
      const buttons = [shortcutButton('icon-heart', 'Preferiti', view === 'favorites', () => ui().openFavorites?.())];
      for (const id of readPins()) {
        const p = findPlaylist(id);
        if (!p) continue; // stays stored: a later re-read may bring it back
        const open = view === 'playlist' && currentOpenedPlaylist?.id === id;
        buttons.push(shortcutButton('icon-playlist', p.title || '', open, () => openPlaylistById(id)));
      }
      box.replaceChildren(...buttons);
    }
  }

  function commutaScorciatoia(playlist) {
    const pins = readPins();
    const pinned = pins.includes(playlist.id);
    writePins(pinned ? pins.filter((x) => x !== playlist.id) : [...pins, playlist.id]);
    renderShortcuts();
    toast(pinned ? `"${playlist.title}" tolta dalle scorciatoie.` : `"${playlist.title}" aggiunta alle scorciatoie.`);
  }

  function dimenticaScorciatoia(id) {
    writePins(readPins().filter((x) => x !== id));
    renderShortcuts();
  }

  // ---- Re-reading and the list -------------------------------------------

  async function refreshPlaylists() {
    S().playlists = await api().getPlaylists();
    renderPlaylists();
    renderShortcuts();
    if (currentOpenedPlaylist) {
      const fresh = findPlaylist(currentOpenedPlaylist.id);
      if (fresh) openPlaylistView(fresh, true);
    }
  }

  function renderPlaylists(given) {
    const box = $('playlistList');
    if (!box) return;
    const list = Array.isArray(given) ? given.filter(Boolean) : playlistsList();
    box.classList.toggle('grid-view', gridLayout);
    box.classList.toggle('list-view', !gridLayout);
    if (list.length === 0) {
      box.replaceChildren(el('div', 'empty-state', 'Nessuna playlist. Creane una con "Nuova playlist".'));
      return;
    }
    const { byId: tracks } = library();
    box.replaceChildren(...list.map((p) => {
      const cover = el('div', 'item-cover');
      setCover(cover, tracks.get(idsOf(p)[0])?.cover);
      const kebab = el('button', 'item-kebab', '⋮');
      kebab.type = 'button';
      kebab.setAttribute('aria-label', 'Azioni playlist');
      kebab.addEventListener('click', (e) => {
        e.stopPropagation();
        const r = kebab.getBoundingClientRect();
        openPlaylistMenu(p, r.left, r.bottom);
      });
      const row = el('div', gridLayout ? 'item grid' : 'item', cover,
        el('div', 'item-text', el('div', 'item-title', p.title || ''), el('div', 'item-artist', p.description || '')),
        kebab);
      row.tabIndex = 0;
      row.setAttribute('role', 'button');
      row.addEventListener('click', () => openPlaylistView(p));
      row.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && e.target === row) openPlaylistView(p);
      });
      row.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        openPlaylistMenu(p, e.clientX, e.clientY);
      });
      return row;
    }));
  }

  function setLayout(grid) {
    gridLayout = grid;
    $('plListBtn')?.classList.toggle('active', !grid);
    $('plGridBtn')?.classList.toggle('active', grid);
    renderPlaylists();
  }

  // ---- Playlist menu -----------------------------------------------------

  const menu = $('playlistMenu');
  const backdrop = $('ctxBackdrop');
  const MENU_ITEMS = [
    ['▶', 'Apri', 'open'],
    ['📌', 'Aggiungi a scorciatoia', 'shortcut', 'plmShortcutBtn'],
    ['✎', 'Modifica', 'edit'],
    ['🗑', 'Elimina playlist', 'delete'],
  ];

  function buildMenu() {
    if (!menu) return;
    menu.classList.add('playlist-menu');
    menu.setAttribute('role', 'menu');
    menu.replaceChildren(...MENU_ITEMS.map(([symbol, label, action, id]) => {
      const b = el('button', action === 'delete' ? 'menu-item danger-text' : 'menu-item',
        el('span', 'ctx-icon', symbol), el('span', 'menu-label', label));
      b.type = 'button';
      b.dataset.paction = action;
      if (id) b.id = id;
      return b;
    }));
  }

  const menuOpen = () => !!menu && !menu.classList.contains('hidden');

  function openPlaylistMenu(playlist, x, y) {
    if (!menu) return;
    menuPlaylist = playlist;
    const pinned = readPins().includes(playlist.id);
    $('plmShortcutBtn').querySelector('.menu-label').textContent = pinned ? 'Togli dalle scorciatoie' : 'Aggiungi a scorciatoia';
    backdrop?.classList.remove('hidden');
    menu.classList.remove('hidden');
    // Measured once shown, so that its size is known.
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    menu.style.left = `${Math.min(Math.max(8, x), Math.max(8, window.innerWidth - w - 8))}px`;
    menu.style.top = `${Math.min(Math.max(8, y), Math.max(8, window.innerHeight - h - 8))}px`;
    menu.querySelector('.menu-item')?.focus({ preventScroll: true });
  }

  function closePlaylistMenu() {
    if (!menu) return;
    menu.classList.add('hidden');
    // The layer is shared with the track menu.
    if ($('contextMenu')?.classList.contains('hidden')) backdrop?.classList.add('hidden');
  }

  const MENU_ACTIONS = {
    open: (p) => openPlaylistView(p),
    shortcut: (p) => commutaScorciatoia(p),
    edit: (p) => openEditDialog(p),
    delete: (p) => deletePlaylist(p),
  };

  menu?.addEventListener('click', (e) => {
    const item = e.target.closest('[data-paction]');
    if (!item || !menuPlaylist) return;
    const p = menuPlaylist;
    closePlaylistMenu(); // before anything waits, so a dialog is never covered
    menuPlaylist = null;
    Promise.resolve(MENU_ACTIONS[item.dataset.paction]?.(p)).catch((err) => console.error(err));
  });
  menu?.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      closePlaylistMenu();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const items = Array.from(menu.querySelectorAll('.menu-item'));
      const at = items.indexOf(document.activeElement);
      items[(at + (e.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length]?.focus();
    }
  });
  backdrop?.addEventListener('click', () => {
    if (menuOpen()) closePlaylistMenu();
  });
  backdrop?.addEventListener('contextmenu', () => {
    if (menuOpen()) closePlaylistMenu();
  });

  // ---- Playlist page -----------------------------------------------------

  function openPlaylistView(playlist, stay = false) {
    if (!playlist) return;
    currentOpenedPlaylist = playlist;
    const s = S();
    if (!stay) {
      if (s.currentView !== 'playlist') s._plOrigin = s.currentView;
      ui().switchView?.('playlist');
      const content = document.querySelector('.content');
      if (content) content.scrollTo({ top: 0, behavior: 'instant' });
    }
    $('playlistTitle').textContent = playlist.title || '';
    $('playlistDescription').textContent = playlist.description || '';
    $('downloadPlaylistBtn')?.classList.toggle('hidden', s.activeSource !== 'profile');
    const ids = idsOf(playlist);
    const members = new Set(ids);
    const { tracks, byId: lib } = library();
    setCover($('playlistCover'), tracks.find((t) => t && t.cover && members.has(t.id))?.cover);
    const shown = [];
    for (const id of ids) {
      const t = lib.get(id);
      if (t) shown.push(t);
    }
    $('playlistPlayBtn').disabled = shown.length === 0;
    $('playlistShuffleBtn').disabled = shown.length === 0;
    catalog().renderTrackList?.($('playlistTracks'), shown, {
      playlistId: playlist.id,
      empty: 'Nessun brano in questa playlist.',
      // Playing starts at the track's own place in the playlist, whose list
      // may hold tracks that the library lacks.
      onPlay: (i, t) => catalog().playFast?.(ids, Math.max(0, ids.indexOf(t.id)), false),
    });
    renderShortcuts();
  }

  function openPlaylistById(id) {
    const p = findPlaylist(id);
    if (p) openPlaylistView(p);
  }

  function playOpened(shuffle) {
    const ids = idsOf(currentOpenedPlaylist);
    if (ids.length === 0) return;
    catalog().playFast?.(ids, 0, shuffle);
  }

  // ---- Create and edit ---------------------------------------------------

  const dialog = $('modal');

  function showDialog(title, button, name, description) {
    $('modalTitle').textContent = title;
    $('createPlaylistConfirm').textContent = button;
    $('newPlaylistName').value = name;
    $('newPlaylistDesc').value = description;
    dialog.classList.remove('hidden');
    $('newPlaylistName').focus();
  }

  function openCreateDialog() {
    editingId = null;
    showDialog('Nuova playlist', 'Crea', '', '');
  }

  function openEditDialog(p) {
    if (!p) return;
    editingId = p.id;
    showDialog('Modifica playlist', 'Salva', p.title || '', p.description || '');
  }

  function hideDialog() {
    dialog.classList.add('hidden');
    editingId = null;
  }

  let saving = false;
  async function confirmDialog() {
    const name = $('newPlaylistName').value.trim();
    if (!name || saving) return;
    const description = $('newPlaylistDesc').value.trim();
    saving = true;
    try {
      if (editingId !== null) await api().updatePlaylist(editingId, name, description);
      else await api().createPlaylist(name, description);
    } catch (e) {
      // The dialog stays open with what the user wrote.
      toast(errorText(e) || 'Salvataggio non riuscito.');
      return;
    } finally {
      saving = false;
    }
    hideDialog();
    await refreshPlaylists().catch((e) => toast(errorText(e) || 'Impossibile rileggere le playlist.'));
  }

  // ---- Delete ------------------------------------------------------------

  async function deletePlaylist(p) {
    const yes = await ui().confirm?.(
      'Eliminare playlist?',
      `"${p.title}" verrà eliminata definitivamente. I brani non saranno cancellati dalla libreria, solo l'elenco della playlist.`,
      'Elimina',
    );
    if (!yes) return;
    try {
      await api().deletePlaylist(p.id);
    } catch (e) {
      toast(errorText(e) || 'Eliminazione non riuscita.');
      return;
    }
    // Unpinned before the redraw: no shortcut to a missing playlist is drawn.
    writePins(readPins().filter((x) => x !== p.id));
    await refreshPlaylists().catch((e) => toast(errorText(e) || 'Impossibile rileggere le playlist.'));
  }

  // ---- Adding tracks -----------------------------------------------------

  const addModal = $('addTracksModal');
  const addList = $('addTracksList');
  const addButton = $('addTracksConfirm');
  const ADD_CHUNK = 80;
  let addObserver = null;
  let addSentinel = null;
  let addCandidates = [];
  let addDrawn = 0;
  let adding = false; // the chosen tracks are being added

  function updateAddButton() {
    addButton.textContent = selected.length > 0 ? `Aggiungi (${selected.length})` : 'Aggiungi';
    addButton.disabled = selected.length === 0 || adding;
  }

  function addRow(t) {
    const cover = el('div', 'item-cover');
    setCover(cover, t.cover);
    const check = el('span', 'add-check', icon('icon-check'));
    const row = el('div', selected.includes(t.id) ? 'item selectable selected' : 'item selectable', cover,
      el('div', 'item-text', el('div', 'item-title', t.title || ''), el('div', 'item-artist', t.artist || '')), check);
    row.tabIndex = 0;
    row.setAttribute('role', 'checkbox');
    row.setAttribute('aria-checked', String(selected.includes(t.id)));
    const toggle = () => {
      const at = selected.indexOf(t.id);
      if (at >= 0) selected.splice(at, 1);
      else selected.push(t.id);
      const on = at < 0;
      row.classList.toggle('selected', on);
      row.setAttribute('aria-checked', String(on));
      updateAddButton();
    };
    row.addEventListener('click', toggle);
    row.addEventListener('keydown', (e) => {
      if ((e.key === 'Enter' || e.key === ' ') && e.target === row) {
        e.preventDefault();
        toggle();
      }
    });
    return row;
  }

  // Rows are drawn a chunk at a time as the list scrolls: the library may
  // hold tens of thousands of tracks.
  function appendAddRows() {
    const frag = document.createDocumentFragment();
    const end = Math.min(addCandidates.length, addDrawn + ADD_CHUNK);
    for (; addDrawn < end; addDrawn += 1) frag.append(addRow(addCandidates[addDrawn]));
    if (addSentinel) addSentinel.before(frag);
    else addList.append(frag);
    if (addDrawn >= addCandidates.length) {
      if (addSentinel) {
        addObserver?.unobserve(addSentinel);
        addSentinel.remove();
        addSentinel = null;
      }
      return;
    }
    if (!addSentinel) {
      addSentinel = el('div', 'list-more');
      addList.append(addSentinel);
    }
    if (addObserver) {
      addObserver.unobserve(addSentinel);
      addObserver.observe(addSentinel);
    } else {
      appendAddRows();
    }
  }

  function drawAddList() {
    const p = currentOpenedPlaylist;
    const q = $('addTracksSearch').value.trim().toLowerCase();
    const inPlaylist = new Set(idsOf(p));
    const { tracks, haystacks: hay } = library();
    addCandidates = [];
    for (let i = 0; i < tracks.length; i += 1) {
      const t = tracks[i];
      if (!t || inPlaylist.has(t.id)) continue;
      if (q && !hay[i].includes(q)) continue;
      addCandidates.push(t);
    }
    if (addSentinel) addObserver?.unobserve(addSentinel);
    addSentinel = null;
    addDrawn = 0;
    addList.textContent = '';
    addList.scrollTop = 0;
    if (addCandidates.length === 0) {
      addList.append(el('div', 'empty-state', 'Nessun brano da aggiungere.'));
      return;
    }
    if (!addObserver && typeof IntersectionObserver === 'function') {
      addObserver = new IntersectionObserver((entries) => {
        if (entries.some((e) => e.isIntersecting)) appendAddRows();
      }, { root: addList, rootMargin: '0px 0px 600px 0px' });
    }
    appendAddRows();
  }

  function openAddTracks() {
    if (!currentOpenedPlaylist) return;
    selected = [];
    $('addTracksSearch').value = '';
    updateAddButton();
    addModal.classList.remove('hidden');
    drawAddList();
    $('addTracksSearch').focus();
  }

  function hideAddTracks() {
    addModal.classList.add('hidden');
  }

  // One track at a time, in the order chosen: each command loads, changes and
  // saves the whole playlist store, and overlapping calls could lose an update.
  async function confirmAddTracks() {
    const p = currentOpenedPlaylist;
    if (!p || selected.length === 0 || adding) return;
    adding = true;
    updateAddButton();
    try {
      while (selected.length > 0) {
        await api().addTrackToPlaylist(p.id, selected[0]);
        selected.shift(); // added: a retry after a failure does not add it twice
      }
    } catch (e) {
      adding = false;
      updateAddButton();
      drawAddList();
      toast(errorText(e) || 'Aggiunta non riuscita.');
      return;
    }
    adding = false;
    updateAddButton();
    hideAddTracks();
    await refreshPlaylists().catch((e) => toast(errorText(e) || 'Impossibile rileggere le playlist.'));
  }

  // The track menu's submenu: one button per playlist.
  function renderPlaylistSubmenu(trackId) {
    const box = $('playlistSubmenu');
    if (!box) return;
    const list = playlistsList();
    if (list.length === 0) {
      box.replaceChildren(el('div', '', 'Nessuna playlist.'));
      return;
    }
    box.replaceChildren(...list.map((p) => {
      const b = el('button', '', p.title || '');
      b.type = 'button';
      b.addEventListener('click', async () => {
        ui().closeContextMenu?.(); // the menu and its layer close before any command
        try {
          await api().addTrackToPlaylist(p.id, trackId);
          await refreshPlaylists();
          toast(`Aggiunto a "${p.title}".`);
        } catch (e) {
          console.error('Aggiunta alla playlist fallita:', e);
          toast('Non riuscito: riprova.');
        }
      });
      return b;
    }));
  }

  async function removeTrackFromPlaylistById(playlistId, trackId) {
    try {
      await api().removeTrackFromPlaylist(playlistId, trackId);
      await refreshPlaylists(); // redraws the open page from the new record
      toast('Brano rimosso dalla playlist.');
    } catch {
      toast('Rimozione non riuscita.');
    }
  }

  // ---- Offline download (profile library) --------------------------------

  let downloading = false;
  async function downloadPlaylist() {
    const p = currentOpenedPlaylist;
    const ids = idsOf(p);
    if (!p || ids.length === 0 || downloading) return;
    const done = S().downloadedIds;
    const todo = Array.from(new Set(ids)).filter((id) => !done.has(id));
    if (todo.length === 0) {
      toast("Tutti i brani sono gia' scaricati.");
      return;
    }
    downloading = true;
    const button = $('downloadPlaylistBtn');
    if (button) button.disabled = true;
    toast(`Scaricamento di ${todo.length} brani...`);
    let failed = 0;
    for (const id of todo) {
      try {
        await api().downloadTrackOffline(id);
        done.add(id);
      } catch (e) {
        console.error('Download offline fallito:', id, e);
        failed += 1;
      }
    }
    downloading = false;
    if (button) button.disabled = false;
    toast(failed === 0 ? `Playlist "${p.title}" scaricata.` : `Scaricati ${todo.length - failed} brani su ${todo.length}.`);
  }

  // ---- Wiring ------------------------------------------------------------

  const on = (id, event, fn) => $(id)?.addEventListener(event, fn);
  buildMenu();
  on('plListBtn', 'click', () => setLayout(false));
  on('plGridBtn', 'click', () => setLayout(true));
  on('newPlaylistBtn', 'click', openCreateDialog);
  on('editPlaylistBtn', 'click', () => openEditDialog(currentOpenedPlaylist));
  on('addTracksBtn', 'click', openAddTracks);
  on('downloadPlaylistBtn', 'click', downloadPlaylist);
  on('playlistPlayBtn', 'click', () => playOpened(false));
  on('playlistShuffleBtn', 'click', () => playOpened(true));
  on('closeModal', 'click', hideDialog);
  on('createPlaylistConfirm', 'click', confirmDialog);
  on('newPlaylistName', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      confirmDialog();
    }
  });
  on('addTracksClose', 'click', hideAddTracks);
  on('addTracksSearch', 'input', drawAddList);
  on('addTracksConfirm', 'click', confirmAddTracks);
  for (const [box, hide] of [[dialog, hideDialog], [addModal, hideAddTracks]]) {
    box?.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        hide();
      }
    });
  }

  window.CadenzaPlaylists = {
    renderPlaylists,
    renderPlaylistSubmenu,
    refreshPlaylists,
    openPlaylistById,
    removeTrackFromPlaylistById,
    renderShortcuts,
    dimenticaScorciatoia,
    commutaScorciatoia,
    openPlaylistView,
    currentPlaylist: () => currentOpenedPlaylist,
  };
})();
