// Pure helpers of the player bar, the right panel and the lyrics (no DOM):
// loaded by the page right before player.js and by node's test runner.
'use strict';

(() => {
  // Elapsed and total times as m:ss, minutes unbounded (3725 s is "62:05").
  // Absent, zero, negative or non-finite values show as "0:00".
  function formatTime(secs) {
    const n = Number(secs);
    if (!Number.isFinite(n) || n <= 0) return '0:00';
    const whole = Math.floor(n);
    const minutes = Math.floor(whole / 60);
    const seconds = whole % 60;
    return `${minutes}:${String(seconds).padStart(2, '0')}`;
  }

  // The panel's "Durata" value: the same form, but nothing at all for 0.
  function formatPanelDuration(secs) {
    const n = Number(secs);
    if (!Number.isFinite(n) || n <= 0) return '';
    return formatTime(n);
  }

  // The custom property `--fill` of a range slider: the share of the track left
  // of the thumb, in percent (min 0 and max 100 when unset).
  function sliderFill(value, min, max) {
    const lo = min === undefined || min === null || min === '' || !Number.isFinite(Number(min)) ? 0 : Number(min);
    const hi = max === undefined || max === null || max === '' || !Number.isFinite(Number(max)) ? 100 : Number(max);
    const v = Number(value);
    if (!(hi > lo) || !Number.isFinite(v)) return '0%';
    const share = Math.min(1, Math.max(0, (v - lo) / (hi - lo)));
    return `${share * 100}%`;
  }

  // How far a long text slides to show its end: the negative overflow in pixels,
  // or null when it fits (a few pixels of slack are ignored).
  function marqueeDistance(fullWidth, visibleWidth) {
    const overflow = Number(fullWidth) - Number(visibleWidth);
    if (!(overflow > 4)) return null;
    return -Math.ceil(overflow);
  }

  // A url() value for element.style.backgroundImage; the address is quoted so
  // that a server's cover address cannot break out of the value.
  function cssUrl(src) {
    return `url("${String(src).replace(/["\\\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)}")`;
  }

  const STAMP = /\[(\d{1,2}):(\d{2})(?:[.:](\d{1,3}))?\]/g;
  const BRACKETED = /\[[^\]]*\]/g;

  // Time-stamped lyrics (LRC) to a list of { time, text } sorted by time, equal
  // times keeping the order of the text. Lines without a stamp (tags such as
  // "[ar:...]") are skipped; a line with several stamps yields one entry each.
  function parseLrc(text) {
    const out = [];
    if (typeof text !== 'string' || text === '') return out;
    for (const raw of text.split('\n')) {
      const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
      const times = [];
      for (const m of line.matchAll(STAMP)) {
        const fraction = m[3] === undefined ? 0 : Number(m[3].padEnd(3, '0')) / 1000;
        times.push(Number(m[1]) * 60 + Number(m[2]) + fraction);
      }
      if (times.length === 0) continue;
      const lyric = line.replace(BRACKETED, '').trim();
      for (const time of times) out.push({ time, text: lyric });
    }
    // Sorting by (time, position) keeps the order stable whatever the engine.
    return out
      .map((entry, i) => ({ entry, i }))
      .sort((a, b) => a.entry.time - b.entry.time || a.i - b.i)
      .map(({ entry }) => entry);
  }

  // What a timed line shows: its text, or a middle dot for an instrumental
  // pause so that the line keeps its height.
  function lyricLineText(entry) {
    return entry && entry.text ? entry.text : '·';
  }

  // The line to highlight at `position`, scanning forward from the one
  // highlighted now (`active`, -1 for none): one comparison per tick in normal
  // playback, a restart from the first line after a seek backwards; -1 while
  // the music is before the first line.
  function lyricIndexAt(lines, active, position) {
    if (!Array.isArray(lines) || lines.length === 0) return -1;
    const pos = Number(position);
    if (!Number.isFinite(pos)) return Number.isInteger(active) && active < lines.length ? active : -1;
    let i = Number.isInteger(active) ? active : -1;
    if (i < 0 || i >= lines.length || pos < lines[i].time) i = 0;
    while (i + 1 < lines.length && lines[i + 1].time <= pos) i += 1;
    if (lines[i].time > pos) return -1;
    return i;
  }

  // The playback state that other devices of the account read: the playing
  // entry, the position as last reported and up to 300 ids of the queue,
  // stamped with the time of measuring.
  function playbackState({ currentTrack, isPlaying, lastPosition, lastDuration, queue, currentTrackIndex, now }) {
    const t = currentTrack || null;
    const ids = [];
    const list = Array.isArray(queue) ? queue : [];
    let index = Number.isInteger(currentTrackIndex) && currentTrackIndex >= 0 ? currentTrackIndex : 0;
    // At most 300 ids, and always the playing one among them: past the first 300
    // the ids start at the playing entry, so that a device taking the playback
    // over starts where this one is.
    const from = index < 300 ? 0 : index;
    if (from > 0) index = 0;
    for (let i = from; i < list.length && ids.length < 300; i += 1) ids.push(list[i] && list[i].id);
    return {
      title: t ? t.title ?? null : null,
      artist: t ? t.artist ?? null : null,
      trackId: t ? t.id ?? null : null,
      cover: t && t.cover ? t.cover : null,
      isPlaying: !!isPlaying,
      position: Number(lastPosition) || 0,
      duration: Number(lastDuration) || 0,
      queue: ids,
      index,
      at: Number(now),
    };
  }

  globalThis.CadenzaPlayerUtil = {
    formatTime,
    formatPanelDuration,
    sliderFill,
    marqueeDistance,
    cssUrl,
    parseLrc,
    lyricLineText,
    lyricIndexAt,
    playbackState,
  };
})();
