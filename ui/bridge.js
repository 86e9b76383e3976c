// What the scripts of the main page share, loaded before them:
// window.varnixIpc is the page's end of the shell's bridge (invoke, sendSync,
// on), or null when the page is opened outside the app; window.varnixEl(tag,
// class, text) makes an element whose text is set as text, never as markup.
(function () {
  'use strict';
  var electron = window.require ? window.require('electron') : null;
  window.varnixIpc = electron && electron.ipcRenderer ? electron.ipcRenderer : null;
  window.varnixEl = function (tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
})();
