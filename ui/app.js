// The page shell: view switching and back navigation, the track menu, the
// confirmation dialog, instant tooltips, the top bar (search, refresh, source),
// library loading, the reserved-access notice, the measured layout variables,
// the update banner and the start sequence. Loaded last: every other module's
// global exists when this one runs.
(() => {
  'use strict';
  const S = window.Cadenza;
  const API = window.CadenzaAPI;
  const { placeMenu, placeTooltip, errorText, isMaxRequired, scanProgressText } = window.CadenzaShell;
  const Profile = window.CadenzaProfile;
  const $ = (id) => document.getElementById(id);
  // Other modules are reached through their globals at the moment of the call.
  const catalog = () => window.CadenzaCatalog;
  const playlistsUI = () => window.CadenzaPlaylists;
  const toast = (text) => window.CadenzaPlayer?.showToast?.(text);
  const quiet = (promise) => Promise.resolve(promise).catch(() => {});

  const VIEW_IDS = {
    home: 'view-home',
    all: 'view-all',
    playlists: 'view-playlists',
    queue: 'view-queue',
    favorites: 'view-favorites',
    history: 'view-history',
    profile: 'view-profile',
    playlist: 'playlistView',
    artist: 'artistView',
    album: 'albumView',
  };

  const searchInput = $('searchInput');
  const homeContent = $('homeContent');

  // ---- Views and tabs ----------------------------------------------------

  function switchView(key) {
    S.currentView = key;
    for (const view of document.querySelectorAll('.view')) view.classList.remove('active');
    $(VIEW_IDS[key])?.classList.add('active');
    if (key === 'favorites') catalog().renderFavorites();
    if (key === 'history') catalog().renderHistory();
    playlistsUI().renderShortcuts();
    if (key === 'all') catalog().renderSearch(searchInput.value);
  }

  function markTab(key) {
    for (const tab of document.querySelectorAll('.tab[data-tab]')) {
      tab.classList.toggle('active', tab.dataset.tab === key);
    }
  }

  // What a click on a tab does, after marking it.
  function enterTab(key) {
    switchView(key);
    if (key === 'profile') refreshProfileView().catch((e) => console.error(e));
    else if (key === 'home') catalog().renderHome();
  }

  function activateTab(key) {
    markTab(key);
    enterTab(key);
  }

  function openFavorites() {
    markTab('favorites');
    switchView('favorites');
  }

  for (const tab of document.querySelectorAll('.tab[data-tab]')) {
    tab.addEventListener('click', () => activateTab(tab.dataset.tab));
  }

  // "Indietro" returns to the view the page was opened from. An artist or album
  // page still holds what it last showed, so it is brought back as it is.
  const BACK = [
    ['playlistBackBtn', '_plOrigin', 'playlists'],
    ['artistBackBtn', '_artistOrigin', 'home'],
    ['albumBackBtn', '_albumOrigin', 'home'],
  ];
  for (const [id, field, fallback] of BACK) {
    $(id)?.addEventListener('click', () => {
      const target = S[field] || fallback;
      if (target === 'artist' || target === 'album') switchView(target);
      else activateTab(target);
    });
  }

  // ---- Track menu --------------------------------------------------------

  const menu = $('contextMenu');
  const backdrop = $('ctxBackdrop');
  const submenu = $('playlistSubmenu');
  const favButton = $('ctxFavBtn');
  let menuTrack = null;
  let menuAt = { x: 0, y: 0 };
  let menuOpening = 0; // number of the latest opening; an older one gives way
  let menuReturnFocus = null;

  function placeContextMenu() {
    const { left, top } = placeMenu(menuAt.x, menuAt.y, menu.offsetWidth, menu.offsetHeight,
      window.innerWidth, window.innerHeight);
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
  }

  async function openContextMenu(x, y, track) {
    const opening = ++menuOpening;
    menuTrack = track;
    menuAt = { x, y };
    if (menu.classList.contains('hidden')) menuReturnFocus = document.activeElement;
    // The offline item depends on the source: decided before the menu is shown,
    // so that the placement measures the final size.
    let source = 'device';
    try {
      source = await API.getActiveSource();
    } catch {
      // an unreadable source counts as the device library
    }
    if (opening !== menuOpening) return;
    $('downloadOfflineBtn').classList.toggle('hidden', source !== 'profile');
    $('ctxRemoveBtn').classList.toggle('hidden', !S._ctxPlaylistId);
    const favourite = catalog().isFavorite(track.id);
    favButton.querySelector('.ctx-icon').textContent = favourite ? '♥' : '♡';
    favButton.querySelector('.ctx-label').textContent = favourite ? 'Togli dai preferiti' : 'Aggiungi ai preferiti';
    submenu.classList.remove('open');
    backdrop.classList.remove('hidden');
    menu.classList.remove('hidden');
    playlistsUI().renderPlaylistSubmenu(track.id);
    placeContextMenu();
    menu.querySelector('.ctx-item:not(.hidden)')?.focus({ preventScroll: true });
  }

  function closeContextMenu() {
    menuOpening++;
    const wasOpen = !menu.classList.contains('hidden');
    menu.classList.add('hidden');
    backdrop.classList.add('hidden');
    submenu.classList.remove('open');
    menuTrack = null;
    if (wasOpen && menuReturnFocus && document.contains(menuReturnFocus)) {
      menuReturnFocus.focus({ preventScroll: true });
    }
    menuReturnFocus = null;
  }

  const quoted = (track) => `"${track.title ?? ''}"`;

  async function downloadOffline(track) {
    toast(`Scarico ${quoted(track)}...`);
    try {
      await API.downloadTrackOffline(track.id);
      S.downloadedIds.add(track.id);
      toast(`${quoted(track)} scaricato per l'ascolto offline.`);
    } catch (e) {
      console.error(`Download offline brano ${track.id} fallito:`, e);
      toast('Download non riuscito.');
    }
  }

  async function toggleFavorite(track) {
    const C = catalog();
    await C.toggleFavorite(track.id);
    if (S.currentView === 'favorites') C.renderFavorites();
    toast(C.isFavorite(track.id)
      ? `${quoted(track)} aggiunto ai preferiti.`
      : `${quoted(track)} tolto dai preferiti.`);
  }

  const MENU_ACTIONS = {
    play(track) {
      quiet(API.playTracks([track.id], 0, false));
      toast(`In riproduzione: ${quoted(track)}.`);
    },
    smartShuffle: (track) => catalog().smartShuffle(track),
    addQueue(track) {
      quiet(API.enqueue(track.id));
      toast(`${quoted(track)} aggiunto alla coda.`);
    },
    playNext(track) {
      quiet(API.playNextTrack(track.id));
      toast(`${quoted(track)} sara' riprodotto dopo questo.`);
    },
    toggleFav: toggleFavorite,
    removeFromPlaylist: (track, playlistId) => playlistsUI().removeTrackFromPlaylistById(playlistId, track.id),
    share: (track) => catalog().shareTrack(track),
    info: (track) => catalog().showTrackInfo(track),
    downloadOffline,
  };

  menu.addEventListener('click', (event) => {
    const item = event.target.closest('[data-action]');
    if (!item || !menu.contains(item) || !menuTrack) return;
    const track = menuTrack;
    const playlistId = S._ctxPlaylistId;
    // The menu closes before anything is awaited.
    closeContextMenu();
    const run = MENU_ACTIONS[item.dataset.action];
    if (run) Promise.resolve(run(track, playlistId)).catch((e) => console.error(e));
  });

  function setSubmenu(open) {
    submenu.classList.toggle('open', open);
    placeContextMenu();
  }
  // The pointer resting on the item opens the submenu; the click that
  // usually follows it must not close it again at once. A click toggles it
  // otherwise (keyboard, or a second click).
  const submenuButton = $('ctxPlaylistBtn');
  let openedByPointer = false;
  submenuButton.addEventListener('click', () => {
    if (openedByPointer && submenu.classList.contains('open')) {
      openedByPointer = false;
      return;
    }
    openedByPointer = false;
    setSubmenu(!submenu.classList.contains('open'));
  });
  submenuButton.addEventListener('mouseenter', () => {
    if (submenu.classList.contains('open')) return;
    openedByPointer = true;
    setSubmenu(true);
  });
  submenuButton.addEventListener('mouseleave', () => {
    openedByPointer = false;
  });

  backdrop.addEventListener('click', closeContextMenu);
  backdrop.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    closeContextMenu();
  });

  // Arrow keys move between the visible items; Escape closes.
  menu.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      closeContextMenu();
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const items = Array.from(menu.querySelectorAll('button')).filter((b) => b.offsetParent !== null);
    const at = items.indexOf(document.activeElement);
    const step = event.key === 'ArrowDown' ? 1 : -1;
    items[(at + step + items.length) % items.length]?.focus();
  });

  // ---- Confirmation dialog ----------------------------------------------

  const confirmModal = $('confirmModal');
  let confirmPending = null; // { resolve, returnFocus }

  function finishConfirm(answer) {
    if (!confirmPending) return;
    const { resolve, returnFocus } = confirmPending;
    confirmPending = null;
    confirmModal.classList.add('hidden');
    if (returnFocus && document.contains(returnFocus)) returnFocus.focus({ preventScroll: true });
    resolve(answer);
  }

  function confirm(title, message, confirmLabel) {
    // One question at a time: a new one answers the previous with "no".
    const returnFocus = confirmPending ? confirmPending.returnFocus : document.activeElement;
    finishConfirm(false);
    $('confirmTitle').textContent = title ?? '';
    $('confirmMessage').textContent = message ?? '';
    $('confirmOkBtn').textContent = confirmLabel || 'Elimina';
    confirmModal.classList.remove('hidden');
    $('confirmCancelBtn').focus({ preventScroll: true });
    return new Promise((resolve) => {
      confirmPending = { resolve, returnFocus };
    });
  }

  $('confirmOkBtn').addEventListener('click', () => finishConfirm(true));
  $('confirmCancelBtn').addEventListener('click', () => finishConfirm(false));
  $('confirmClose').addEventListener('click', () => finishConfirm(false));
  confirmModal.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      finishConfirm(false);
    }
  });

  // ---- Instant tooltips --------------------------------------------------

  function installTooltips() {
    if (window.matchMedia('(hover: none)').matches) return;
    const tip = document.createElement('div');
    tip.className = 'app-tooltip';
    tip.setAttribute('role', 'tooltip');
    document.body.appendChild(tip);
    let shownFor = null;

    const hide = () => {
      shownFor = null;
      tip.classList.remove('show');
    };

    document.addEventListener('mouseover', (event) => {
      const el = event.target instanceof Element ? event.target.closest('[title], [data-tip]') : null;
      if (!el) {
        hide();
        return;
      }
      if (el.hasAttribute('title')) {
        // The webview's own slow tooltip never shows; the text stays the
        // element's accessible name.
        const text = el.getAttribute('title');
        if (!el.hasAttribute('aria-label') && !el.textContent.trim()) el.setAttribute('aria-label', text);
        el.dataset.tip = text;
        el.removeAttribute('title');
      }
      if (el === shownFor) return;
      const text = el.dataset.tip;
      if (!text) {
        hide();
        return;
      }
      shownFor = el;
      tip.textContent = text;
      tip.classList.add('show');
      const rect = el.getBoundingClientRect();
      const { left, top } = placeTooltip(rect, tip.offsetWidth, tip.offsetHeight, window.innerWidth);
      tip.style.left = `${left}px`;
      tip.style.top = `${top}px`;
    });
    document.addEventListener('mousedown', hide, true);
    window.addEventListener('blur', hide);
  }

  // ---- Search field ------------------------------------------------------

  function openSearch() {
    markTab(null);
    if (S.currentView !== 'all') switchView('all');
    else catalog().renderSearch(searchInput.value);
  }

  function commitSearch() {
    const text = searchInput.value;
    if (text.trim()) catalog().commitSearch(text);
  }

  searchInput.addEventListener('focus', openSearch);
  searchInput.addEventListener('input', openSearch);
  searchInput.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    commitSearch();
    catalog().renderSearch(searchInput.value);
    searchInput.blur();
  });
  searchInput.addEventListener('blur', commitSearch);

  // ---- Reserved access ---------------------------------------------------

  window.__cdzIsMaxRequired = isMaxRequired;

  window.__cdzShowPaywall = (container) => {
    if (!container) return;
    const el = (tag, className, ...children) => {
      const node = document.createElement(tag);
      if (className) node.className = className;
      node.append(...children);
      return node;
    };
    container.replaceChildren(el('div', 'paywall',
      el('span', 'paywall-badge', 'Riservato'),
      el('h2', '', 'Questa libreria è ad accesso riservato'),
      el('p', '',
        'La libreria condivisa del server è disponibile solo su invito e non è acquistabile. Il tuo account resta ',
        el('strong', '', 'gratuito per sempre'),
        ' per ascoltare la musica che hai sul tuo dispositivo.'),
      el('p', 'paywall-note', 'Presto arriverà ', el('strong', '', 'Cloud'),
        ': uno spazio personale sul server dove caricare i tuoi file e ritrovarli ovunque.')));
  };

  // Shows the notice in the Home and brings the Home to front without
  // rebuilding it over the notice.
  function showPaywallAtHome() {
    window.__cdzShowPaywall(homeContent);
    markTab('home');
    switchView('home');
  }

  // ---- Library and source ------------------------------------------------

  // While a scan runs, the core reports how far it has got (only when it takes
  // more than a moment); the line goes when the last scan in flight ends.
  const scanProgress = $('scanProgress');
  let scansRunning = 0;
  API.onScanProgress((progress) => {
    const text = scansRunning > 0 ? scanProgressText(progress) : null;
    if (!text) return;
    scanProgress.textContent = text;
    scanProgress.classList.remove('hidden');
  });
  async function scanning(call) {
    scansRunning += 1;
    try {
      return await call();
    } finally {
      scansRunning -= 1;
      if (scansRunning === 0) {
        scanProgress.classList.add('hidden');
        scanProgress.textContent = '';
      }
    }
  }

  // Fills `tracks`; answers false when the server refused its shared library.
  async function loadLibrary() {
    try {
      S.tracks = await scanning(API.scanLibrary);
      return true;
    } catch (e) {
      console.error('Errore durante lo scan della libreria:', e);
      if (isMaxRequired(e)) {
        window.__cdzShowPaywall(homeContent);
        return false;
      }
      toast('Impossibile leggere la libreria musicale.');
      return true;
    }
  }

  const refreshButton = $('refreshLibraryBtn');
  refreshButton.addEventListener('click', async () => {
    if (refreshButton.disabled) return;
    refreshButton.disabled = true;
    refreshButton.classList.add('spinning');
    try {
      S.tracks = await scanning(API.refreshLibrary);
      if (S.currentView === 'home') catalog().renderHome();
      else if (S.currentView === 'all') catalog().renderSearch(searchInput.value);
      toast(`Libreria aggiornata: ${S.tracks.length} brani.`);
    } catch (e) {
      if (isMaxRequired(e)) showPaywallAtHome();
      else toast(errorText(e) || 'Ricarica non riuscita.');
    } finally {
      refreshButton.classList.remove('spinning');
      refreshButton.disabled = false;
    }
  });

  async function updateLibrarySourceLabel() {
    const label = $('librarySourceLabel');
    const source = await API.getActiveSource();
    if (source === 'profile') label.textContent = (await API.getProfileUsername()) || 'Profilo';
    else label.textContent = 'Utente Locale';
  }

  $('librarySourceBtn').addEventListener('click', () => activateTab('profile'));

  // ---- Profilo view -----------------------------------------------------

  const profileView = $('view-profile');
  const modeButtons = profileView.querySelectorAll('.mode-btn[data-mode]');
  const serverInput = $('serverUrlInput');
  const ssoButton = $('openTesseraBtn');
  const ssoCaption = $('ssoStatus');
  const SSO_IDLE = "Si apre il sito: accedi o registrati, l'app si collega da sola.";
  const SSO_POLL_MS = 2500;
  const SSO_LIMIT_MS = 300000;
  let ssoRunning = false;

  // Marks the chosen mode's button and shows only its panel; changes no setting.
  function setProfileMode(mode) {
    for (const button of modeButtons) button.classList.toggle('active', button.dataset.mode === mode);
    $('panel-device').classList.toggle('hidden', mode !== 'device');
    $('panel-profile').classList.toggle('hidden', mode !== 'profile');
  }
  // A mode chosen by hand while the view refreshes is not taken back by it.
  let modeChoices = 0;
  for (const button of modeButtons) {
    button.addEventListener('click', () => {
      modeChoices++;
      setProfileMode(button.dataset.mode);
    });
  }

  // The default server is a setting of the program, read once from the core.
  let defaultServer = null;
  async function defaultServerUrl() {
    if (defaultServer === null) {
      try {
        defaultServer = (await API.getDefaultServerUrl()) || Profile.DEFAULT_SERVER_URL;
      } catch {
        return Profile.DEFAULT_SERVER_URL;
      }
    }
    return defaultServer;
  }
  const storedServer = async () => (await API.getServerUrl()) || defaultServerUrl();

  async function refreshCloudSpace() {
    const box = $('cloudSpace');
    let usage = null;
    if (S.activeSource === 'profile') {
      try {
        usage = await API.getStorageUsage();
      } catch {
        // an older or unreachable server: no box
      }
    }
    const space = S.activeSource === 'profile' ? Profile.cloudSpace(usage) : null;
    if (!space) {
      box.classList.add('hidden');
      return;
    }
    $('cloudSpaceText').textContent = space.text;
    const fill = $('cloudSpaceFill');
    fill.style.width = `${space.percent}%`;
    fill.classList.toggle('full', space.full);
    const grace = $('cloudGrace');
    grace.textContent = space.grace || '';
    grace.classList.toggle('hidden', !space.grace);
    box.classList.remove('hidden');
  }

  async function refreshMaxBanner(profile) {
    let max = false;
    if (profile) {
      try {
        max = (await API.getPlan())?.max === true;
      } catch {
        // a failing call hides the banner
      }
    }
    $('maxBanner').classList.toggle('hidden', !max);
  }

  async function refreshDeviceFolder() {
    let folder = null;
    try {
      folder = await API.getMusicFolder();
    } catch {
      // shown as not configured
    }
    $('deviceFolderPath').textContent = folder || 'Nessuna cartella configurata';
    $('deviceFolderPath').title = folder || '';
  }

  async function refreshProfileView() {
    const choices = modeChoices;
    const source = await API.getActiveSource();
    S.activeSource = source === 'profile' ? 'profile' : 'device';
    const profile = S.activeSource === 'profile';
    $('addSongBtn').classList.toggle('hidden', !profile);
    $('fetchSongBtn').classList.toggle('hidden', !profile);
    $('useDeviceBtn').classList.toggle('hidden', !profile);
    const status = $('profileStatus');
    status.className = profile ? 'status yes' : 'status no';
    status.querySelector('.status-text').textContent = profile ? 'Connesso' : 'Non connesso';
    $('profileConnectedUsername').textContent = profile ? (await API.getProfileUsername()) || '' : '';
    $('profileLoggedOut').classList.toggle('hidden', profile);
    $('profileLoggedIn').classList.toggle('hidden', !profile);
    $('serverUrlLabel').textContent = Profile.hostLabel(await storedServer());
    await Promise.all([refreshMaxBanner(profile), refreshCloudSpace(), refreshDeviceFolder()]);
    if (choices === modeChoices) setProfileMode(S.activeSource);
  }

  function rebuildInFront() {
    if (S.currentView === 'home') catalog().renderHome();
    else if (S.currentView === 'all') catalog().renderSearch(searchInput.value);
  }

  // After every change of source: library, playlists, favorites, label, this
  // view, then the Home or the search results when in front.
  async function reloadAfterSourceChange() {
    // The previous source's tracks mean nothing here, even when the load fails.
    S.tracks = [];
    const refused = !(await loadLibrary());
    try {
      S.playlists = await API.getPlaylists();
    } catch (e) {
      console.error(e);
      S.playlists = [];
    }
    playlistsUI().renderPlaylists();
    playlistsUI().renderShortcuts();
    quiet(catalog().syncFavoritesFromServer());
    await updateLibrarySourceLabel().catch((e) => console.error(e));
    await refreshProfileView().catch((e) => console.error(e));
    // The presence follows the source: it starts after a sign-in, stops after a sign-out.
    quiet(window.CadenzaRemote.avvia());
    if (refused && S.currentView === 'home') return; // the notice stays in front
    rebuildInFront();
  }

  // One-click sign-in: the site approves, the page polls the code.
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function oneClickSignIn() {
    if (ssoRunning) return;
    ssoRunning = true;
    ssoButton.disabled = true;
    try {
      const { code, verifyUrl } = await API.ssoStart();
      let opened = true;
      try {
        await API.openExternal(verifyUrl);
      } catch {
        opened = false;
      }
      if (!opened) {
        try {
          await navigator.clipboard.writeText(verifyUrl);
        } catch {
          // the address is shown anyway
        }
        toast(`Apri nel browser: ${verifyUrl} (copiato)`);
      }
      ssoCaption.textContent = 'In attesa della conferma sul sito…';
      const deadline = Date.now() + SSO_LIMIT_MS;
      for (;;) {
        await sleep(SSO_POLL_MS);
        if (Date.now() > deadline) {
          toast('Tempo scaduto, riprova.');
          return;
        }
        let answer;
        try {
          answer = await API.ssoPoll(code);
        } catch {
          continue; // a passing network error: the next poll tries again
        }
        if (answer?.status === 'approved') {
          await reloadAfterSourceChange();
          toast(answer.username ? `Connesso a Tessera come ${answer.username}.` : 'Connesso a Tessera.');
          return;
        }
        if (answer?.status === 'expired') {
          toast('Codice scaduto, riprova.');
          return;
        }
      }
    } catch (e) {
      console.error('SSO fallito:', e);
      toast('Accesso non riuscito, riprova.');
    } finally {
      ssoRunning = false;
      ssoButton.disabled = false;
      ssoCaption.textContent = SSO_IDLE;
    }
  }
  ssoButton.addEventListener('click', oneClickSignIn);

  $('editServerBtn').addEventListener('click', async () => {
    const show = serverInput.classList.contains('hidden');
    serverInput.classList.toggle('hidden', !show);
    if (!show) return;
    try {
      serverInput.value = await storedServer();
    } catch {
      serverInput.value = await defaultServerUrl();
    }
    serverInput.focus();
  });

  // Sign-in with name and password. The password is read once from its field,
  // sent to the core and cleared; the page keeps no copy.
  let loginRunning = false;
  async function signIn() {
    if (loginRunning) return;
    const username = $('profileUsernameInput').value.trim();
    const passwordField = $('profilePasswordInput');
    if (!username || !passwordField.value) {
      toast('Inserisci nome utente e password.');
      return;
    }
    loginRunning = true;
    const button = $('profileLoginConfirm');
    button.disabled = true;
    try {
      const shown = !serverInput.classList.contains('hidden');
      const address = Profile.serverAddress(shown, serverInput.value, shown ? '' : await API.getServerUrl(),
        await defaultServerUrl());
      await API.setServerUrl(address);
      const password = passwordField.value;
      passwordField.value = '';
      await API.profileLogin(username, password);
      serverInput.classList.add('hidden');
      await reloadAfterSourceChange();
      toast('Connesso al tuo account Tessera.');
    } catch (e) {
      console.error('Accesso al profilo fallito:', errorText(e));
      passwordField.value = '';
      toast('Accesso non riuscito: controlla nome utente e password.');
    } finally {
      loginRunning = false;
      button.disabled = false;
    }
  }
  $('profileLoginForm').addEventListener('submit', (event) => {
    event.preventDefault();
    signIn();
  });

  async function leaveProfile(message) {
    // The other devices of the account stop seeing this one at once.
    await window.CadenzaRemote.saluta();
    try {
      await API.profileLogout();
    } catch (e) {
      toast(errorText(e) || 'Disconnessione non riuscita.');
      quiet(window.CadenzaRemote.avvia()); // still signed in: present again
      return;
    }
    await reloadAfterSourceChange();
    if (message) toast(message);
  }
  $('profileLogoutBtn').addEventListener('click', () => leaveProfile(null));
  $('useDeviceBtn').addEventListener('click', () => leaveProfile('Ora ascolti la musica del telefono.'));

  // "Cambia cartella": the core shows the folder picker and answers the folder
  // chosen (nothing when cancelled); the device library is then read again.
  const folderButton = $('changeFolderBtn');
  folderButton.addEventListener('click', async () => {
    if (folderButton.disabled) return;
    folderButton.disabled = true;
    try {
      const folder = await API.setMusicFolder();
      if (!folder) return;
      $('deviceFolderPath').textContent = folder;
      $('deviceFolderPath').title = folder;
      if (S.activeSource === 'device') {
        await loadLibrary();
        rebuildInFront();
        toast(`Libreria aggiornata: ${S.tracks.length} brani.`);
      }
    } catch (e) {
      toast(errorText(e) || 'Cartella non impostata.');
    } finally {
      folderButton.disabled = false;
    }
  });

  // ---- Upload ------------------------------------------------------------

  const addSongButton = $('addSongBtn');
  const addSongLabel = addSongButton.querySelector('span');
  addSongButton.addEventListener('click', async () => {
    if (addSongButton.disabled) return;
    const label = addSongLabel.textContent;
    addSongButton.disabled = true;
    try {
      const files = await API.pickAudioFiles();
      if (!Array.isArray(files) || !files.length) return;
      const counts = { added: 0, present: 0, invalid: 0 };
      const invalidNames = [];
      for (let i = 0; i < files.length; i++) {
        if (files.length > 1) addSongLabel.textContent = `Caricamento ${i + 1} di ${files.length}…`;
        let answer;
        try {
          answer = await API.uploadTrackPath(files[i]);
        } catch (e) {
          if (isMaxRequired(e)) throw e; // concerns every file: the upload stops
          console.error(`Caricamento di ${Profile.fileName(files[i])} non riuscito:`, e);
          counts.invalid++;
          invalidNames.push(Profile.fileName(files[i]));
          continue;
        }
        if (answer?.duplicate) counts.present++;
        else if (answer?.track) counts.added++;
      }
      toast(Profile.uploadSummary(counts));
      if (counts.added) {
        try {
          S.tracks = await API.scanLibrary();
          rebuildInFront();
        } catch {
          // the next refresh will show them
        }
      }
    } catch (e) {
      if (isMaxRequired(e)) showPaywallAtHome();
      else toast(errorText(e) || 'Caricamento non riuscito.');
    } finally {
      addSongLabel.textContent = label;
      addSongButton.disabled = false;
    }
  });

  // ---- Fetch dialog ------------------------------------------------------

  const fetchModal = $('fetchModal');
  const fetchInput = $('fetchQuery');
  const fetchButton = $('fetchGo');
  const fetchStatus = $('fetchStato');
  let fetchRunning = false;

  function setFetchStatus(kind, text) {
    fetchStatus.className = kind ? `fetch-stato ${kind}` : 'fetch-stato';
    fetchStatus.textContent = text;
  }

  function openFetch() {
    if (!fetchRunning) setFetchStatus('', '');
    fetchInput.value = '';
    fetchModal.classList.remove('hidden');
    fetchInput.focus();
  }
  const closeFetch = () => fetchModal.classList.add('hidden');

  async function runFetch() {
    const query = Profile.fetchQuery(fetchInput.value);
    if (!query || fetchRunning) return;
    fetchRunning = true;
    fetchButton.disabled = true;
    setFetchStatus('attesa', `Cerco «${query}»… può volerci un minuto.`);
    try {
      const answer = await API.fetchTrack(query);
      if (answer?.ok) {
        setFetchStatus('ok', answer.messaggio || 'Aggiunto alla libreria.');
        if (!answer.saltato) {
          quiet(API.scanLibrary().then((tracks) => {
            S.tracks = tracks;
            if (S.currentView === 'home') catalog().renderHome();
          }));
        }
      } else {
        setFetchStatus('no', answer?.messaggio || 'Non sono riuscito a trovarla.');
      }
    } catch (e) {
      setFetchStatus('no', errorText(e) || 'Ricerca non riuscita.');
    } finally {
      fetchRunning = false;
      fetchButton.disabled = false;
    }
  }

  $('fetchSongBtn').addEventListener('click', openFetch);
  $('fetchClose').addEventListener('click', closeFetch);
  fetchModal.addEventListener('click', (event) => {
    if (event.target === fetchModal) closeFetch();
  });
  fetchButton.addEventListener('click', runFetch);
  fetchInput.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    runFetch();
  });

  // ---- Layout variables --------------------------------------------------

  const topbar = document.querySelector('.topbar');
  const playerBar = document.querySelector('.player');
  const sidebar = document.querySelector('.sidebar');

  function measureLayout() {
    const root = document.documentElement.style;
    const side = sidebar.getBoundingClientRect();
    const horizontal = side.width > side.height;
    const bar = playerBar.getBoundingClientRect();
    const floor = horizontal ? side.top : window.innerHeight;
    root.setProperty('--topbar-h', `${topbar.getBoundingClientRect().height}px`);
    root.setProperty('--player-h', `${bar.height + Math.max(0, floor - bar.bottom)}px`);
    root.setProperty('--tabbar-h', horizontal ? `${side.height}px` : '0px');
  }

  function armLayoutMeasurement() {
    measureLayout();
    if (window.ResizeObserver) {
      const observer = new ResizeObserver(measureLayout);
      for (const el of [topbar, playerBar, sidebar]) {
        try {
          observer.observe(el, { box: 'border-box' });
        } catch {
          observer.observe(el);
        }
      }
    }
    window.addEventListener('resize', measureLayout);
    window.addEventListener('orientationchange', measureLayout);
    window.addEventListener('load', measureLayout);
    for (const ms of [0, 120, 400, 1200]) setTimeout(measureLayout, ms);
    document.fonts?.ready.then(measureLayout);
  }

  // ---- Update banner -----------------------------------------------------

  const UPDATE_DISMISSED_KEY = 'cadenza_update_ignorata';

  function readDismissed() {
    try {
      return localStorage.getItem(UPDATE_DISMISSED_KEY);
    } catch {
      return null;
    }
  }

  async function checkForUpdate() {
    if (window.CadenzaSettings?.get?.().avvisiAggiornamento === false) return;
    let answer;
    try {
      answer = await API.checkUpdate();
    } catch {
      return;
    }
    if (!answer || !answer.updateAvailable) return;
    if (readDismissed() === answer.latest) return;
    const banner = $('updateBanner');
    $('updateTitolo').textContent = `Cadenza ${answer.latest} è disponibile`;
    $('updateSotto').textContent = `Hai la versione ${answer.current}.`;
    $('updateApri').onclick = () => {
      if (answer.url) quiet(API.openExternal(answer.url));
      banner.classList.add('hidden');
    };
    $('updateChiudi').onclick = () => {
      try {
        localStorage.setItem(UPDATE_DISMISSED_KEY, answer.latest);
      } catch {
        // a storage that cannot be written only forgets the dismissal
      }
      banner.classList.add('hidden');
    };
    banner.classList.remove('hidden');
  }

  // ---- Keyboard ----------------------------------------------------------

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (!menu.classList.contains('hidden')) {
      event.preventDefault();
      closeContextMenu();
    } else if (confirmPending) {
      event.preventDefault();
      finishConfirm(false);
    } else if (!fetchModal.classList.contains('hidden')) {
      event.preventDefault();
      closeFetch();
    }
  });

  // ---- Start -------------------------------------------------------------

  const reportStartFailure = (e) => {
    console.error(e);
    const text = errorText(e);
    if (text) toast(text);
  };

  async function init() {
    const source = await API.getActiveSource();
    let refused = false;
    if (source === 'profile') {
      refused = !(await loadLibrary());
    } else {
      let folder = await API.getMusicFolder();
      if (!folder) folder = await API.setMusicFolder();
      if (folder) refused = !(await loadLibrary());
    }
    try {
      S.playlists = await API.getPlaylists();
    } catch (e) {
      reportStartFailure(e);
    }
    playlistsUI().renderPlaylists();
    playlistsUI().renderShortcuts();
    quiet(catalog().syncFavoritesFromServer());
    quiet(window.CadenzaRemote.avvia());
    window.CadenzaQueue?.renderQueue?.();
    // The bar starts empty, unless the engine already reported a track: after a
    // reload of the page the music plays on and the bar must say so.
    if (!window.CadenzaPlayer?.getState?.().trackId) window.CadenzaPlayer?.setDefaultCover?.();
    await Promise.all([updateLibrarySourceLabel(), refreshProfileView()]).catch(reportStartFailure);
    S.currentView = 'home';
    if (!refused) catalog().renderHome();
    // A diagnostic line (on standard output when the program logs): the start
    // benchmark waits for it.
    console.info(`Avvio completato: ${S.tracks.length} brani.`);
  }

  window.CadenzaUI = {
    switchView,
    activateTab,
    openFavorites,
    openContextMenu,
    closeContextMenu,
    confirm,
    loadLibrary,
    updateLibrarySourceLabel,
    refreshProfileView,
    setProfileMode,
    refreshCloudSpace,
    reloadAfterSourceChange,
    showPaywallAtHome,
    measureLayout,
  };

  installTooltips();
  armLayoutMeasurement();
  setTimeout(checkForUpdate, 3000);
  init().catch(reportStartFailure);
})();
