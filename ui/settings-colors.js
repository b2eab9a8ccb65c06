// Pure helpers of the page (no DOM): loaded by the page before their module and by node's test runner.
// The colour arithmetic of the settings (accent variants, hue rotation), the
// accent swatches and background themes as plain data, the custom properties each
// of them sets on the document root, the reading of the stored preferences, and
// the volume normalisation's choices as the core receives them.
'use strict';
(() => {
  const ACCENTO_PREDEFINITO = '#3d5cff';
  const RGB_PREDEFINITO = [61, 92, 255];

  // The preferences with their values on a first start.
  const PREDEFINITE = Object.freeze({
    accento: ACCENTO_PREDEFINITO,
    sfondo: 'notte',
    copertina: true,
    avanzamento: true,
    tempi: true,
    volume: true,
    shuffle: true,
    timer: true,
    pannello: true,
    animazioni: true,
    vetro: true,
    zoom: 100,
    cronologia: true,
    avvisiAggiornamento: true,
    normalizzazione: 'off',
    preamplificazione: 0,
    guadagnoSenzaInfo: 0,
  });

  const ZOOM_MIN = 85;
  const ZOOM_MAX = 130;

  // Volume normalisation: the choices (value the core takes, label) and the
  // ranges of the two gains in dB.
  const NORMALIZZAZIONI = Object.freeze([
    { valore: 'off', nome: 'Disattivata' },
    { valore: 'track', nome: 'Per brano' },
    { valore: 'album', nome: 'Per album' },
  ]);
  const PREAMP_MIN = -15;
  const PREAMP_MAX = 15;
  const SENZA_INFO_MIN = -15;
  const SENZA_INFO_MAX = 0;

  const ACCENTI = Object.freeze([
    { colore: '#3d5cff', nome: 'Blu' },
    { colore: '#7c5cff', nome: 'Viola' },
    { colore: '#ff4d8d', nome: 'Rosa' },
    { colore: '#ff6b3d', nome: 'Corallo' },
    { colore: '#ffb020', nome: 'Ambra' },
    { colore: '#22c98a', nome: 'Verde' },
    { colore: '#22b8d6', nome: 'Ciano' },
    { colore: '#8892b0', nome: 'Grafite' },
  ]);

  // Each theme is a whole scale: the glass surfaces are translucent, so every
  // level and every text tone has to change together.
  const SFONDI = Object.freeze([
    { id: 'notte', nome: 'Notte', void: '#04060d', base: '#080c18', surface: '#0e1424', hover: '#141b32',
      elevated: '#17203a', raised: '#263052', text: '#f3f5ff', text2: '#96a0c4', text3: '#5b6690' },
    { id: 'carbone', nome: 'Carbone', void: '#08090b', base: '#0d0f12', surface: '#14171c', hover: '#1b1f26',
      elevated: '#232830', raised: '#333a45', text: '#f4f5f7', text2: '#9aa0ab', text3: '#5f6672' },
    { id: 'nero', nome: 'Nero', void: '#000000', base: '#000000', surface: '#08080a', hover: '#101014',
      elevated: '#17171c', raised: '#26262d', text: '#f5f5f6', text2: '#9b9ba3', text3: '#5e5e66' },
    { id: 'ardesia', nome: 'Ardesia', void: '#0b1013', base: '#101619', surface: '#172025', hover: '#1f2a31',
      elevated: '#27343d', raised: '#384a55', text: '#eef4f5', text2: '#94a5ab', text3: '#5a6b72' },
    { id: 'seppia', nome: 'Seppia', void: '#0d0a08', base: '#12100c', surface: '#1a1613', hover: '#221d18',
      elevated: '#2b241e', raised: '#3d332a', text: '#f7f3ec', text2: '#ada297', text3: '#6f665c' },
  ]);

  const HEX6 = /^#[0-9a-f]{6}$/i;

  // "#rgb" or "#rrggbb" (the "#" optional, spaces around ignored) to [r, g, b];
  // anything else is the default accent.
  function hexRgb(hex) {
    let s = String(hex ?? '').trim().replace(/^#/, '').trim();
    if (s.length === 3) s = s.replace(/./g, (c) => c + c);
    if (!/^[0-9a-f]{6}$/i.test(s)) return RGB_PREDEFINITO.slice();
    return [0, 2, 4].map((i) => parseInt(s.slice(i, i + 2), 16));
  }

  const canale = (c) => Math.round(Math.min(255, Math.max(0, Number(c) || 0)));

  function rgbHex(rgb) {
    return '#' + rgb.map((c) => canale(c).toString(16).padStart(2, '0')).join('');
  }

  // "r, g, b" with rounded channels, for rgba(var(--x-rgb), alpha) in the style sheet.
  function terna(rgb) {
    return rgb.map(canale).join(', ');
  }

  // Moves every channel towards white by the fraction q.
  function schiarisci(rgb, q) {
    return rgb.map((c) => c + (255 - c) * q);
  }

  function rgbHsl([r, g, b]) {
    r /= 255; g /= 255; b /= 255;
    const max = Math.max(r, g, b);
    const min = Math.min(r, g, b);
    const l = (max + min) / 2;
    if (max === min) return [0, 0, l];
    const d = max - min;
    const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
    let h;
    if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
    else if (max === g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    return [h * 60, s, l];
  }

  function hslRgb([h, s, l]) {
    if (s === 0) return [l * 255, l * 255, l * 255];
    const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    const p = 2 * l - q;
    const k = (t) => {
      if (t < 0) t += 1;
      if (t > 1) t -= 1;
      if (t < 1 / 6) return p + (q - p) * 6 * t;
      if (t < 1 / 2) return q;
      if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
      return p;
    };
    const hh = h / 360;
    return [k(hh + 1 / 3) * 255, k(hh) * 255, k(hh - 1 / 3) * 255];
  }

  // Turns the hue by the given degrees; saturation and lightness stay.
  function ruota(rgb, gradi) {
    const [h, s, l] = rgbHsl(rgb);
    return hslRgb([(((h + gradi) % 360) + 360) % 360, s, l]);
  }

  // A colour related to the accent: hue turned by `gradi`, then lightened
  // (light > 0) or darkened (light < 0) by the given fraction.
  function tinta(accento, gradi, luce) {
    let rgb = ruota(hexRgb(accento), Number(gradi) || 0);
    const q = Number(luce) || 0;
    if (q > 0) rgb = schiarisci(rgb, q);
    else if (q < 0) rgb = rgb.map((c) => c * (1 + q));
    return rgbHex(rgb);
  }

  // The custom properties of the root that carry the accent.
  function proprietaAccento(accento) {
    const base = hexRgb(accento);
    const chiaro = schiarisci(base, 0.32);
    const secondo = ruota(base, 24);
    const baseHex = rgbHex(base);
    return {
      '--accent': baseHex,
      '--accent-rgb': terna(base),
      '--accent-bright': rgbHex(chiaro),
      '--accent-bright-rgb': terna(chiaro),
      '--accent-dim': `rgba(${terna(base)}, 0.16)`,
      '--accent-hi-rgb': terna(schiarisci(base, 0.62)),
      '--accent-gradient': `linear-gradient(135deg, ${baseHex} 0%, ${rgbHex(secondo)} 100%)`,
      '--aurora-2-rgb': terna(ruota(base, 38)),
      '--aurora-3-rgb': terna(schiarisci(ruota(base, -46), 0.18)),
    };
  }

  // The theme with that id; any other id is "notte".
  function sfondo(id) {
    return SFONDI.find((t) => t.id === id) || SFONDI[0];
  }

  // The custom properties of the root that carry the background theme.
  function proprietaSfondo(id) {
    const t = sfondo(id);
    const rgb = (hex) => terna(hexRgb(hex));
    return {
      '--bg-void': t.void,
      '--bg-base': t.base,
      '--bg-surface': t.surface,
      '--bg-surface-hover': t.hover,
      '--bg-elevated': t.elevated,
      '--void-rgb': rgb(t.void),
      '--base-rgb': rgb(t.base),
      '--surface-rgb': rgb(t.surface),
      '--hover-rgb': rgb(t.hover),
      '--elevated-rgb': rgb(t.elevated),
      '--raised-rgb': rgb(t.raised),
      '--text-primary': t.text,
      '--text-secondary': t.text2,
      '--text-tertiary': t.text3,
    };
  }

  // The preview square of a theme button: its surface fading into its void.
  function anteprimaSfondo(id) {
    const t = sfondo(id);
    return `linear-gradient(160deg, ${t.surface}, ${t.void})`;
  }

  // The colour the colour input can show for a stored accent.
  function accentoPerInput(accento) {
    return typeof accento === 'string' && HEX6.test(accento) ? accento.toLowerCase() : ACCENTO_PREDEFINITO;
  }

  // The content size as a factor of the root, from the stored percentage.
  function fattoreZoom(zoom) {
    const z = typeof zoom === 'number' && Number.isFinite(zoom) ? zoom : 100;
    return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z)) / 100;
  }

  const entro = (v, min, max) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(max, Math.max(min, v)) : 0);

  // The arguments of the core's normalisation command from the preferences: an
  // unknown choice is "off", a gain out of its range is taken to its nearest end.
  function argomentiNormalizzazione(impostazioni) {
    const scelta = NORMALIZZAZIONI.some((n) => n.valore === impostazioni?.normalizzazione)
      ? impostazioni.normalizzazione
      : 'off';
    return {
      mode: scelta,
      preampDb: entro(impostazioni?.preamplificazione, PREAMP_MIN, PREAMP_MAX),
      fallbackDb: entro(impostazioni?.guadagnoSenzaInfo, SENZA_INFO_MIN, SENZA_INFO_MAX),
    };
  }

  // A gain as the sliders show it: sign, Italian decimal comma, "dB" ("+2,5 dB",
  // "0 dB", "−6 dB").
  function testoDb(db) {
    const v = Math.round((Number(db) || 0) * 10) / 10;
    if (v === 0) return '0 dB';
    const cifre = Math.abs(v).toLocaleString('it-IT', { maximumFractionDigits: 1 });
    return `${v > 0 ? '+' : '\u2212'}${cifre} dB`;
  }

  // The preferences from the stored text (or an already parsed value): each key
  // the stored object holds with a value of the default's kind wins, the others
  // take their default. Unreadable text counts as nothing stored.
  function unisci(salvate) {
    let dati = salvate;
    if (typeof dati === 'string') {
      try {
        dati = JSON.parse(dati);
      } catch {
        dati = null;
      }
    }
    const esito = { ...PREDEFINITE };
    if (!dati || typeof dati !== 'object' || Array.isArray(dati)) return esito;
    for (const chiave of Object.keys(PREDEFINITE)) {
      if (Object.prototype.hasOwnProperty.call(dati, chiave) && typeof dati[chiave] === typeof PREDEFINITE[chiave]) {
        esito[chiave] = dati[chiave];
      }
    }
    return esito;
  }

  globalThis.CadenzaColors = {
    PREDEFINITE,
    ACCENTI,
    SFONDI,
    ZOOM_MIN,
    ZOOM_MAX,
    NORMALIZZAZIONI,
    PREAMP_MIN,
    PREAMP_MAX,
    SENZA_INFO_MIN,
    SENZA_INFO_MAX,
    argomentiNormalizzazione,
    testoDb,
    hexRgb,
    rgbHex,
    terna,
    schiarisci,
    ruota,
    tinta,
    proprietaAccento,
    sfondo,
    proprietaSfondo,
    anteprimaSfondo,
    accentoPerInput,
    fattoreZoom,
    unisci,
  };
})();
