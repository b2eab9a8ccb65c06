// Colour arithmetic, themes and stored-preference reading of the settings.
import assert from 'node:assert/strict';
import { test } from 'node:test';

await import('../../ui/settings-colors.js');
const C = globalThis.CadenzaColors;

test('hexRgb reads short and long forms and falls back to the default accent', () => {
  const cases = [
    ['#abc', [170, 187, 204]],
    ['  #3D5CFF ', [61, 92, 255]],
    ['22c98a', [34, 201, 138]],
    ['blue', [61, 92, 255]],
    ['#12345', [61, 92, 255]],
    ['#ggg', [61, 92, 255]],
    ['', [61, 92, 255]],
    [null, [61, 92, 255]],
  ];
  for (const [input, rgb] of cases) assert.deepEqual(C.hexRgb(input), rgb, String(input));
  assert.equal(C.rgbHex(C.hexRgb('#abc')), '#aabbcc');
});

test('rgbHex clamps, rounds and writes lower-case digits', () => {
  assert.equal(C.rgbHex([-4, 255.6, 10.5]), '#00ff0b');
  assert.equal(C.rgbHex([171, 0, 300]), '#ab00ff');
});

test('ruota leaves grey alone, turns primaries, and a full turn gives the colour back', () => {
  assert.equal(C.rgbHex(C.ruota([128, 128, 128], 90)), '#808080');
  assert.equal(C.rgbHex(C.ruota([255, 0, 0], 120)), '#00ff00');
  assert.equal(C.rgbHex(C.ruota([255, 0, 0], -120)), '#0000ff');
  assert.equal(C.rgbHex(C.ruota([34, 201, 138], 360)), '#22c98a');
});

test('tinta turns, lightens or darkens the accent', () => {
  assert.equal(C.tinta('#22c98a', 22, 0.26), '#5bd7d6');
  assert.equal(C.tinta('#3d5cff', 0, 0), '#3d5cff');
  assert.equal(C.tinta('#ff0000', 0, -0.5), '#800000');
  assert.match(C.tinta('not a colour', 40, 0.1), /^#[0-9a-f]{6}$/);
});

test('the accent properties of the default accent', () => {
  const p = C.proprietaAccento('#3d5cff');
  assert.equal(p['--accent'], '#3d5cff');
  assert.equal(p['--accent-rgb'], '61, 92, 255');
  assert.equal(p['--accent-bright'], '#7b90ff');
  assert.equal(p['--accent-bright-rgb'], '123, 144, 255');
  assert.equal(p['--accent-dim'], 'rgba(61, 92, 255, 0.16)');
  assert.equal(p['--accent-gradient'], 'linear-gradient(135deg, #3d5cff 0%, #6c3dff 100%)');
  for (const key of ['--accent-hi-rgb', '--aurora-2-rgb', '--aurora-3-rgb']) {
    assert.match(p[key], /^\d{1,3}, \d{1,3}, \d{1,3}$/, key);
  }
  // An unreadable stored accent paints the default one; a short one is expanded.
  assert.deepEqual(C.proprietaAccento('blue'), p);
  assert.equal(C.proprietaAccento('#abc')['--accent'], '#aabbcc');
});

test('themes: every id sets the whole scale, an unknown id is Notte', () => {
  assert.deepEqual(C.SFONDI.map((t) => t.id), ['notte', 'carbone', 'nero', 'ardesia', 'seppia']);
  const notte = C.proprietaSfondo('notte');
  assert.equal(Object.keys(notte).length, 14);
  assert.equal(notte['--bg-void'], '#04060d');
  assert.equal(notte['--raised-rgb'], '38, 48, 82');
  assert.equal(notte['--text-tertiary'], '#5b6690');
  assert.deepEqual(C.proprietaSfondo('aurora'), notte);
  assert.deepEqual(C.proprietaSfondo(undefined), notte);
  assert.equal(C.proprietaSfondo('seppia')['--bg-surface-hover'], '#221d18');
  assert.equal(C.anteprimaSfondo('nero'), 'linear-gradient(160deg, #08080a, #000000)');
});

test('stored preferences are merged over the defaults', () => {
  const d = C.PREDEFINITE;
  // An object of an older version without the update-banner switch.
  const vecchio = C.unisci(JSON.stringify({ accento: '#22c98a', volume: false, cronologia: false }));
  assert.deepEqual(vecchio, { ...d, accento: '#22c98a', volume: false, cronologia: false });
  assert.equal(vecchio.avvisiAggiornamento, true);
  // Unreadable or foreign text, and values of the wrong kind, give the defaults.
  for (const text of ['{not json', '[1,2]', 'null', '42', '', null, undefined]) {
    assert.deepEqual(C.unisci(text), d, String(text));
  }
  assert.deepEqual(C.unisci({ zoom: '85', volume: 'no', sconosciuto: 1 }), d);
  // The result is a fresh object: changing it leaves the defaults alone.
  C.unisci(null).volume = false;
  assert.equal(d.volume, true);
});

test('colour input value and zoom factor from stored values', () => {
  assert.equal(C.accentoPerInput('#22C98A'), '#22c98a');
  assert.equal(C.accentoPerInput('blue'), '#3d5cff');
  assert.equal(C.accentoPerInput('#abc'), '#3d5cff');
  const zoom = [[85, 0.85], [100, 1], [130, 1.3], [Number.NaN, 1], ['90', 1], [10, 0.85], [500, 1.3]];
  for (const [z, f] of zoom) assert.equal(C.fattoreZoom(z), f, String(z));
});

test('volume normalisation: stored values become the core command\'s arguments', () => {
  assert.deepEqual(C.argomentiNormalizzazione(C.unisci(null)), { mode: 'off', preampDb: 0, fallbackDb: 0 });
  const cases = [
    [{ normalizzazione: 'album', preamplificazione: 2.5, guadagnoSenzaInfo: -6 }, { mode: 'album', preampDb: 2.5, fallbackDb: -6 }],
    // Out of range: the nearest end; not a number or an unknown choice: the default.
    [{ normalizzazione: 'track', preamplificazione: 40, guadagnoSenzaInfo: 3 }, { mode: 'track', preampDb: 15, fallbackDb: 0 }],
    [{ normalizzazione: 'loud', preamplificazione: -99, guadagnoSenzaInfo: -99 }, { mode: 'off', preampDb: -15, fallbackDb: -15 }],
    [{ normalizzazione: 'track', preamplificazione: Number.NaN, guadagnoSenzaInfo: '-3' }, { mode: 'track', preampDb: 0, fallbackDb: 0 }],
  ];
  for (const [stored, args] of cases) assert.deepEqual(C.argomentiNormalizzazione(stored), args, JSON.stringify(stored));
  // A stored value of the wrong kind does not survive the reading.
  assert.equal(C.unisci({ preamplificazione: '6' }).preamplificazione, 0);
  const testi = [[0, '0 dB'], [2.5, '+2,5 dB'], [-6, '\u22126 dB'], [-0.01, '0 dB'], [15, '+15 dB']];
  for (const [db, text] of testi) assert.equal(C.testoDb(db), text, String(db));
});
