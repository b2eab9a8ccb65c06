// Placeholder until this module is built: it publishes its global so that the
// load order and the globals of the page hold from the start.
window.CadenzaSettings = window.CadenzaSettings || {};
