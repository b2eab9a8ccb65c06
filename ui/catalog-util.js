// Pure logic of the catalog views, the fast start and the similar-tracks radio
// (no DOM, no storage): artist names, grouping, search, play counts and the
// listening log, day labels, genre families, scoring and queue building, and the
// format rows of the track information.
// Loaded by the page right before catalog.js and by node's test runner. Every
// function that draws lots takes its random source as an argument.
'use strict';

globalThis.CadenzaCatalogUtil = (() => {
  // ---- Artist names ------------------------------------------------------

  // A parenthesised credit such as "(feat. X)", "(ft X)", "(con X)", "(with X)".
  const CREDIT = /\((?:feat|ft|con|with)\.?[^)]*\)/gi;
  // The characters & , ; / · and the words feat, featuring, ft, vs.
  const SEPARATOR = /\s*(?:&|,|;|\/|·|\bfeat\.?\b|\bfeaturing\b|\bft\.?\b|\bvs\.?\b)\s*/gi;

  // The single performers named by an artist tag, in the order written.
  // "A feat. B": the separator's optional dot only belongs to it when a word
  // character follows, so the dot of "feat. " is left at the head of the next
  // piece; a piece that follows a word separator loses that stray dot, which
  // no performer's name begins with.
  function splitArtists(text) {
    if (text === null || text === undefined) return [];
    const s = String(text).replace(CREDIT, ' ');
    const names = [];
    const push = (piece, afterWord) => {
      let name = piece.trim();
      if (afterWord && name.startsWith('.')) name = name.slice(1).trim();
      if (name) names.push(name);
    };
    let last = 0;
    let afterWord = false;
    for (const m of s.matchAll(SEPARATOR)) {
      push(s.slice(last, m.index), afterWord);
      afterWord = /[a-z]\.?$/i.test(m[0].trim());
      last = m.index + m[0].length;
    }
    push(s.slice(last), afterWord);
    return names;
  }

  // The lower-cased names of an artist tag, remembered per tag text: a library
  // holds the same few thousand tags many times over.
  const lowerNamesMemo = new Map();
  function lowerNames(text) {
    const key = text === null || text === undefined ? '' : String(text);
    let names = lowerNamesMemo.get(key);
    if (!names) {
      if (lowerNamesMemo.size > 50000) lowerNamesMemo.clear();
      names = splitArtists(key).map((n) => n.toLowerCase());
      lowerNamesMemo.set(key, names);
    }
    return names;
  }

  const lower = (v) => (v === null || v === undefined ? '' : String(v).toLowerCase());

  // ---- Grouping the library ---------------------------------------------

  // One entry per single name, compared without letter case: the form met
  // first, the number of tracks, the number of distinct albums and the first
  // cover; sorted by the lower-cased name.
  function listArtists(tracks) {
    const byKey = new Map();
    for (const t of tracks || []) {
      if (!t) continue;
      const names = splitArtists(t.artist);
      for (const name of names) {
        const key = name.toLowerCase();
        let a = byKey.get(key);
        if (!a) {
          a = { name, key, count: 0, albumSet: new Set(), cover: null };
          byKey.set(key, a);
        }
        a.count += 1;
        if (t.album) a.albumSet.add(String(t.album).toLowerCase());
        if (!a.cover && t.cover) a.cover = t.cover;
      }
    }
    const out = Array.from(byKey.values(), (a) => ({
      name: a.name, key: a.key, count: a.count, albums: a.albumSet.size, cover: a.cover,
    }));
    return out.sort((x, y) => x.key.localeCompare(y.key));
  }

  // The tracks one of whose single names is `name`, without letter case, in
  // library order.
  function tracksByArtist(tracks, name) {
    const key = lower(name).trim();
    if (!key) return [];
    return (tracks || []).filter((t) => t && lowerNames(t.artist).includes(key));
  }

  // The form of `name` as first written among the tracks' single names.
  function displayName(tracks, name) {
    const key = lower(name).trim();
    for (const t of tracks || []) {
      for (const n of splitArtists(t.artist)) if (n.toLowerCase() === key) return n;
    }
    return String(name ?? '');
  }

  // Albums of a list of tracks, in order of first appearance: the trimmed
  // name compared exactly, its tracks and the first cover among them.
  function albumsOf(tracks) {
    const byName = new Map();
    for (const t of tracks || []) {
      const name = t && t.album ? String(t.album).trim() : '';
      if (!name) continue;
      let a = byName.get(name);
      if (!a) {
        a = { name, tracks: [], cover: null };
        byName.set(name, a);
      }
      a.tracks.push(t);
      if (!a.cover && t.cover) a.cover = t.cover;
    }
    return Array.from(byName.values());
  }

  const firstCover = (tracks) => (tracks || []).find((t) => t && t.cover)?.cover || null;

  // ---- Texts ------------------------------------------------------------

  // "1 brano", "2 brani": the singular exactly for one.
  function countText(n, one, many) {
    const v = Number(n) || 0;
    return `${v} ${v === 1 ? one : many}`;
  }

  // m:ss of a whole number of seconds; nothing for 0 or less.
  function duration(secs) {
    const n = Math.round(Number(secs));
    if (!Number.isFinite(n) || n <= 0) return '';
    return `${Math.floor(n / 60)}:${String(n % 60).padStart(2, '0')}`;
  }

  // Sizes in GB: one decimal from 1 GB up, two below.
  function gbText(bytes) {
    const g = (Number(bytes) || 0) / 1073741824;
    return g >= 1 ? g.toFixed(1) : g.toFixed(2);
  }

  function spaceText(usedBytes, quotaBytes) {
    return `${gbText(usedBytes)} GB di ${gbText(quotaBytes)} GB`;
  }

  // ---- Search ------------------------------------------------------------

  // Puts `text` first in the recent searches, once (without letter case), at
  // most `cap` entries; blank texts change nothing.
  function commitSearch(list, text, cap = 15) {
    const t = String(text ?? '').trim();
    const old = Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
    if (!t) return old.slice(0, cap);
    const key = t.toLowerCase();
    return [t, ...old.filter((x) => x.toLowerCase() !== key)].slice(0, cap);
  }

  // A search index of a library: the lower-cased title + artist + album of
  // each track, built once per library.
  function searchIndex(tracks) {
    return (tracks || []).map((t) => `${lower(t?.title)}\n${lower(t?.artist)}\n${lower(t?.album)}`);
  }

  // The tracks whose title, artist or album contains q (already trimmed and
  // lower-cased), in library order, at most `cap`.
  function searchTracks(tracks, index, q, cap = 100) {
    const out = [];
    if (!q) return out;
    for (let i = 0; i < index.length && out.length < cap; i += 1) {
      if (index[i].includes(q)) out.push(tracks[i]);
    }
    return out;
  }

  function searchArtists(artists, q, cap = 12) {
    const out = [];
    if (!q) return out;
    for (const a of artists || []) {
      if (a.key.includes(q)) out.push(a);
      if (out.length >= cap) break;
    }
    return out;
  }

  // ---- Plays and the listening log ---------------------------------------

  const LOG_CAP = 3000;
  const SAME_LISTEN_MS = 45000;

  // One more play of `id` at `now` in the counts object (changed in place).
  function countPlay(counts, id, now) {
    const c = counts[id] && typeof counts[id] === 'object' ? counts[id] : { c: 0, at: 0 };
    counts[id] = { c: (Number(c.c) || 0) + 1, at: now };
    return counts;
  }

  // The log after a listen of `id` at `now`, newest first and at most 3000
  // entries; null when nothing is added (the same track logged less than 45 s
  // before).
  function logListen(log, id, now) {
    const list = Array.isArray(log) ? log : [];
    const newest = list[0];
    if (newest && newest.id === id && now - Number(newest.at) < SAME_LISTEN_MS) return null;
    return [{ id, at: now }, ...list].slice(0, LOG_CAP);
  }

  function countedEntries(counts, byId) {
    const out = [];
    for (const [id, v] of Object.entries(counts || {})) {
      const c = Number(v && v.c) || 0;
      if (c <= 0) continue;
      const track = byId.get(id);
      if (track) out.push({ track, c, at: Number(v.at) || 0 });
    }
    return out;
  }

  // The device Home from the local play counts: most played tracks, artists
  // (each single name gains its tracks' counts; the form and cover met first
  // going from the most recently played), recently played tracks.
  function homeFromCounts(counts, byId, cap = 12) {
    const entries = countedEntries(counts, byId);
    const top = entries.slice().sort((a, b) => b.c - a.c).slice(0, cap).map((e) => e.track);
    const byRecent = entries.slice().sort((a, b) => b.at - a.at);
    const artists = new Map();
    for (const e of byRecent) {
      for (const name of splitArtists(e.track.artist)) {
        const key = name.toLowerCase();
        let a = artists.get(key);
        if (!a) {
          a = { name, plays: 0, cover: null };
          artists.set(key, a);
        }
        a.plays += e.c;
        if (!a.cover && e.track.cover) a.cover = e.track.cover;
      }
    }
    const topArtists = Array.from(artists.values()).sort((a, b) => b.plays - a.plays).slice(0, cap);
    return { top, artists: topArtists, recent: byRecent.slice(0, cap).map((e) => e.track) };
  }

  // ---- History by day ----------------------------------------------------

  const DAY_MS = 86400000;
  const midnight = (ms) => {
    const d = new Date(ms);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  };

  // "Oggi", "Ieri", or the Italian date with abbreviated weekday and month,
  // first letter in upper case. Days are counted between local midnights and
  // rounded (a day of 23 or 25 hours still counts as one).
  function dayLabel(at, now) {
    const days = Math.round((midnight(now) - midnight(at)) / DAY_MS);
    if (days === 0) return 'Oggi';
    if (days === 1) return 'Ieri';
    const text = new Date(at).toLocaleDateString('it-IT', {
      weekday: 'short', day: 'numeric', month: 'short', year: 'numeric',
    });
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // The hour and minute of a listen, two digits each.
  function timeHM(at) {
    const d = new Date(at);
    return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  }

  // Consecutive listens ({ track, at }, newest first) of one local calendar day
  // form one block.
  function groupByDay(listens) {
    const days = [];
    let current = null;
    for (const l of listens || []) {
      const key = midnight(l.at);
      if (!current || current.key !== key) {
        current = { key, at: l.at, listens: [] };
        days.push(current);
      }
      current.listens.push(l);
    }
    return days;
  }

  // ---- Genre families and mixes ------------------------------------------

  const FAMILIES = [
    { key: 'urban', label: 'Rap & Hip-Hop', words: ['hip hop', 'hip-hop', 'rap', 'trap', 'drill', 'grime', 'r&b', 'rnb'], rotation: 0, light: 0, fixed: '#7c5cff' },
    { key: 'pop', label: 'Pop', words: ['pop'], rotation: 22, light: 0.26, fixed: '#ff4d94' },
    { key: 'rock', label: 'Rock', words: ['rock', 'metal', 'punk', 'indie', 'alternative'], rotation: -20, light: -0.18, fixed: '#ff7a3d' },
    { key: 'electronic', label: 'Elettronica', words: ['electro', 'techno', 'house', 'edm', 'dance', 'hardstyle', 'hardtekk', 'dnb', 'drum', 'slowed'], rotation: 30, light: -0.06, fixed: '#22d1c9' },
    { key: 'classical', label: 'Classica', words: ['classic', 'baroque', 'sonata', 'symphony', 'concerto', 'opera', 'piano'], rotation: -30, light: 0.14, fixed: '#c9a24b' },
    { key: 'latin', label: 'Latin', words: ['reggaeton', 'latin', 'dembow', 'reggae'], rotation: 12, light: -0.3, fixed: '#4bd07a' },
  ];
  const FAMILY_BY_KEY = new Map(FAMILIES.map((f) => [f.key, f]));

  // The first family one of whose keywords the genre contains, or null.
  function genreFamily(genre) {
    const g = lower(genre).trim();
    if (!g) return null;
    for (const f of FAMILIES) if (f.words.some((w) => g.includes(w))) return f.key;
    return null;
  }

  const familyLabel = (key) => FAMILY_BY_KEY.get(key)?.label || '';

  // Families with at least 3 tracks, largest first; equal counts in the order
  // the families were first met in the library.
  function availableGenreMixes(tracks) {
    const counts = new Map();
    for (const t of tracks || []) {
      const f = t ? genreFamily(t.genre) : null;
      if (f) counts.set(f, (counts.get(f) || 0) + 1);
    }
    return Array.from(counts, ([family, count]) => ({ family, label: familyLabel(family), count }))
      .filter((m) => m.count >= 3)
      .sort((a, b) => b.count - a.count);
  }

  // A mix's colour: the accent turned and lightened through `tinta` when the
  // settings offer it, else the family's fixed colour; an unknown family takes
  // the accent itself.
  function mixColour(family, tinta) {
    const f = FAMILY_BY_KEY.get(family);
    if (typeof tinta === 'function') return f ? tinta(f.rotation, f.light) : tinta(0, 0);
    return f ? f.fixed : 'var(--accent)';
  }

  // Up to 4 distinct cover addresses of the family's tracks, in library order.
  function mixCovers(tracks, family, coverSrc) {
    const out = [];
    for (const t of tracks || []) {
      if (!t || !t.cover || genreFamily(t.genre) !== family) continue;
      const src = coverSrc(t.cover);
      if (src && !out.includes(src)) out.push(src);
      if (out.length === 4) break;
    }
    return out;
  }

  // ---- Scoring and queue building ----------------------------------------

  const YEAR_RANGE = 6;
  const yearOf = (t) => {
    const y = Number(t && t.year);
    return Number.isFinite(y) && y !== 0 ? y : null;
  };

  // Every library track other than the seed and not excluded, scored against
  // the seed: shared artist, genre and year. `mode` is "similar" or "discover".
  function scoreCandidates(tracks, seed, mode, exclude) {
    const seedNames = new Set(lowerNames(seed.artist));
    const seedGenre = lower(seed.genre).trim();
    const seedFamily = genreFamily(seedGenre);
    const seedYear = yearOf(seed);
    const artistWeight = mode === 'discover' ? -0.6 : 2.0;
    const out = [];
    for (const t of tracks || []) {
      if (!t || t.id === seed.id || (exclude && exclude.has(t.id))) continue;
      const shares = lowerNames(t.artist).some((n) => seedNames.has(n));
      const year = yearOf(t);
      let yearScore = 0.5;
      if (seedYear !== null && year !== null) {
        const d = Math.abs(year - seedYear);
        const limit = shares ? 9 : YEAR_RANGE;
        yearScore = d > limit ? -1.5 : 1 - Math.min(d, YEAR_RANGE) / YEAR_RANGE;
      }
      const genre = lower(t.genre).trim();
      let genreScore = 0;
      if (seedGenre && genre) {
        if (genre === seedGenre) genreScore = 1;
        else if (seedFamily && genreFamily(genre) === seedFamily) genreScore = 0.6;
      }
      const score = (shares ? artistWeight : 0) + genreScore + 0.6 * yearScore;
      out.push({ track: t, shares, genreScore, score, seedHasGenre: !!seedGenre });
    }
    return out;
  }

  // Candidates by score plus a random lift of up to 0.7, highest first.
  function weightedTracks(candidates, rand = Math.random) {
    return candidates
      .map((c) => ({ c, key: c.score + rand() * 0.7 }))
      .sort((a, b) => b.key - a.key)
      .map((x) => x.c);
  }

  // A radio queue of at most `limit` tracks. Discover: other artists of the
  // seed's genre (all candidates when fewer than 5). Similar: the seed's own
  // artists interleaved with related tracks, never more than two of the seed's
  // artists in a row while other tracks remain.
  function buildQueue(tracks, seed, { mode = 'similar', limit = 50, exclude = null, rand = Math.random } = {}) {
    const candidates = scoreCandidates(tracks, seed, mode, exclude);
    if (mode === 'discover') {
      let pool = weightedTracks(candidates.filter((c) => !c.shares && c.genreScore > 0), rand);
      if (pool.length < 5) pool = weightedTracks(candidates, rand);
      return pool.slice(0, limit).map((c) => c.track);
    }
    const same = weightedTracks(candidates.filter((c) => c.shares), rand);
    let others = weightedTracks(candidates.filter((c) => !c.shares && (c.genreScore > 0 || !c.seedHasGenre)), rand);
    if (same.length === 0 && others.length === 0) others = weightedTracks(candidates, rand);
    const out = [];
    let i = 0;
    let j = 0;
    let streak = 0;
    while (out.length < limit && (i < same.length || j < others.length)) {
      const sameOk = i < same.length && streak < 2;
      const othersOk = j < others.length;
      let takeSame;
      if (sameOk && othersOk) takeSame = rand() < 0.66;
      else if (sameOk) takeSame = true;
      else if (othersOk) takeSame = false;
      else takeSame = true; // only the seed's artists are left
      if (takeSame) {
        out.push(same[i++].track);
        streak += 1;
      } else {
        out.push(others[j++].track);
        streak = 0;
      }
    }
    return out;
  }

  // The radio's queue: the similar queue with a discovery before its elements
  // at positions 4, 8, 12..., no track twice, at most `limit`.
  function buildBlendedQueue(tracks, seed, exclude, limit = 50, rand = Math.random) {
    const similar = buildQueue(tracks, seed, { mode: 'similar', limit, exclude, rand });
    const discovery = buildQueue(tracks, seed, { mode: 'discover', limit: Math.max(4, Math.round(limit * 0.25)), exclude, rand });
    const used = new Set();
    const out = [];
    let d = 0;
    for (let k = 0; k < similar.length && out.length < limit; k += 1) {
      if (k > 0 && k % 4 === 0) {
        while (d < discovery.length && used.has(discovery[d].id)) d += 1;
        if (d < discovery.length) {
          used.add(discovery[d].id);
          out.push(discovery[d++]);
          if (out.length >= limit) break;
        }
      }
      const t = similar[k];
      if (!used.has(t.id)) {
        used.add(t.id);
        out.push(t);
      }
    }
    return out;
  }

  // The ids a radio starts with: the seed, then a blended queue of 50 that
  // leaves out the last 15 tracks started (not the seed), or leaves out nothing
  // when that gives fewer than 5 tracks.
  function radioIds(tracks, seed, recentPlayed, rand = Math.random) {
    const exclude = new Set((recentPlayed || []).slice(-15).filter((id) => id !== seed.id));
    let queue = buildBlendedQueue(tracks, seed, exclude, 50, rand);
    if (queue.length < 5) queue = buildBlendedQueue(tracks, seed, new Set(), 50, rand);
    return [seed.id, ...queue.map((t) => t.id)];
  }

  // ---- Fast start and queue shuffle ---------------------------------------

  // Uniform shuffle of a copy (from the last position down, each swapped with
  // a random position at or before it).
  function shuffled(list, rand = Math.random) {
    const a = list.slice();
    for (let i = a.length - 1; i > 0; i -= 1) {
      const j = Math.floor(rand() * (i + 1));
      [a[i], a[j]] = [a[j], a[i]];
    }
    return a;
  }

  // What a start in profile mode plays, in order: the list (shuffled when
  // asked, from its first) from the chosen track onwards.
  function startSequence(ids, startIndex, shuffle, rand = Math.random) {
    let order = ids.slice();
    let start = Math.min(Math.max(0, Math.floor(Number(startIndex)) || 0), Math.max(0, order.length - 1));
    if (shuffle) {
      order = shuffled(order, rand);
      start = 0;
    }
    return order.slice(start);
  }

  // The moves that reshuffle the upcoming part of a queue of n entries playing
  // entry c (-1 when none: the first entry is then taken as playing): for each
  // position p, a random entry not yet placed is moved to p. Null when fewer
  // than two entries are upcoming.
  function shuffleMoves(n, c, rand = Math.random) {
    const startPos = Number.isInteger(c) && c >= 0 ? c + 1 : 1;
    if (n - startPos < 2) return null;
    const moves = [];
    for (let p = startPos; p < n; p += 1) {
      const r = p + Math.floor(rand() * (n - p));
      if (r !== p) moves.push([r, p]);
    }
    return moves;
  }

  // ---- Track information: the file's format and ReplayGain values -------

  const CODEC_NAMES = {
    mp3: 'MP3', flac: 'FLAC', vorbis: 'Ogg Vorbis', opus: 'Opus', aac: 'AAC', alac: 'Apple Lossless',
    pcm: 'PCM', wavpack: 'WavPack', ape: "Monkey's Audio",
  };
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const italian = (v, min, max) =>
    v.toLocaleString('it-IT', { minimumFractionDigits: min, maximumFractionDigits: max, useGrouping: false });

  // A gain row: "−6,50 dB", with "picco 0,9885" as its note when the file has a peak.
  function gainRow(label, gain, peak) {
    const sign = gain > 0 ? '+' : gain < 0 ? '\u2212' : '';
    const row = [label, `${sign}${italian(Math.abs(gain), 2, 2)} dB`];
    if (finite(peak)) row.push(`picco ${italian(peak, 2, 4)}`);
    return row;
  }

  // The rows of the information dialog for the record the core reads from a
  // file (library_get_audio_info): format, sample rate, bit depth (lossless) or
  // bit rate (lossy), and the ReplayGain values the file has. Each row is
  // [label, value] or, for a gain with its peak, [label, value, note]. None
  // without a record or for a file whose audio the program does not read.
  function audioInfoRows(info) {
    if (!info || typeof info !== 'object' || typeof info.codec !== 'string' || !info.codec) return [];
    let format = CODEC_NAMES[info.codec] ?? info.codec.toUpperCase();
    if (info.codec === 'pcm' && typeof info.container === 'string' && info.container) {
      format += ` (${info.container.toUpperCase()})`;
    }
    const rows = [['Formato', format]];
    if (finite(info.sampleRate) && info.sampleRate > 0) {
      rows.push(['Frequenza di campionamento', `${italian(info.sampleRate / 1000, 0, 3)} kHz`]);
    }
    if (info.lossless && finite(info.bitDepth) && info.bitDepth > 0) rows.push(['Profondità di bit', `${info.bitDepth} bit`]);
    if (!info.lossless && finite(info.bitrateKbps) && info.bitrateKbps > 0) {
      rows.push(['Bit rate', `${Math.round(info.bitrateKbps)} kbps`]);
    }
    const rg = info.replayGain || {};
    if (finite(rg.trackGainDb)) rows.push(gainRow('ReplayGain brano', rg.trackGainDb, rg.trackPeak));
    if (finite(rg.albumGainDb)) rows.push(gainRow('ReplayGain album', rg.albumGainDb, rg.albumPeak));
    return rows;
  }

  return {
    audioInfoRows,
    splitArtists,
    lowerNames,
    listArtists,
    tracksByArtist,
    displayName,
    albumsOf,
    firstCover,
    countText,
    duration,
    gbText,
    spaceText,
    commitSearch,
    searchIndex,
    searchTracks,
    searchArtists,
    countPlay,
    logListen,
    homeFromCounts,
    dayLabel,
    timeHM,
    groupByDay,
    FAMILIES,
    genreFamily,
    familyLabel,
    availableGenreMixes,
    mixColour,
    mixCovers,
    scoreCandidates,
    weightedTracks,
    buildQueue,
    buildBlendedQueue,
    radioIds,
    shuffled,
    startSequence,
    shuffleMoves,
  };
})();
