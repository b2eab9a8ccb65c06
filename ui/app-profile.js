// Pure helpers of the Profilo view and of the upload (no DOM): the cloud-space
// texts, the server address, the upload summary. Loaded by the page right before
// app.js and by node's test runner.
'use strict';

globalThis.CadenzaProfile = (() => {
  // The account platform's own music server: used whenever no address is stored.
  const DEFAULT_SERVER_URL = 'https://music.tessera.example';

  const GB = 1073741824;
  const MONTHS = ['gennaio', 'febbraio', 'marzo', 'aprile', 'maggio', 'giugno', 'luglio', 'agosto',
    'settembre', 'ottobre', 'novembre', 'dicembre'];

  // Bytes in GB: one decimal from 1 GB up, two below ("1.5", "0.25").
  function gbText(bytes) {
    const gb = (Number(bytes) || 0) / GB;
    return gb >= 1 ? gb.toFixed(1) : gb.toFixed(2);
  }

  // A date in Italian with day, full month name and year ("5 marzo 2027").
  // A calendar date "YYYY-MM-DD" is taken as it is written, whatever the time
  // zone; other texts go through Date. Unreadable: the text as given.
  function italianDate(value) {
    const text = String(value ?? '');
    const plain = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    if (plain) {
      const month = Number(plain[2]);
      if (month >= 1 && month <= 12) return `${Number(plain[3])} ${MONTHS[month - 1]} ${plain[1]}`;
      return text;
    }
    const date = new Date(text);
    if (Number.isNaN(date.getTime())) return text;
    return `${date.getDate()} ${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
  }

  // What the cloud-space box shows for an answer of get_storage_usage: null
  // hides it (no answer, not a personal space, or no quota). Otherwise the
  // text, the fill in percent, whether the bar is `full`, and the grace note
  // (null when the plan has not expired).
  function cloudSpace(usage) {
    if (!usage || typeof usage !== 'object' || usage.scope !== 'own') return null;
    const quota = Number(usage.quotaBytes) || 0;
    if (quota <= 0) return null;
    const used = Math.max(0, Number(usage.usedBytes) || 0);
    const percent = Math.min(100, Math.round((used / quota) * 100));
    const grace = usage.readOnly && usage.graceUntil
      ? `Il tuo piano Cloud e’ scaduto. Puoi scaricare i tuoi file dal sito entro il ${italianDate(usage.graceUntil)}; dopo quella data verranno eliminati.`
      : null;
    return { text: `${gbText(used)} GB di ${gbText(quota)} GB`, percent, full: percent >= 90, grace };
  }

  // The server label: the address without its "http://" or "https://".
  function hostLabel(url) {
    return String(url ?? '').replace(/^https?:\/\//i, '');
  }

  // The address a sign-in uses: the stored one (or the default) while the
  // field is hidden; the field's text trimmed (or the default) while shown.
  function serverAddress(fieldShown, fieldText, stored, fallback = DEFAULT_SERVER_URL) {
    if (fieldShown) return String(fieldText ?? '').trim() || fallback;
    return stored || fallback;
  }

  // The last part of a path, after "/" or "\".
  function fileName(path) {
    const parts = String(path ?? '').split(/[/\\]/);
    return parts[parts.length - 1];
  }

  // The one toast after an upload.
  function uploadSummary({ added = 0, present = 0, invalid = 0 }) {
    const parts = [];
    if (added) parts.push(added === 1 ? '1 brano aggiunto' : `${added} brani aggiunti`);
    if (present) parts.push(`${present} già presenti`);
    if (invalid) parts.push(`${invalid} non validi`);
    return parts.length ? `${parts.join(', ')}.` : 'Nessun brano aggiunto.';
  }

  // A fetch needs at least two characters once trimmed.
  function fetchQuery(text) {
    const query = String(text ?? '').trim();
    return [...query].length >= 2 ? query : null;
  }

  return { DEFAULT_SERVER_URL, gbText, italianDate, cloudSpace, hostLabel, serverAddress, fileName, uploadSummary, fetchQuery };
})();
