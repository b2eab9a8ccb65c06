// The shell's pure helpers: menu and tooltip placement, error reading.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import '../../ui/app-util.js';

const { placeMenu, placeTooltip, errorText, isMaxRequired } = globalThis.CadenzaShell;

test('the track menu stays 8 pixels inside the window', () => {
  const cases = [
    // x, y, menu w, h, window W, H -> left, top
    [[100, 50, 200, 300, 900, 600], [100, 50]], // room enough: where it was opened
    [[850, 580, 200, 300, 900, 600], [692, 292]], // near the right and bottom edges
    [[-20, -5, 200, 300, 900, 600], [8, 8]], // never beyond the top-left margin
    [[300, 300, 1000, 700, 900, 600], [8, 8]], // a window smaller than the menu
  ];
  for (const [args, [left, top]] of cases) {
    assert.deepEqual(placeMenu(...args), { left, top }, JSON.stringify(args));
  }
});

test('the tooltip sits centred above its element, inside the window, or below when there is no room', () => {
  const rect = (left, top, width, height) => ({ left, top, width, bottom: top + height });
  assert.deepEqual(placeTooltip(rect(400, 300, 40, 30), 100, 24, 900), { left: 370, top: 268 });
  assert.deepEqual(placeTooltip(rect(0, 300, 20, 30), 100, 24, 900), { left: 6, top: 268 });
  assert.deepEqual(placeTooltip(rect(880, 300, 20, 30), 100, 24, 900), { left: 794, top: 268 });
  assert.deepEqual(placeTooltip(rect(400, 10, 40, 30), 100, 24, 900), { left: 370, top: 48 });
});

test('errors are read as text, and the reserved-access refusal is recognised inside it', () => {
  const cases = [
    ['max_required', 'max_required', true],
    ['errore server: max_required (402)', 'errore server: max_required (402)', true],
    [{ message: 'max_required' }, 'max_required', true],
    [{ message: 42 }, '', false],
    [null, '', false],
    [undefined, '', false],
    ['errore di rete: timeout', 'errore di rete: timeout', false],
  ];
  for (const [error, text, refused] of cases) {
    assert.equal(errorText(error), text, JSON.stringify(error));
    assert.equal(isMaxRequired(error), refused, JSON.stringify(error));
  }
  assert.equal(errorText({}, 'Ricarica non riuscita.'), 'Ricarica non riuscita.');
});

test('the library reading line counts the files read of those found, and refuses anything else', () => {
  const { scanProgressText } = globalThis.CadenzaShell;
  assert.equal(scanProgressText({ found: 240, read: 17 }), 'Lettura della libreria: 17 di 240…');
  assert.equal(scanProgressText({ found: 0, read: 0 }), 'Lettura della libreria: 0 di 0…');
  assert.equal(scanProgressText({ found: 12345, read: 12345 }), 'Lettura della libreria: 12.345 di 12.345…');
  assert.equal(scanProgressText({ found: 5, read: 9 }), 'Lettura della libreria: 5 di 5…');
  for (const bad of [null, undefined, {}, { found: '3', read: 1 }, { found: 3 }, { found: -1, read: 0 },
    { found: 2.5, read: 1 }, { found: 1e300, read: 0 }]) {
    assert.equal(scanProgressText(bad), null, JSON.stringify(bad));
  }
});
