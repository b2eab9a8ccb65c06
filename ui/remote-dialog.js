// The devices dialog of the remote-control module: it only chooses the output
// device (the real control stays in the player bar). It reads the device list
// when it opens and every 4 s while it is open; rows that say the same stay in
// place, so that a row under the pointer is never swapped for a copy while the
// user reaches for it.
(() => {
  'use strict';
  const R = globalThis.CadenzaRemoteUtil;

  // `el`: the dialog's elements and the button that opens it; `devices()`: a
  // promise of the device list; `selfId()`: this device's id; `choose(row)`:
  // called with the row chosen, after the dialog has closed.
  function create({ el, devices, selfId, choose }) {
    let timer = null;
    let serial = 0;
    let drawn = null;

    const isOpen = () => !el.modal.classList.contains('hidden');

    function open() {
      el.modal.classList.remove('hidden');
      drawn = null;
      draw();
      clearInterval(timer);
      timer = setInterval(draw, 4000);
    }

    function close() {
      el.modal.classList.add('hidden');
      clearInterval(timer);
      timer = null;
    }

    function rowButton(row) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'dv-riga';
      if (row.self) b.classList.add('dv-io');
      if (row.output) b.classList.add('dv-scelto');
      b.dataset.deviceId = row.id;
      const first = document.createElement('span');
      first.className = 'dv-nome';
      first.textContent = row.first;
      const second = document.createElement('span');
      second.className = 'dv-stato';
      second.textContent = row.second;
      b.append(first, second);
      b.addEventListener('click', () => {
        close();
        choose(row);
      });
      return b;
    }

    async function draw() {
      const mine = ++serial;
      let list = null;
      try {
        list = await devices();
      } catch {
        list = null; // the note says the account is needed
      }
      if (mine !== serial || !isOpen()) return;
      const note = R.devicesNote(list);
      if (el.nota.textContent !== note) el.nota.textContent = note;
      const rows = R.deviceRows(list, selfId());
      const key = JSON.stringify(rows);
      if (key === drawn) return;
      drawn = key;
      el.list.replaceChildren(...rows.map(rowButton));
    }

    el.button.addEventListener('click', open);
    el.close.addEventListener('click', close);
    el.modal.addEventListener('click', (event) => {
      if (event.target === el.modal) close();
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && isOpen()) {
        event.preventDefault();
        close();
      }
    });
    return { open, close, isOpen, draw };
  }

  globalThis.CadenzaRemoteDialog = { create };
})();
