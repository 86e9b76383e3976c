// Viewer admission on the main page: the viewers waiting at the door (event
// "doorman-list") with their four decisions, and the stored lists of regulars
// and banned viewers, each entry with a button that takes it off the list.
(function () {
  'use strict';
  var ipc = window.varnixIpc;
  var panel = document.getElementById('admission');
  if (!ipc || !panel) return;

  var style = document.createElement('style');
  style.textContent =
    '#admission { max-width: 640px; margin-top: 16px; padding: 16px; border-radius: 8px; background: #171717; }' +
    '#admission h2 { font-size: 15px; font-weight: 600; margin: 0 0 8px; }' +
    '#admission h3 { font-size: 13px; font-weight: 600; margin: 12px 0 4px; color: #9a9a9a; }' +
    '#admission ul { list-style: none; padding: 0; margin: 0; }' +
    '#admission li { display: flex; align-items: center; gap: 8px; padding: 4px 0; }' +
    '#admission li .who { flex: 1; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }' +
    '#admission .muted { color: #9a9a9a; margin: 4px 0; }' +
    '#admission button { padding: 4px 10px; border: 0; border-radius: 6px; background: #e6e6e6; color: #0f0f0f;' +
    ' font: inherit; font-weight: 600; cursor: pointer; }' +
    '#admission button.deny { background: #3a3a3a; color: #e6e6e6; }';
  document.head.appendChild(style);

  panel.innerHTML =
    '<h2>Einlass</h2>' +
    '<ul id="admissionPending"></ul>' +
    '<p id="admissionNone" class="muted">Niemand wartet.</p>' +
    '<h3>Stammgäste</h3><ul id="admissionRegulars"></ul>' +
    '<h3>Gesperrt</h3><ul id="admissionBanned"></ul>';
  var el = function (id) { return document.getElementById(id); };

  // Names come as the viewer's browser put them into its address.
  function shownName(name) {
    if (typeof name !== 'string' || !name) return 'Gast';
    try { return decodeURIComponent(name); } catch (e) { return name; }
  }

  function button(label, title, cls, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.title = title;
    if (cls) b.className = cls;
    b.addEventListener('click', function () {
      b.disabled = true;
      onClick();
    });
    return b;
  }

  function row(text, buttons) {
    var li = document.createElement('li');
    var who = document.createElement('span');
    who.className = 'who';
    who.textContent = text;
    li.appendChild(who);
    buttons.forEach(function (b) { li.appendChild(b); });
    return li;
  }

  function decide(vid, action) {
    ipc.invoke('doorman-decide', vid, action).then(function () {
      if (action === 'always' || action === 'ban') loadLists();
    });
  }

  function renderPending(list) {
    var ul = el('admissionPending');
    ul.textContent = '';
    var shown = 0;
    (Array.isArray(list) ? list : []).forEach(function (r) {
      if (!r || typeof r !== 'object' || typeof r.vid !== 'string') return;
      shown++;
      ul.appendChild(row(shownName(r.name) + ' möchte zuschauen', [
        button('Zulassen', 'Darf diesen Stream sehen', '', function () { decide(r.vid, 'allow'); }),
        button('Immer', 'Darf immer zuschauen, auch bei späteren Streams', '', function () { decide(r.vid, 'always'); }),
        button('Ablehnen', 'Diesmal nicht (fragt frühestens in einer Minute wieder)', 'deny',
               function () { decide(r.vid, 'deny'); }),
        button('Sperren', 'Kommt nie wieder herein, bis du die Sperre aufhebst', 'deny',
               function () { decide(r.vid, 'ban'); })
      ]));
    });
    el('admissionNone').hidden = shown > 0;
  }

  function renderList(id, list, kind, label) {
    var ul = el(id);
    ul.textContent = '';
    (Array.isArray(list) ? list : []).forEach(function (r) {
      if (!r || typeof r !== 'object' || typeof r.vid !== 'string') return;
      var since = typeof r.since === 'number' && r.since > 0 ? ' · seit ' + new Date(r.since).toLocaleDateString() : '';
      ul.appendChild(row(shownName(r.name) + since, [
        button(label, '', 'deny', function () { ipc.invoke('doorman-remove', kind, r.vid).then(loadLists); })
      ]));
    });
    if (!ul.children.length) {
      var none = document.createElement('li');
      none.className = 'muted';
      none.textContent = 'Niemand';
      ul.appendChild(none);
    }
  }

  function loadLists() {
    ipc.invoke('doorman-lists').then(function (lists) {
      if (!lists || typeof lists !== 'object') return;
      renderList('admissionRegulars', lists.regulars, 'regular', 'Entfernen');
      renderList('admissionBanned', lists.banned, 'banned', 'Entsperren');
    });
  }

  ipc.on('doorman-list', function (e, list) { renderPending(list); });
  renderPending([]);
  loadLists();
})();
