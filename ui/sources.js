// The stream panel's choice of what to stream: a monitor or a window, as the
// shell lists them. The list follows the windows that open and close; the
// choice is kept in the setting "streamSource".
(function () {
  'use strict';
  var ipc = window.varnixIpc;
  var section = document.getElementById('streamSource');
  if (!ipc || !section) return;
  // Below the stream panel's own parts.
  var panel = document.getElementById('stream');
  if (panel) panel.appendChild(section);

  section.innerHTML =
    '<p class="stream-muted" style="display:flex;align-items:center;gap:8px;margin:12px 0 0">' +
    '<label for="streamSourceSelect">Quelle</label>' +
    '<img id="streamSourceIcon" alt="" width="20" height="20" hidden>' +
    '<select id="streamSourceSelect" style="flex:1;min-width:0;padding:6px;border-radius:6px;font:inherit"></select>' +
    '</p>';
  var select = document.getElementById('streamSourceSelect');
  var icon = document.getElementById('streamSourceIcon');
  var sources = [];
  var stored = '';

  function usable(s) {
    return s && typeof s === 'object' && typeof s.value === 'string' && s.value !== '' && typeof s.label === 'string';
  }
  // Only the capture program's PNG icons become pictures.
  function iconOf(s) {
    var text = s && typeof s.icon === 'string' ? s.icon : '';
    return /^data:image\/png;base64,[A-Za-z0-9+\/]+={0,2}$/.test(text) ? text : '';
  }
  // What the capture program takes without a setting: the first monitor.
  function chosen() { return stored || 'screen:0'; }

  function render() {
    var value = chosen();
    select.textContent = '';
    var found = false;
    sources.forEach(function (s) {
      var option = document.createElement('option');
      option.value = s.value;
      option.textContent = s.label;
      if (s.value === value) { option.selected = true; found = true; }
      select.appendChild(option);
    });
    if (!found) {
      // The stored choice is gone for now (a closed window): say so rather
      // than show another source as chosen.
      var gone = document.createElement('option');
      gone.value = value;
      gone.textContent = value.indexOf('window:') === 0 ? 'Fenster nicht mehr offen' : 'Bildschirm nicht angeschlossen';
      gone.selected = true;
      select.appendChild(gone);
    }
    var current = sources.filter(function (s) { return s.value === value; })[0];
    var picture = iconOf(current);
    icon.hidden = !picture;
    if (picture) icon.src = picture; else icon.removeAttribute('src');
  }

  function take(list) {
    if (!Array.isArray(list)) return;
    sources = list.filter(usable);
    render();
  }
  function readStored() {
    return ipc.invoke('get-app-settings').then(function (settings) {
      var v = settings && typeof settings === 'object' ? settings.streamSource : '';
      stored = typeof v === 'string' ? v : '';
    });
  }

  select.addEventListener('change', function () {
    stored = select.value;
    render();
    ipc.invoke('set-app-settings', { streamSource: stored });
  });

  ipc.on('sources-updated', function (e, list) { take(list); });
  // The broadcast shortcut chose the window in front.
  ipc.on('stream-source-changed', function () {
    readStored().then(function () { return ipc.invoke('list-sources'); }).then(take);
  });
  readStored().then(function () { return ipc.invoke('list-sources'); }).then(take);
})();
