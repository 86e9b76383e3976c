// The shell's bridge for the scripts of the main page, loaded before them:
// window.varnixIpc is the page's end of the bridge (invoke, sendSync, on), or
// null when the page is opened outside the app.
(function () {
  'use strict';
  var electron = window.require ? window.require('electron') : null;
  window.varnixIpc = electron && electron.ipcRenderer ? electron.ipcRenderer : null;
})();
