// Pure helpers of the page shell (no DOM): placement of the floating menu and of
// the tooltip, the reading of error values and the library's reading progress. Loaded by the page right before
// app.js and by node's test runner.
'use strict';

globalThis.CadenzaShell = (() => {
  // Top-left corner of a menu of size w x h opened at (x, y) in a window of
  // width W and height H: it stays 8 pixels inside every edge, and a window
  // smaller than the menu puts it at (8, 8).
  function placeMenu(x, y, w, h, W, H) {
    return {
      left: Math.max(8, Math.min(x, Math.max(8, W - w - 8))),
      top: Math.max(8, Math.min(y, Math.max(8, H - h - 8))),
    };
  }

  // Tooltip of size tipW x tipH for an element whose box is `rect` (left, top,
  // width, bottom): centred above it, 6 pixels inside the window's sides, and
  // below it when there is no room above.
  function placeTooltip(rect, tipW, tipH, W) {
    const centre = rect.left + rect.width / 2;
    const left = Math.max(6, Math.min(centre - tipW / 2, W - tipW - 6));
    let top = rect.top - tipH - 8;
    if (top < 6) top = rect.bottom + 8;
    return { left, top };
  }

  // The text of a rejected command: the error itself when it is text, else its
  // `message`, else the fallback.
  function errorText(error, fallback = '') {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return fallback;
  }

  // The server's refusal of its shared library reaches the page as an error
  // whose text is or contains "max_required".
  function isMaxRequired(error) {
    return errorText(error, '').includes('max_required');
  }

  // The line shown while the core reads the library folder, from its progress
  // event ({found, read}); null for a payload that is not two counts.
  function scanProgressText(progress) {
    const found = progress?.found;
    const read = progress?.read;
    if (!Number.isSafeInteger(found) || !Number.isSafeInteger(read) || found < 0 || read < 0) return null;
    const n = (x) => x.toLocaleString('it-IT');
    return `Lettura della libreria: ${n(Math.min(read, found))} di ${n(found)}…`;
  }

  return { placeMenu, placeTooltip, errorText, isMaxRequired, scanProgressText };
})();
