// The group panel of the main page: start a group, join one by its code or
// link or one of the groups that other shells announce on the local network
// (event "lan-groups"), leave it, and the members with who of them streams
// (event "group-status").
(function () {
  'use strict';
  var ipc = window.varnixIpc;
  var panel = document.getElementById('group');
  if (!ipc || !panel) return;

  var style = document.createElement('style');
  style.textContent =
    '#group { max-width: 640px; margin-top: 16px; padding: 16px; border-radius: 8px; background: #171717; }' +
    '#group h2 { font-size: 15px; font-weight: 600; margin: 0 0 8px; }' +
    '#group ul { list-style: none; padding: 0; margin: 8px 0 0; }' +
    '#group li { display: flex; align-items: center; gap: 8px; padding: 4px 0; }' +
    '#group h3 { font-size: 13px; font-weight: 600; margin: 12px 0 0; color: #9a9a9a; }' +
    '#group li .who { flex: 1; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }' +
    '#group .dot { width: 8px; height: 8px; border-radius: 50%; background: #555; }' +
    '#group .dot.live { background: #e5484d; }' +
    '#group .muted { color: #9a9a9a; margin: 4px 0; }' +
    '#group .error { color: #ff8080; margin: 4px 0; }' +
    '#group .code { font-family: ui-monospace, monospace; font-size: 18px; letter-spacing: 2px; }' +
    '#group a { color: #7cb7ff; }' +
    '#group input { padding: 6px 8px; border: 1px solid #3a3a3a; border-radius: 6px; background: #0f0f0f;' +
    ' color: #e6e6e6; font: inherit; }' +
    '#group button { padding: 6px 14px; border: 0; border-radius: 6px; background: #e6e6e6; color: #0f0f0f;' +
    ' font: inherit; font-weight: 600; cursor: pointer; }' +
    '#group button:disabled { opacity: .6; cursor: progress; }';
  document.head.appendChild(style);

  panel.innerHTML =
    '<h2>Gruppe</h2>' +
    '<div id="groupOut">' +
    '<p class="muted">Streamt gemeinsam: starte eine Gruppe oder tritt mit einem Code bei.</p>' +
    '<p id="groupLast" class="muted" hidden></p>' +
    '<button type="button" id="groupStart">Gruppe starten</button> ' +
    '<input id="groupCode" type="text" maxlength="300" placeholder="Code oder Gruppenlink" aria-label="Gruppencode"> ' +
    '<button type="button" id="groupJoin">Beitreten</button>' +
    '<div id="groupLan" hidden><h3>Gruppen im Netzwerk</h3><ul id="groupLanList"></ul></div>' +
    '</div>' +
    '<div id="groupIn" hidden>' +
    '<p>Code <span id="groupCodeShown" class="code"></span></p>' +
    '<p class="muted">Link: <a id="groupLink" href="#"></a></p>' +
    '<p id="groupUnreachable" class="error" hidden>Gruppendienst nicht erreichbar – versuche es weiter…</p>' +
    '<ul id="groupMembers"></ul>' +
    '<button type="button" id="groupLeave">Gruppe verlassen</button>' +
    '</div>' +
    '<p id="groupError" class="error" hidden></p>';
  var el = function (id) { return document.getElementById(id); };

  var errors = {
    'stream-start-failed': 'Der Stream konnte nicht starten.',
    'relay-unreachable': 'Gruppendienst nicht erreichbar.',
    'already-in-group': 'Du bist schon in einer Gruppe.',
    'bad-code': 'Das ist kein gültiger Code (6 Zeichen, A–Z und 2–9).',
    'no-room': 'Diese Gruppe gibt es nicht (mehr).'
  };

  function showError(code) {
    var p = el('groupError');
    p.hidden = !code;
    p.textContent = code ? (errors[code] || 'Fehler: ' + String(code)) : '';
  }

  function render(status) {
    if (!status || typeof status !== 'object') return;
    var active = status.active === true;
    el('groupOut').hidden = active;
    el('groupIn').hidden = !active;
    if (!active) {
      var last = typeof status.lastCode === 'string' ? status.lastCode : '';
      el('groupLast').hidden = !last;
      el('groupLast').textContent = last ? 'Zuletzt: ' + last : '';
      return;
    }
    el('groupCodeShown').textContent = typeof status.code === 'string' ? status.code : '';
    var link = typeof status.link === 'string' ? status.link : '';
    el('groupLink').textContent = link;
    el('groupLink').dataset.link = link;
    el('groupUnreachable').hidden = status.relayUnreachable !== true;
    var ul = el('groupMembers');
    ul.textContent = '';
    (Array.isArray(status.members) ? status.members : []).forEach(function (m) {
      if (!m || typeof m !== 'object') return;
      var li = document.createElement('li');
      var dot = document.createElement('span');
      dot.className = m.streaming === false ? 'dot' : 'dot live';
      dot.title = m.streaming === false ? 'streamt nicht' : 'streamt';
      var name = document.createElement('span');
      name.textContent = (typeof m.name === 'string' && m.name ? m.name : 'Spieler') + (m.isSelf === true ? ' (du)' : '');
      li.appendChild(dot);
      li.appendChild(name);
      ul.appendChild(li);
    });
  }

  // A channel's answer: the status, or {"active": false, "error"}.
  function answered(status) {
    showError(status && typeof status === 'object' && status.error ? status.error : '');
    if (status && typeof status === 'object' && !status.error) render(status);
  }

  function busy(button, call) {
    button.disabled = true;
    showError('');
    call().then(answered, function () { showError('relay-unreachable'); })
      .then(function () { button.disabled = false; });
  }

  el('groupStart').addEventListener('click', function () {
    busy(el('groupStart'), function () { return ipc.invoke('group-start'); });
  });
  el('groupJoin').addEventListener('click', function () {
    busy(el('groupJoin'), function () { return ipc.invoke('group-join', el('groupCode').value); });
  });
  el('groupCode').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') el('groupJoin').click();
  });
  el('groupLeave').addEventListener('click', function () {
    busy(el('groupLeave'), function () { return ipc.invoke('group-leave'); });
  });
  el('groupLink').addEventListener('click', function (e) {
    e.preventDefault();
    var link = el('groupLink').dataset.link;
    if (link) ipc.invoke('shell-open-external', link);
  });

  // The groups heard on the network, each with a button that joins it. While
  // one of them is being joined every button of the list stays disabled, also
  // across the list's refresh every few seconds: busy() disables lanButtons
  // as it does a single button.
  var lanBusy = false;
  var lanButtons = {
    set disabled(off) {
      lanBusy = off;
      el('groupLanList').querySelectorAll('button').forEach(function (b) { b.disabled = off; });
    }
  };

  function renderLan(groups) {
    var ul = el('groupLanList');
    ul.textContent = '';
    (Array.isArray(groups) ? groups : []).forEach(function (g) {
      if (!g || typeof g !== 'object' || typeof g.code !== 'string' || !g.code) return;
      var li = document.createElement('li');
      var name = document.createElement('span');
      name.className = 'who';
      name.textContent = typeof g.name === 'string' ? g.name : '';
      var join = document.createElement('button');
      join.type = 'button';
      join.textContent = 'Beitreten';
      join.disabled = lanBusy;
      join.addEventListener('click', function () {
        busy(lanButtons, function () { return ipc.invoke('group-join', g.code); });
      });
      li.appendChild(name);
      li.appendChild(join);
      ul.appendChild(li);
    });
    el('groupLan').hidden = ul.children.length === 0;
  }

  ipc.on('lan-groups', function (e, groups) { renderLan(groups); });
  ipc.on('group-status', function (e, status) { render(status); });
  ipc.invoke('group-status').then(render);
})();
