// The remote-control module's pure helpers: names and ids, back-off, reading
// received commands, the mirrored position and texts, redirected starts and the
// devices dialog's rows.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import '../../ui/remote-util.js';

const R = globalThis.CadenzaRemoteUtil;

test('names by platform, ids made once from a random number and the time, back-off capped at 30 s', () => {
  const names = [['windows', 'Computer'], ['macos', 'Mac'], ['linux', 'Computer'], ['android', 'Telefono'],
    ['ios', 'iPhone'], ['haiku', 'Dispositivo'], ['', 'Dispositivo'], [null, 'Dispositivo'], ['toString', 'Dispositivo']];
  for (const [platform, name] of names) assert.equal(R.deviceName(platform), name, String(platform));
  assert.equal(R.newDeviceId(() => 0.5, 36 ** 3), 'dev_i1000');
  assert.match(R.newDeviceId(), /^dev_[0-9a-z]+$/);
  assert.deepEqual([0, 1, 2, 9, 10, 11, 50].map(R.backoffMs), [0, 3000, 6000, 27000, 30000, 30000, 30000]);
});

test('received commands: the table, values of the wrong kind and unknown actions are ignored', () => {
  const cases = [
    [{ action: 'play', value: null }, { action: 'play' }],
    [{ action: 'shuffle_queue' }, { action: 'shuffle_queue' }],
    [{ action: 'seek', value: 42.5 }, { action: 'seek', value: 42.5 }],
    [{ action: 'seek', value: '42' }, null],
    [{ action: 'volume', value: 30 }, { action: 'volume', value: 30 }],
    [{ action: 'volume', value: Number.NaN }, null],
    [{ action: 'play_queue_index', value: null }, null],
    [{ action: 'play_tracks', value: { trackIds: ['a', 'b'] } }, { action: 'play_tracks', trackIds: ['a', 'b'], startIndex: 0, shuffle: false }],
    [{ action: 'play_tracks', value: { trackIds: ['a'], startIndex: 3, shuffle: true } }, { action: 'play_tracks', trackIds: ['a'], startIndex: 3, shuffle: true }],
    [{ action: 'play_tracks', value: { trackIds: 'a' } }, null],
    [{ action: 'take_over', value: { queue: ['a', 'b'], index: 1, position: 0.8, isPlaying: false } },
      { action: 'take_over', queue: ['a', 'b'], index: 1, seekTo: null, pause: true }],
    [{ action: 'take_over', value: { queue: ['a'], position: 61.5, isPlaying: true } },
      { action: 'take_over', queue: ['a'], index: 0, seekTo: 61.5, pause: false }],
    [{ action: 'take_over', value: { queue: ['a'] } }, { action: 'take_over', queue: ['a'], index: 0, seekTo: null, pause: false }],
    [{ action: 'take_over', value: { queue: [] } }, null],
    [{ action: 'eject', value: 1 }, null],
    [null, null],
  ];
  for (const [command, read] of cases) assert.deepEqual(R.readCommand(command), read, JSON.stringify(command));
});

test('the mirrored position runs on while playing, stops at the duration, stands while paused', () => {
  const at = 1_000_000;
  const playing = { position: 10, duration: 200, isPlaying: true, at };
  assert.equal(R.shownPosition(playing, at + 2500), 12.5);
  assert.equal(R.shownPosition(playing, at + 500_000), 200);
  assert.equal(R.shownPosition({ ...playing, duration: 0 }, at + 500_000), 510);
  assert.equal(R.shownPosition({ ...playing, isPlaying: false }, at + 2500), 10);
  assert.equal(R.shownPosition({ position: -3, isPlaying: false }, at), 0);
  assert.equal(R.shownPosition({ position: 4, isPlaying: true }, at), 4); // no time of measure
  assert.equal(R.shownPosition(null, at), 0);
});

test('the mirror tells title, artist with the device name, http covers only, and the fill', () => {
  const now = 5000;
  const v = R.mirrorView({ title: 'Sul server', artist: 'Remoto', cover: 'https://s/c.jpg', isPlaying: true,
    position: 30, duration: 120, at: now }, 'Mac', now);
  assert.deepEqual(v, { title: 'Sul server', artist: 'Remoto  ·  su Mac', panelTitle: 'Sul server',
    panelArtist: 'Remoto  ·  su Mac', cover: 'https://s/c.jpg', isPlaying: true, position: 30, duration: 120, percent: 25 });
  const idle = R.mirrorView({ cover: '/home/anna/covers/x.jpg', isPlaying: false }, 'Telefono', now);
  assert.equal(idle.title, 'Nessun brano');
  assert.equal(idle.artist, '  ·  su Telefono');
  assert.equal(idle.panelArtist, ''); // the panel names the device only beside a title
  assert.equal(idle.cover, null);
  assert.equal(idle.percent, 0);
});

test('optimistic changes keep what is not known, and redirected starts send at most 300 ids from the start', () => {
  const before = { title: 'A', queue: ['a', 'b'], index: 0, isPlaying: false, position: 40, extra: 1 };
  const after = R.optimisticState(before, { id: 'b', title: 'B', durationSecs: 180 }, undefined, undefined, 7);
  assert.deepEqual(after, { title: 'B', artist: '', trackId: 'b', cover: null, isPlaying: true, position: 0,
    duration: 180, queue: ['a', 'b'], index: 0, at: 7, extra: 1 });
  assert.equal(R.optimisticState(null, { id: 'x', duration: 61 }, ['x'], 0, 1).duration, 61);

  const ids = Array.from({ length: 1000 }, (_, i) => `t${i}`);
  const cases = [
    [5, 300, 5, 't0'],
    [299, 300, 299, 't0'],
    [300, 300, 0, 't300'],
    [850, 150, 0, 't850'],
    [-2, 300, 0, 't0'],
    [5000, 300, 0, 't0'],
  ];
  for (const [start, length, startIndex, first] of cases) {
    const sent = R.startWindow(ids, start);
    assert.equal(sent.trackIds.length, length, `start ${start}`);
    assert.equal(sent.startIndex, startIndex, `start ${start}`);
    assert.equal(sent.trackIds[0], first, `start ${start}`);
  }
});

test('the devices dialog: its note, one row per online device, the output and this device marked', () => {
  const devices = [
    { id: 'me', name: 'Computer', platform: 'linux', online: true, isOutput: false, state: null },
    { id: 'tel', name: 'Telefono', platform: 'android', online: true, isOutput: true,
      state: { title: 'Nuvola', artist: 'Remoto', isPlaying: true } },
    { id: 'old', name: 'Mac', platform: 'macos', online: false, isOutput: false, state: null },
    { id: 'ipad', name: 'iPhone', platform: 'ios', online: true, isOutput: false, state: { title: 'X' } },
  ];
  assert.deepEqual(R.deviceRows(devices, 'me').map((r) => [r.first, r.second]), [
    ['💻 Computer (questo dispositivo)', "Tocca per spostare l'audio qui"],
    ['📱 Telefono  🔊', '▶ Nuvola · Remoto'],
    ['📱 iPhone', "Tocca per spostare l'audio qui"],
  ]);
  const paused = [{ ...devices[1], state: { title: 'Nuvola', isPlaying: false } }];
  assert.equal(R.deviceRows(paused, 'me')[0].second, '⏸ Nuvola');
  assert.equal(R.deviceRows([{ ...devices[0], isOutput: true }], 'me')[0].second, 'Audio da qui');
  assert.equal(R.outputOf(devices), 'tel');
  assert.equal(R.outputOf([{ ...devices[1], online: false }]), null);
  assert.equal(R.devicesNote(null), "Il telecomando funziona solo con l'account Tessera connesso.");
  assert.equal(R.devicesNote([devices[0], devices[2]]), 'Apri Cadenza con lo stesso account su un altro dispositivo e comparirà qui.');
  assert.equal(R.devicesNote(devices), "Scegli da dove far uscire l'audio: tutto il resto si comanda dalla barra, da qualsiasi dispositivo.");
});
