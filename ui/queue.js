// The queue view: the engine's queue as last reported, the playing entry on top
// and every other entry below in queue order. Rows are reordered by dragging;
// the page only asks the engine to move an entry and redraws when the engine's
// new queue arrives.
(() => {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const api = () => window.CadenzaAPI;
  const state = () => window.Cadenza;

  // Long queues are drawn in chunks: the first rows at once, the next ones when
  // the end of the list comes near the visible area.
  const CHUNK = 200;

  const list = $('queueList');
  const clearBtn = $('clearQueueBtn');

  let shown = []; // the entries the list is drawing (the queue or a given list)
  let pending = []; // queue indexes of rows not drawn yet
  let sentinel = null;
  let focusAfterRender = null; // queue index whose row takes the focus after a redraw

  const observer =
    typeof IntersectionObserver === 'function'
      ? new IntersectionObserver((entries) => {
          if (entries.some((e) => e.isIntersecting)) appendChunk();
        }, { rootMargin: '800px 0px' })
      : null;

  function reportFailure(e) {
    const text = typeof e === 'string' ? e : e && e.message;
    if (text) window.CadenzaPlayer?.showToast?.(text);
  }

  function makeRow(entry, index, nowPlaying) {
    const row = document.createElement('div');
    row.className = nowPlaying ? 'item now-playing' : 'item';
    row.draggable = true;
    row.tabIndex = 0;
    row.dataset.index = String(index);
    const cover = document.createElement('div');
    cover.className = 'item-cover';
    const src = entry && entry.cover ? api().coverSrc(entry.cover) : null;
    if (src) {
      cover.style.backgroundImage = globalThis.CadenzaPlayerUtil.cssUrl(src);
      cover.classList.add('has-cover');
    }
    const text = document.createElement('div');
    text.className = 'item-text';
    const title = document.createElement('div');
    title.className = 'item-title';
    title.textContent = (entry && entry.title) || '';
    const artist = document.createElement('div');
    artist.className = 'item-artist';
    artist.textContent = (entry && entry.artist) || '';
    text.append(title, artist);
    row.append(cover, text);
    return row;
  }

  function sectionTitle(label) {
    const t = document.createElement('div');
    t.className = 'queue-section-title';
    t.textContent = label;
    return t;
  }

  function appendChunk() {
    if (!sentinel || pending.length === 0) return;
    const frag = document.createDocumentFragment();
    for (const index of pending.splice(0, CHUNK)) frag.append(makeRow(shown[index], index, false));
    sentinel.before(frag);
    if (pending.length === 0) {
      observer?.unobserve(sentinel);
      sentinel.remove();
      sentinel = null;
    } else if (observer) {
      // Observing again reports at once whether the end is still in sight.
      observer.unobserve(sentinel);
      observer.observe(sentinel);
    }
  }

  function renderQueue(given) {
    if (!list) return;
    const s = state();
    shown = Array.isArray(given) ? given : Array.isArray(s.queue) ? s.queue : [];
    const current = Number.isInteger(s.currentTrackIndex) ? s.currentTrackIndex : -1;
    const hasCurrent = current >= 0 && current < shown.length;
    if (sentinel) observer?.unobserve(sentinel);
    sentinel = null;
    list.textContent = '';

    const frag = document.createDocumentFragment();
    if (hasCurrent) {
      frag.append(sectionTitle('In riproduzione ora'));
      frag.append(makeRow(shown[current], current, true));
    }
    frag.append(sectionTitle('Coda'));
    pending = [];
    for (let i = 0; i < shown.length; i += 1) if (i !== current || !hasCurrent) pending.push(i);
    if (pending.length === 0) {
      const empty = document.createElement('div');
      empty.className = 'queue-empty';
      empty.textContent = hasCurrent ? 'Nessun altro brano in coda.' : 'La coda è vuota.';
      frag.append(empty);
    }
    list.append(frag);
    if (pending.length > 0) {
      sentinel = document.createElement('div');
      sentinel.className = 'queue-more';
      sentinel.setAttribute('aria-hidden', 'true');
      list.append(sentinel);
      appendChunk();
      // Without an observer every row is drawn at once.
      if (!observer) while (sentinel) appendChunk();
    }
    if (focusAfterRender !== null) {
      const wanted = focusAfterRender;
      focusAfterRender = null;
      rowOf(wanted)?.focus();
    }
  }

  function rowOf(index) {
    return list.querySelector(`.item[data-index="${Number(index)}"]`);
  }

  function moveInQueue(from, to) {
    const a = Number(from);
    const b = Number(to);
    if (!Number.isInteger(a) || !Number.isInteger(b) || a < 0 || b < 0 || a === b) return;
    api().moveQueueItem(a, b).catch(reportFailure);
  }

  function indexOfRow(row) {
    const i = parseInt(row?.dataset.index, 10);
    return Number.isInteger(i) ? i : null;
  }

  function openMenuFor(row, x, y) {
    const i = indexOfRow(row);
    if (i === null || !shown[i]) return;
    state()._ctxPlaylistId = null;
    window.CadenzaUI?.openContextMenu?.(x, y, shown[i]);
  }

  function clearDragMarks() {
    for (const r of list.querySelectorAll('.item.drag-over')) r.classList.remove('drag-over');
  }

  if (list) {
    list.addEventListener('dblclick', (e) => {
      const i = indexOfRow(e.target.closest('.item'));
      if (i !== null) window.CadenzaPlayer?.loadTrackByIndex?.(i);
    });
    list.addEventListener('contextmenu', (e) => {
      const row = e.target.closest('.item');
      if (!row) return;
      e.preventDefault();
      openMenuFor(row, e.clientX, e.clientY);
    });
    list.addEventListener('keydown', (e) => {
      const row = e.target.closest('.item');
      if (!row || e.target !== row) return;
      const i = indexOfRow(row);
      if (i === null) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        window.CadenzaPlayer?.loadTrackByIndex?.(i);
      } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
        e.preventDefault();
        const r = row.getBoundingClientRect();
        openMenuFor(row, r.left + 24, r.top + r.height / 2);
      } else if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
        // Keyboard reordering: the same move a drag would ask for.
        e.preventDefault();
        const to = i + (e.key === 'ArrowUp' ? -1 : 1);
        if (to < 0 || to >= shown.length) return;
        focusAfterRender = to;
        moveInQueue(i, to);
      } else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
        e.preventDefault();
        const rows = Array.from(list.querySelectorAll('.item'));
        const at = rows.indexOf(row);
        rows[at + (e.key === 'ArrowUp' ? -1 : 1)]?.focus();
      }
    });
    list.addEventListener('dragstart', (e) => {
      const row = e.target.closest?.('.item');
      if (!row || !e.dataTransfer) return;
      e.dataTransfer.setData('text/plain', row.dataset.index);
      e.dataTransfer.effectAllowed = 'move';
    });
    list.addEventListener('dragover', (e) => {
      const row = e.target.closest?.('.item');
      if (!row) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
      if (!row.classList.contains('drag-over')) {
        clearDragMarks();
        row.classList.add('drag-over');
      }
    });
    list.addEventListener('dragleave', (e) => {
      const row = e.target.closest?.('.item');
      if (row && !row.contains(e.relatedTarget)) row.classList.remove('drag-over');
    });
    list.addEventListener('drop', (e) => {
      const row = e.target.closest?.('.item');
      clearDragMarks();
      if (!row) return;
      e.preventDefault();
      const text = e.dataTransfer ? e.dataTransfer.getData('text/plain') : '';
      if (!/^\d+$/.test(text)) return;
      const from = Number(text);
      const to = indexOfRow(row);
      if (to === null || from >= shown.length) return;
      moveInQueue(from, to);
    });
    list.addEventListener('dragend', clearDragMarks);
  }

  clearBtn?.addEventListener('click', () => {
    api().clearQueue().catch(reportFailure);
  });

  window.CadenzaQueue = { renderQueue, moveInQueue };
})();
