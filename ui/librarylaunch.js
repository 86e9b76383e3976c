// Starting games from the library panel: a start button on every game, the
// game that runs marked in its row, and each game's play time, summed from the
// shell's play sessions and kept in the page's preferences ("playTimes", by
// game path). Works on the rows that library.js renders (each carries its
// game's path); texts are set as text, never as markup.
(function () {
  'use strict';
  var section = document.getElementById('library');
  var ipc = window.varnixIpc;
  if (!section || !ipc) return;

  var style = document.createElement('style');
  style.textContent =
    '#library td.launch { white-space: nowrap; }' +
    '#library td.launch .state { color: #7fd08a; margin-left: 8px; }' +
    '#library td.playtime { color: #bdbdbd; white-space: nowrap; }' +
    '#library .launch-note { color: #e0b36a; margin: 8px 0; }';
  document.head.appendChild(style);

  var note = document.createElement('p');
  note.className = 'launch-note';
  note.hidden = true;
  section.insertBefore(note, section.querySelector('table'));

  var launchedPath = null;   // the game this page started, while it runs
  var launchState = '';      // the last "launch-status"
  var externalPaths = [];    // the games started outside the shell

  function readPrefs() {
    try {
      var p = JSON.parse(ipc.sendSync('load-prefs-sync'));
      return p && typeof p === 'object' && !Array.isArray(p) ? p : {};
    } catch (e) {
      return {};
    }
  }

  function playTimes() {
    var t = readPrefs().playTimes;
    return t && typeof t === 'object' && !Array.isArray(t) ? t : {};
  }

  function formatPlayTime(ms) {
    if (typeof ms !== 'number' || !(ms > 0)) return '–';
    var minutes = Math.floor(ms / 60000);
    if (minutes < 1) return Math.max(1, Math.round(ms / 1000)) + ' s';
    if (minutes < 60) return minutes + ' min';
    return Math.floor(minutes / 60) + ' h ' + (minutes % 60) + ' min';
  }

  function isRunning(path) {
    if (externalPaths.indexOf(path) >= 0) return true;
    return path === launchedPath && launchState === 'running';
  }

  function stateText(path) {
    if (isRunning(path)) return 'läuft';
    if (path !== launchedPath) return '';
    if (launchState === 'hdr-wait') return 'HDR wird eingeschaltet …';
    if (launchState === 'launching') return 'startet …';
    return '';
  }

  function decorate() {
    var times = playTimes();
    var header = section.querySelector('thead tr');
    if (header && !header.querySelector('.playtime-head')) {
      var h1 = document.createElement('th');
      h1.className = 'playtime-head';
      h1.textContent = 'Spielzeit';
      var h2 = document.createElement('th');
      header.appendChild(h1);
      header.appendChild(h2);
    }
    section.querySelectorAll('tbody tr').forEach(function (row) {
      var path = row.dataset.path || '';
      var time = row.querySelector('td.playtime');
      var cell = row.querySelector('td.launch');
      if (!cell) {
        time = document.createElement('td');
        time.className = 'playtime';
        cell = document.createElement('td');
        cell.className = 'launch';
        var button = document.createElement('button');
        button.textContent = 'Starten';
        button.addEventListener('click', function () { start(path); });
        var state = document.createElement('span');
        state.className = 'state';
        cell.appendChild(button);
        cell.appendChild(state);
        row.appendChild(time);
        row.appendChild(cell);
      }
      time.textContent = formatPlayTime(times[path]);
      cell.querySelector('button').disabled = !path || launchedPath !== null || externalPaths.length > 0;
      cell.querySelector('.state').textContent = stateText(path);
    });
  }

  function start(path) {
    note.hidden = true;
    launchedPath = path;
    launchState = 'launching';
    decorate();
    ipc.invoke('launch-game', path, {}).then(function (reply) {
      if (reply && reply.success) return;
      launchedPath = null;
      launchState = '';
      note.textContent = reply && typeof reply.error === 'string' ? reply.error : 'Das Spiel konnte nicht gestartet werden.';
      note.hidden = false;
      decorate();
    });
  }

  ipc.on('launch-status', function (_event, status) {
    if (typeof status !== 'string') return;
    launchState = status;
    if (status === 'idle') launchedPath = null;
    decorate();
  });

  ipc.on('external-running', function (_event, paths) {
    externalPaths = Array.isArray(paths) ? paths.filter(function (p) { return typeof p === 'string'; }) : [];
    decorate();
  });

  ipc.on('play-session', function (_event, session) {
    if (!session || typeof session.gamePath !== 'string' || typeof session.durationMs !== 'number') return;
    var p = readPrefs();
    var times = p.playTimes && typeof p.playTimes === 'object' && !Array.isArray(p.playTimes) ? p.playTimes : {};
    times[session.gamePath] = (typeof times[session.gamePath] === 'number' ? times[session.gamePath] : 0) +
                              Math.max(0, session.durationMs);
    p.playTimes = times;
    ipc.invoke('save-prefs', JSON.stringify(p, null, 2)).then(decorate);
  });

  // library.js renders its rows again after a scan: decorate the new ones.
  var body = section.querySelector('tbody');
  if (body) new MutationObserver(decorate).observe(body, { childList: true });
  decorate();
})();
