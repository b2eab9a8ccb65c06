// Pure helpers of the player: times, slider fill, LRC parsing, the forward scan
// of synchronised lyrics and the state shared with other devices.
import assert from 'node:assert/strict';
import { test } from 'node:test';

await import('../../ui/player-util.js');
const U = globalThis.CadenzaPlayerUtil;

test('times are m:ss with minutes beyond an hour; the panel leaves 0 out', () => {
  const cases = [
    [undefined, '0:00', ''],
    [null, '0:00', ''],
    [0, '0:00', ''],
    [NaN, '0:00', ''],
    [-3, '0:00', ''],
    [Infinity, '0:00', ''],
    [0.4, '0:00', '0:00'],
    [5.99, '0:05', '0:05'],
    [59.999, '0:59', '0:59'],
    [60, '1:00', '1:00'],
    [3599.9, '59:59', '59:59'],
    [3725, '62:05', '62:05'],
    ['125', '2:05', '2:05'],
  ];
  for (const [secs, bar, panel] of cases) {
    assert.equal(U.formatTime(secs), bar, `formatTime(${secs})`);
    assert.equal(U.formatPanelDuration(secs), panel, `formatPanelDuration(${secs})`);
  }
});

test('slider fill is the share left of the thumb in percent', () => {
  assert.equal(U.sliderFill(0), '0%');
  assert.equal(U.sliderFill(25), '25%');
  assert.equal(U.sliderFill('100', '0', '100'), '100%');
  assert.equal(U.sliderFill(100, 85, 130), `${(15 / 45) * 100}%`);
  // Out of range or a broken range stays within 0..100.
  assert.equal(U.sliderFill(150, 0, 100), '100%');
  assert.equal(U.sliderFill(5, 10, 10), '0%');
});

test('long texts slide by their overflow only beyond 4 pixels', () => {
  assert.equal(U.marqueeDistance(100, 100), null);
  assert.equal(U.marqueeDistance(104, 100), null);
  assert.equal(U.marqueeDistance(137, 100), -37);
  assert.equal(U.marqueeDistance(104.5, 100), -5);
});

test('cover addresses cannot break out of url()', () => {
  assert.equal(U.cssUrl('cadenza-asset://x/a b.png'), 'url("cadenza-asset://x/a b.png")');
  const hostile = U.cssUrl('https://h/x.png") ; background: red; ("\\');
  // Every quote and backslash inside is escaped, so the value stays one string.
  assert.equal(hostile, 'url("https://h/x.png\\22 ) ; background: red; (\\22 \\5c ")');
});

test('LRC text becomes sorted timed lines', () => {
  const cases = [
    ['a stamp with a short fraction', '[01:02.5]Ciao', [{ time: 62.5, text: 'Ciao' }]],
    ['two digits of fraction are hundredths', '[00:01.34] uno', [{ time: 1.34, text: 'uno' }]],
    ['a colon before the fraction and one-digit minutes', '[1:05:250]x', [{ time: 65.25, text: 'x' }]],
    ['no fraction', '[10:00]fine', [{ time: 600, text: 'fine' }]],
    ['two stamps give two lines', '[00:10.00][00:50.00]Ritornello', [
      { time: 10, text: 'Ritornello' },
      { time: 50, text: 'Ritornello' },
    ]],
    ['tag lines are skipped', '[ar:Qualcuno]\n[ti:Titolo]\n[00:01.00]a', [{ time: 1, text: 'a' }]],
    ['a stamp with no text keeps an empty line', '[00:03.00]', [{ time: 3, text: '' }]],
    ['CRLF line ends', '[00:01.00]uno\r\n[00:02.00]due\r\n', [
      { time: 1, text: 'uno' },
      { time: 2, text: 'due' },
    ]],
    ['other bracketed groups are removed, the text trimmed', '[00:04.00] [coro] insieme  ', [
      { time: 4, text: 'insieme' },
    ]],
    ['markup stays plain text', '[00:05.00]<b>x</b> & <img src=y>', [{ time: 5, text: '<b>x</b> & <img src=y>' }]],
    ['malformed stamps are not stamps', '[123:00.00]a\n[1:2.00]b\n[00:00.1234]c\n[00:07.]d', []],
    ['text without any stamp', 'solo testo\nsenza tempi', []],
    ['empty text', '', []],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(U.parseLrc(text), want, name);
  assert.deepEqual(U.parseLrc(null), []);
});

test('LRC lines are sorted by time, equal times keeping their order', () => {
  const text = '[00:30.00]c\n[00:10.00][00:30.00]a\n[00:20.00]b\n[00:30.00]d';
  assert.deepEqual(
    U.parseLrc(text).map((l) => `${l.time}:${l.text}`),
    ['10:a', '20:b', '30:c', '30:a', '30:d'],
  );
});

test('an empty lyric line shows a middle dot', () => {
  assert.equal(U.lyricLineText({ time: 1, text: '' }), '·');
  assert.equal(U.lyricLineText({ time: 1, text: '<i>x</i>' }), '<i>x</i>');
});

test('the highlighted line follows the position by a forward scan', () => {
  const lines = [1, 2, 4, 4, 8].map((time, i) => ({ time, text: String(i) }));
  const cases = [
    // [from highlighted, position, expected]
    [-1, 0.5, -1, 'before the first line nothing is highlighted'],
    [-1, 1, 0, 'a line starts at its own time'],
    [0, 1.9, 0, 'stays while the next line has not come'],
    [0, 2.2, 1, 'moves on one line'],
    [0, 5, 3, 'skips lines and lands on the last of equal times'],
    [3, 100, 4, 'stays on the last line at the end'],
    [4, 2.5, 1, 'a seek backwards restarts from the first line'],
    [4, 0.2, -1, 'a seek back before the first line clears the highlight'],
    [9, 4, 3, 'an index out of range restarts the scan'],
  ];
  for (const [from, pos, want, name] of cases) assert.equal(U.lyricIndexAt(lines, from, pos), want, name);
  assert.equal(U.lyricIndexAt([], -1, 3), -1);
  assert.equal(U.lyricIndexAt(lines, 2, NaN), 2, 'a broken position changes nothing');
});

test('the shared playback state', () => {
  const queue = Array.from({ length: 350 }, (_, i) => ({ id: `t${i}` }));
  const playing = U.playbackState({
    currentTrack: { id: 't3', title: 'T', artist: 'A', cover: '' },
    isPlaying: true,
    lastPosition: 12.5,
    lastDuration: 200,
    queue,
    currentTrackIndex: 3,
    now: 1700000000000,
  });
  assert.deepEqual({ ...playing, queue: playing.queue.length }, {
    title: 'T', artist: 'A', trackId: 't3', cover: null, isPlaying: true, position: 12.5, duration: 200,
    queue: 300, index: 3, at: 1700000000000,
  });
  assert.equal(playing.queue[299], 't299');
  // Past the first 300 the ids start at the playing entry.
  const far = U.playbackState({ currentTrack: { id: 't320' }, queue, currentTrackIndex: 320, now: 1 });
  assert.deepEqual([far.queue.length, far.queue[0], far.index], [30, 't320', 0]);
  const idle = U.playbackState({ currentTrack: null, isPlaying: false, queue: [], currentTrackIndex: -1, now: 5 });
  assert.deepEqual(idle, {
    title: null, artist: null, trackId: null, cover: null, isPlaying: false, position: 0, duration: 0,
    queue: [], index: 0, at: 5,
  });
});
