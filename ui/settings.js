// The page's own preferences (accent, background theme, pieces of the player
// bar, right panel, animations, glass, content size, privacy, volume
// normalisation) kept in local storage, the one function that puts them on
// screen, and the settings dialog with the about section. Only the volume
// normalisation reaches the core: the engine applies it to the sound.
(() => {
  'use strict';
  const C = globalThis.CadenzaColors;
  const CHIAVE = 'cadenza_impostazioni';
  // The program's download page, opened by "Apri il sito".
  const PAGINA_DOWNLOAD = 'https://cadenza.example/download';

  const NOMI_PIATTAFORMA = {
    windows: 'Windows',
    android: 'Android',
    ios: 'iPhone',
    macos: 'Mac',
    linux: 'Linux',
  };

  // Switch lists of the dialog: container id and rows (key, label, description).
  const INTERRUTTORI = [
    ['setBarra', [
      ['copertina', 'Copertina del brano'],
      ['avanzamento', 'Barra di avanzamento'],
      ['tempi', 'Tempo trascorso e durata'],
      ['volume', 'Barra del volume'],
      ['shuffle', 'Pulsante shuffle'],
      ['timer', 'Timer di spegnimento'],
    ]],
    ['setAspetto', [
      ['pannello', 'Pannello di destra', 'Brano in riproduzione e testo, accanto alla libreria.'],
      ['animazioni', 'Animazioni', "Spegnile se l'app ti sembra lenta."],
      ['vetro', 'Sfocatura del vetro', "L'effetto vetro delle barre. Costa parecchio alla scheda video."],
    ]],
    ['setPrivacy', [
      ['cronologia', 'Salva la cronologia degli ascolti',
        'Se la spegni, la sezione Cronologia smette di registrare nuovi brani.'],
      ['avvisiAggiornamento', 'Avvisami quando esce una nuova versione'],
    ]],
  ];

  // Body classes that hide a piece of the bar or an effect while its switch is off.
  const CLASSI_SPENTE = [
    ['copertina', 'cdz-no-cover'],
    ['avanzamento', 'cdz-no-progress'],
    ['tempi', 'cdz-no-times'],
    ['volume', 'cdz-no-volume'],
    ['shuffle', 'cdz-no-shuffle'],
    ['timer', 'cdz-no-timer'],
    ['animazioni', 'cdz-no-anim'],
    ['vetro', 'cdz-no-glass'],
  ];

  const $ = (id) => document.getElementById(id);

  function leggi() {
    try {
      return C.unisci(window.localStorage.getItem(CHIAVE));
    } catch {
      return C.unisci(null);
    }
  }

  // A full storage keeps the change for this run only.
  function salva() {
    try {
      window.localStorage.setItem(CHIAVE, JSON.stringify(impostazioni));
    } catch {
      // ignored on purpose
    }
  }

  let impostazioni = leggi();
  let versioneLetta = null;
  let apertoDa = null;
  let homeInAttesa = false;
  // The normalisation last handed to the core, as JSON: sent again only when it changes.
  let normalizzazioneInviata = null;

  const toast = (testo) => window.CadenzaPlayer?.showToast?.(testo);

  // The confirmation dialog of the shell; without it the question counts as unanswered.
  async function chiedi(titolo, messaggio, conferma) {
    const ui = window.CadenzaUI;
    if (!ui || typeof ui.confirm !== 'function') return false;
    try {
      return (await ui.confirm(titolo, messaggio, conferma)) === true;
    } catch {
      return false;
    }
  }

  function impostaProprieta(proprieta) {
    const stile = document.documentElement.style;
    for (const [nome, valore] of Object.entries(proprieta)) stile.setProperty(nome, valore);
  }

  function applicaColore() {
    impostaProprieta(C.proprietaAccento(impostazioni.accento));
  }

  function applicaSfondo() {
    impostaProprieta(C.proprietaSfondo(impostazioni.sfondo));
  }

  // The genre mixes of the Home take their colours when drawn: redraw it once
  // per frame at most, since a dragged colour or slider changes many times.
  function ridisegnaHome() {
    if (homeInAttesa) return;
    homeInAttesa = true;
    requestAnimationFrame(() => {
      homeInAttesa = false;
      const catalogo = window.CadenzaCatalog;
      if (window.Cadenza?.currentView === 'home' && typeof catalogo?.renderHome === 'function') {
        catalogo.renderHome();
      }
    });
  }

  // The engine's normalisation follows the stored choice: at start and after a
  // change of it (not after every other preference). A refusal leaves it to be
  // sent again at the next change.
  function inviaNormalizzazione() {
    const argomenti = C.argomentiNormalizzazione(impostazioni);
    const testo = JSON.stringify(argomenti);
    const api = window.CadenzaAPI;
    if (testo === normalizzazioneInviata || typeof api?.setReplayGain !== 'function') return;
    normalizzazioneInviata = testo;
    Promise.resolve()
      .then(() => api.setReplayGain(argomenti.mode, argomenti.preampDb, argomenti.fallbackDb))
      .catch(() => {
        if (normalizzazioneInviata === testo) normalizzazioneInviata = null;
      });
  }

  // Every preference reaches the screen (and the sound) through here, at start
  // and after each change.
  function applica() {
    applicaColore();
    applicaSfondo();
    const corpo = document.body;
    if (corpo) {
      for (const [chiave, classe] of CLASSI_SPENTE) corpo.classList.toggle(classe, !impostazioni[chiave]);
    }
    document.documentElement.style.setProperty('--ui-zoom', String(C.fattoreZoom(impostazioni.zoom)));
    const player = window.CadenzaPlayer;
    if (typeof player?.setNowPanel === 'function') player.setNowPanel(!!impostazioni.pannello);
    inviaNormalizzazione();
    ridisegnaHome();
  }

  function get() {
    return { ...impostazioni };
  }

  function set(modifiche) {
    if (modifiche && typeof modifiche === 'object') {
      impostazioni = C.unisci({ ...impostazioni, ...modifiche });
      salva();
      applica();
    }
    return get();
  }

  function tinta(gradi, luce) {
    return C.tinta(impostazioni.accento, gradi, luce);
  }

  // ---- the dialog ----

  const modale = () => $('settingsModal');
  const aperto = () => !!modale() && !modale().classList.contains('hidden');

  // Puts focus back on the rebuilt twin of a button that a rebuild replaced.
  function rimettiFuoco(contenitoreId, valore) {
    const gemello = Array.from($(contenitoreId)?.children || []).find((b) => b.dataset.valore === valore);
    gemello?.focus();
  }

  function costruisciAccenti() {
    const box = $('setAccenti');
    if (!box) return;
    const attuale = String(impostazioni.accento).toLowerCase();
    box.replaceChildren(...C.ACCENTI.map(({ colore, nome }) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'set-swatch';
      const attivo = colore.toLowerCase() === attuale;
      b.classList.toggle('attivo', attivo);
      b.setAttribute('aria-pressed', String(attivo));
      b.title = nome;
      b.setAttribute('aria-label', nome);
      b.dataset.valore = colore;
      b.style.background = colore;
      b.addEventListener('click', () => {
        set({ accento: colore });
        const input = $('setAccentCustom');
        if (input) input.value = colore;
        costruisci();
        rimettiFuoco('setAccenti', colore);
      });
      return b;
    }));
  }

  function costruisciSfondi() {
    const box = $('setSfondi');
    if (!box) return;
    box.replaceChildren(...C.SFONDI.map(({ id, nome }) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'set-theme';
      const attivo = id === impostazioni.sfondo;
      b.classList.toggle('attivo', attivo);
      b.setAttribute('aria-pressed', String(attivo));
      b.dataset.valore = id;
      const anteprima = document.createElement('span');
      anteprima.className = 'set-theme-preview';
      anteprima.setAttribute('aria-hidden', 'true');
      anteprima.style.background = C.anteprimaSfondo(id);
      const nomeEl = document.createElement('span');
      nomeEl.className = 'set-theme-name';
      nomeEl.textContent = nome;
      b.append(anteprima, nomeEl);
      b.addEventListener('click', () => {
        set({ sfondo: id });
        costruisci();
        rimettiFuoco('setSfondi', id);
      });
      return b;
    }));
  }

  function rigaInterruttore(chiave, etichetta, descrizione) {
    const riga = document.createElement('label');
    riga.className = 'set-switch-row';
    const testo = document.createElement('span');
    testo.className = 'set-switch-text';
    const nome = document.createElement('span');
    nome.className = 'set-label';
    nome.textContent = etichetta;
    testo.append(nome);
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.className = 'sw';
    input.setAttribute('role', 'switch');
    input.checked = !!impostazioni[chiave];
    input.setAttribute('aria-label', etichetta);
    if (descrizione) {
      const desc = document.createElement('span');
      desc.className = 'set-desc';
      desc.id = `set-desc-${chiave}`;
      desc.textContent = descrizione;
      testo.append(desc);
      input.setAttribute('aria-describedby', desc.id);
    }
    input.addEventListener('change', () => set({ [chiave]: input.checked }));
    riga.append(testo, input);
    return riga;
  }

  function costruisciInterruttori() {
    const conPannello = !!$('nowPanel');
    for (const [contenitore, righe] of INTERRUTTORI) {
      const box = $(contenitore);
      if (!box) continue;
      box.replaceChildren(...righe
        .filter(([chiave]) => chiave !== 'pannello' || conPannello)
        .map(([chiave, etichetta, descrizione]) => rigaInterruttore(chiave, etichetta, descrizione)));
    }
  }

  // The size slider's value, its filled share of the track and its "{zoom}%" label.
  function mostraZoom(zoom) {
    const slider = $('setZoom');
    if (slider) {
      slider.value = String(zoom);
      const quota = (zoom - C.ZOOM_MIN) / (C.ZOOM_MAX - C.ZOOM_MIN);
      slider.style.setProperty('--fill', `${Math.min(1, Math.max(0, quota)) * 100}%`);
    }
    const etichetta = $('setZoomVal');
    if (etichetta) etichetta.textContent = `${zoom}%`;
  }

  // The normalisation's choices, one button each, the current one marked.
  function costruisciNormalizzazione() {
    const box = $('setNormalizzazione');
    if (!box) return;
    const attuale = C.argomentiNormalizzazione(impostazioni).mode;
    box.replaceChildren(...C.NORMALIZZAZIONI.map(({ valore, nome }) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'set-choice';
      const attivo = valore === attuale;
      b.classList.toggle('attivo', attivo);
      b.setAttribute('aria-pressed', String(attivo));
      b.dataset.valore = valore;
      b.textContent = nome;
      b.addEventListener('click', () => {
        set({ normalizzazione: valore });
        costruisciNormalizzazione();
        rimettiFuoco('setNormalizzazione', valore);
      });
      return b;
    }));
  }

  // A gain slider: its value, its filled share of the track and its "+2,5 dB" label.
  function mostraDb(sliderId, etichettaId, db, min, max) {
    const slider = $(sliderId);
    if (slider) {
      slider.value = String(db);
      slider.style.setProperty('--fill', `${((db - min) / (max - min)) * 100}%`);
    }
    const etichetta = $(etichettaId);
    if (etichetta) etichetta.textContent = C.testoDb(db);
  }

  function mostraGuadagni() {
    const { preampDb, fallbackDb } = C.argomentiNormalizzazione(impostazioni);
    mostraDb('setPreamp', 'setPreampVal', preampDb, C.PREAMP_MIN, C.PREAMP_MAX);
    mostraDb('setSenzaInfo', 'setSenzaInfoVal', fallbackDb, C.SENZA_INFO_MIN, C.SENZA_INFO_MAX);
  }

  function costruisci() {
    costruisciAccenti();
    const input = $('setAccentCustom');
    if (input) input.value = C.accentoPerInput(impostazioni.accento);
    costruisciSfondi();
    costruisciInterruttori();
    mostraZoom(Math.round(C.fattoreZoom(impostazioni.zoom) * 100));
    costruisciNormalizzazione();
    mostraGuadagni();
  }

  function mostraInfo() {
    const versione = $('setVersione');
    const piattaforma = $('setPiattaforma');
    let risposta;
    try {
      risposta = Promise.resolve(window.CadenzaAPI.getAppInfo());
    } catch (e) {
      risposta = Promise.reject(e);
    }
    risposta.then(
      (info) => {
        versioneLetta = info?.version ?? null;
        if (versione) versione.textContent = `versione ${info?.version ?? ''}`;
        const p = info?.platform;
        if (piattaforma) piattaforma.textContent = p == null ? '' : NOMI_PIATTAFORMA[p] ?? String(p);
      },
      () => {
        if (versione) versione.textContent = 'versione non disponibile';
      },
    );
  }

  function apri() {
    const m = modale();
    if (!m) return;
    if (!aperto()) {
      const attivo = document.activeElement;
      apertoDa = attivo && attivo !== document.body ? attivo : null;
    }
    costruisci();
    mostraInfo();
    const esito = $('setUpdateEsito');
    if (esito) esito.textContent = '';
    m.classList.remove('hidden');
    $('settingsClose')?.focus();
  }

  function chiudi() {
    const m = modale();
    if (!m || m.classList.contains('hidden')) return;
    m.classList.add('hidden');
    const prima = apertoDa;
    apertoDa = null;
    if (prima && prima.isConnected && typeof prima.focus === 'function') prima.focus();
  }

  async function controllaAggiornamenti() {
    const esito = $('setUpdateEsito');
    const bottone = $('setCheckUpdate');
    const scrivi = (testo) => {
      if (esito) esito.textContent = testo;
    };
    scrivi('Controllo in corso…');
    if (bottone) bottone.disabled = true;
    try {
      const r = await window.CadenzaAPI.checkUpdate();
      scrivi(r && r.updateAvailable === true
        ? `È disponibile la versione ${r.latest}. Apri il sito per scaricarla.`
        : "Hai già l'ultima versione.");
    } catch {
      scrivi('Non riesco a contattare il sito: riprova più tardi.');
    } finally {
      if (bottone) bottone.disabled = false;
    }
  }

  async function apriSito() {
    try {
      await window.CadenzaAPI.openExternal(PAGINA_DOWNLOAD);
    } catch (e) {
      toast(String(e?.message ?? e));
    }
  }

  async function svuotaAscolti() {
    const si = await chiedi(
      'Svuota la cronologia',
      'Vengono cancellati tutti gli ascolti registrati su questo dispositivo. I brani e le playlist non si toccano.',
      'Svuota',
    );
    if (!si) return;
    const catalogo = window.CadenzaCatalog;
    if (typeof catalogo?.clearListenLog === 'function') catalogo.clearListenLog();
    toast('Cronologia svuotata.');
  }

  function svuotaRicerche() {
    const catalogo = window.CadenzaCatalog;
    if (typeof catalogo?.clearHistory === 'function') catalogo.clearHistory();
    toast('Ricerche recenti cancellate.');
  }

  async function ripristina() {
    const si = await chiedi(
      'Ripristina le impostazioni',
      'Colori, barra di riproduzione e aspetto tornano come erano all\'inizio. Musica, playlist e cronologia non si toccano.',
      'Ripristina',
    );
    if (!si) return;
    impostazioni = C.unisci(null);
    salva();
    applica();
    costruisci();
    toast('Impostazioni ripristinate.');
  }

  // Keyboard inside the open dialog: Escape closes it (unless a confirmation
  // stands over it), Tab stays among its controls.
  function tasto(e) {
    if (e.defaultPrevented || !aperto()) return;
    const conferma = $('confirmModal');
    if (conferma && !conferma.classList.contains('hidden')) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      chiudi();
      return;
    }
    if (e.key !== 'Tab') return;
    const focusabili = Array.from(modale().querySelectorAll('button, input, [tabindex]:not([tabindex="-1"])'))
      .filter((el) => !el.disabled && el.getClientRects().length > 0);
    if (!focusabili.length) return;
    const primo = focusabili[0];
    const ultimo = focusabili[focusabili.length - 1];
    const dentro = modale().contains(document.activeElement);
    if (e.shiftKey && (document.activeElement === primo || !dentro)) {
      e.preventDefault();
      ultimo.focus();
    } else if (!e.shiftKey && (document.activeElement === ultimo || !dentro)) {
      e.preventDefault();
      primo.focus();
    }
  }

  function collega() {
    const m = modale();
    // A click on the dim area closes; a press that began inside the box (say,
    // dragging the size slider out of it) does not.
    let premutoFuori = false;
    m?.addEventListener('pointerdown', (e) => {
      premutoFuori = e.target === m;
    });
    m?.addEventListener('click', (e) => {
      if (e.target === m && premutoFuori) chiudi();
      premutoFuori = false;
    });
    $('settingsClose')?.addEventListener('click', chiudi);
    document.addEventListener('keydown', tasto);
    // The Profilo view draws its settings row later: listen on the document.
    document.addEventListener('click', (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (t?.closest('#openSettingsBtn, #openSettingsProfileBtn')) apri();
    });

    const personalizzato = $('setAccentCustom');
    personalizzato?.addEventListener('input', () => {
      set({ accento: personalizzato.value });
      for (const b of $('setAccenti')?.children || []) {
        b.classList.remove('attivo');
        b.setAttribute('aria-pressed', 'false');
      }
    });
    const zoom = $('setZoom');
    zoom?.addEventListener('input', () => {
      const valore = Number(zoom.value);
      mostraZoom(valore);
      set({ zoom: valore });
    });
    for (const [id, chiave] of [['setPreamp', 'preamplificazione'], ['setSenzaInfo', 'guadagnoSenzaInfo']]) {
      const slider = $(id);
      slider?.addEventListener('input', () => {
        set({ [chiave]: Number(slider.value) });
        mostraGuadagni();
      });
    }
    $('setCheckUpdate')?.addEventListener('click', controllaAggiornamenti);
    $('setOpenSite')?.addEventListener('click', apriSito);
    $('setClearListen')?.addEventListener('click', svuotaAscolti);
    $('setClearSearch')?.addEventListener('click', svuotaRicerche);
    $('setReset')?.addEventListener('click', ripristina);
  }

  window.CadenzaSettings = {
    get,
    set,
    applica,
    apri,
    chiudi,
    tinta,
    versione: () => versioneLetta,
  };

  // Applied before the start sequence and before the first paint.
  applica();
  collega();
})();
