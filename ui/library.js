// The library panel: the games of games.json with their store, the scan over
// the stores and the player's folders, its progress, its result and what it
// had to leave out. Names and paths are shown as text, never as markup.
(function () {
  'use strict';
  var section = document.getElementById('library');
  if (!section) return;
  var ipc = window.varnixIpc;
  var el = window.varnixEl;

  var style = document.createElement('style');
  style.textContent =
    '#library { margin-top: 24px; }' +
    '#library h2 { font-size: 17px; margin: 0 0 12px; }' +
    '#library .bar { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; margin-bottom: 12px; }' +
    '#library button { background: #2a2a2a; color: #e6e6e6; border: 1px solid #3a3a3a; border-radius: 4px;' +
    '  padding: 6px 12px; font: inherit; cursor: pointer; }' +
    '#library button:disabled { opacity: .5; cursor: default; }' +
    '#library .status { color: #9a9a9a; }' +
    '#library .folders { list-style: none; margin: 0 0 12px; padding: 0; color: #bdbdbd; }' +
    '#library .folders li { display: flex; gap: 8px; align-items: center; margin: 2px 0; }' +
    '#library .folders button { padding: 0 6px; }' +
    '#library table { border-collapse: collapse; width: 100%; }' +
    '#library th, #library td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #222; }' +
    '#library th { color: #9a9a9a; font-weight: 500; }' +
    '#library td.path { color: #8a8a8a; font-size: 13px; word-break: break-all; }' +
    '#library .errors { color: #e08a6a; margin: 12px 0; padding-left: 18px; }' +
    '#library .empty { color: #9a9a9a; }';
  document.head.appendChild(style);

  section.appendChild(el('h2', null, 'Bibliothek'));
  var bar = el('div', 'bar');
  var scanButton = el('button', null, 'Spiele suchen');
  var folderButton = el('button', null, 'Ordner hinzufügen');
  var status = el('span', 'status');
  bar.appendChild(scanButton);
  bar.appendChild(folderButton);
  bar.appendChild(status);
  section.appendChild(bar);
  var folderList = el('ul', 'folders');
  section.appendChild(folderList);
  var errorList = el('ul', 'errors');
  errorList.hidden = true;
  section.appendChild(errorList);
  var table = el('table');
  var head = el('tr');
  ['Spiel', 'Store', 'Pfad'].forEach(function (t) { head.appendChild(el('th', null, t)); });
  var thead = el('thead');
  thead.appendChild(head);
  var tbody = el('tbody');
  table.appendChild(thead);
  table.appendChild(tbody);
  section.appendChild(table);
  var emptyNote = el('p', 'empty', 'Noch keine Spiele in der Bibliothek.');
  section.appendChild(emptyNote);

  if (!ipc) {
    scanButton.disabled = true;
    folderButton.disabled = true;
    status.textContent = 'Keine Verbindung zur Shell.';
    return;
  }

  function readJson(channel) {
    try {
      var text = ipc.sendSync(channel);
      return typeof text === 'string' ? JSON.parse(text) : null;
    } catch (e) {
      return null;
    }
  }

  var library = readJson('load-games-sync');
  if (!Array.isArray(library)) library = [];
  function saveLibrary() {
    ipc.invoke('save-games', JSON.stringify(library, null, 2));
  }
  var art = window.varnixLibraryArt ? window.varnixLibraryArt(ipc, section, el, saveLibrary) : null;
  // The page's preferences belong to several panels: keep every other key.
  function prefs() {
    var p = readJson('load-prefs-sync');
    return p && typeof p === 'object' && !Array.isArray(p) ? p : {};
  }
  var folders = (prefs().scanFolders || []).filter(function (f) { return typeof f === 'string'; });

  function pathKey(game) {
    var p = game && typeof game.path === 'string' ? game.path : '';
    return p.replace(/[A-Z]/g, function (c) { return c.toLowerCase(); });
  }

  function renderGames() {
    tbody.textContent = '';
    library.forEach(function (g) {
      if (!g || typeof g !== 'object') return;
      var row = el('tr');
      row.dataset.path = typeof g.path === 'string' ? g.path : '';
      row.appendChild(el('td', null, typeof g.name === 'string' ? g.name : ''));
      row.appendChild(el('td', null, typeof g.source === 'string' ? g.source : ''));
      row.appendChild(el('td', 'path', typeof g.path === 'string' ? g.path : ''));
      if (art) art.row(row, g);
      tbody.appendChild(row);
    });
    emptyNote.hidden = tbody.children.length > 0;
    table.hidden = !emptyNote.hidden;
  }

  function saveFolders() {
    var p = prefs();
    p.scanFolders = folders;
    ipc.invoke('save-prefs', JSON.stringify(p, null, 2));
  }

  function renderFolders() {
    folderList.textContent = '';
    folders.forEach(function (f, i) {
      var li = el('li');
      li.appendChild(el('span', null, f));
      var remove = el('button', null, '×');
      remove.title = 'Ordner entfernen';
      remove.addEventListener('click', function () {
        folders.splice(i, 1);
        saveFolders();
        renderFolders();
      });
      li.appendChild(remove);
      folderList.appendChild(li);
    });
  }

  function showSkipped(list) {
    errorList.textContent = '';
    (Array.isArray(list) ? list : []).forEach(function (s) {
      if (!s || typeof s !== 'object') return;
      errorList.appendChild(el('li', null, (s.source || '?') + ': ' + (s.place || '') +
                                             (s.reason ? ' – ' + s.reason : '')));
    });
    errorList.hidden = errorList.children.length === 0;
  }

  ipc.on('scan-games-skipped', function (_event, list) {
    showSkipped(list);
  });

  folderButton.addEventListener('click', function () {
    ipc.invoke('browse-scan-folder').then(function (folder) {
      if (typeof folder !== 'string' || !folder || folders.indexOf(folder) >= 0) return;
      folders.push(folder);
      saveFolders();
      renderFolders();
    });
  });

  scanButton.addEventListener('click', function () {
    scanButton.disabled = true;
    showSkipped([]);
    var started = Date.now();
    status.textContent = 'Suche läuft …';
    var ticker = setInterval(function () {
      status.textContent = 'Suche läuft … ' + Math.round((Date.now() - started) / 1000) + ' s';
    }, 500);
    ipc.invoke('scan-games', folders.slice()).then(function (found) {
      clearInterval(ticker);
      scanButton.disabled = false;
      if (!Array.isArray(found)) {
        status.textContent = 'Die Suche ist fehlgeschlagen.';
        return;
      }
      var known = {};
      library.forEach(function (g) { known[pathKey(g)] = true; });
      var added = 0;
      found.forEach(function (g) {
        if (!g || typeof g !== 'object' || known[pathKey(g)]) return;
        known[pathKey(g)] = true;
        library.push({ name: g.name, path: g.path, source: g.source });
        added++;
      });
      if (added > 0) saveLibrary();
      var seconds = ((Date.now() - started) / 1000).toFixed(1);
      status.textContent = found.length + ' Spiele gefunden, ' + added + ' neu (' + seconds + ' s).';
      renderGames();
    });
  });

  renderFolders();
  renderGames();
})();
