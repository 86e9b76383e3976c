// The input bridge panel: the connected joysticks, wheels and pads, the
// player's profiles (one is chosen for the bridge), the bridge's state with
// start and stop, and its self-test that reads the virtual pad back. Names
// come from devices and the profiles file: shown as text, never as markup.
(function () {
  'use strict';
  var section = document.getElementById('input');
  if (!section) return;
  var ipc = window.varnixIpc;
  var el = window.varnixEl;

  var style = document.createElement('style');
  style.textContent =
    '#input { margin-top: 24px; }' +
    '#input h2 { font-size: 17px; margin: 0 0 12px; }' +
    '#input h3 { font-size: 14px; color: #bdbdbd; margin: 12px 0 4px; }' +
    '#input .bar { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; margin: 8px 0; }' +
    '#input button, #input select { background: #2a2a2a; color: #e6e6e6; border: 1px solid #3a3a3a;' +
    '  border-radius: 4px; padding: 6px 12px; font: inherit; cursor: pointer; }' +
    '#input button:disabled { opacity: .5; cursor: default; }' +
    '#input ul { list-style: none; margin: 0; padding: 0; color: #bdbdbd; }' +
    '#input .muted { color: #9a9a9a; }' +
    '#input .state.on { color: #7fd17f; }' +
    '#input .error { color: #e08a6a; }';
  document.head.appendChild(style);

  var reasons = {
    'manuell': 'von Hand', 'auto': 'mit dem Spiel', 'nach-setup': 'nach der Einrichtung',
    'vigem-fehler': 'Treiber antwortet nicht', 'quellgeraet-fehlt': 'Geraet des Profils fehlt',
    'spiel-beendet': 'Spiel beendet'
  };

  section.appendChild(el('h2', null, 'Eingabe-Bruecke'));
  section.appendChild(el('h3', null, 'Geraete'));
  var deviceList = el('ul');
  section.appendChild(deviceList);
  var devicesButton = el('button', null, 'Geraete suchen');
  var deviceBar = el('div', 'bar');
  deviceBar.appendChild(devicesButton);
  section.appendChild(deviceBar);

  section.appendChild(el('h3', null, 'Profile'));
  var profileBar = el('div', 'bar');
  var profileSelect = el('select');
  profileBar.appendChild(profileSelect);
  section.appendChild(profileBar);

  section.appendChild(el('h3', null, 'Bruecke'));
  var stateLine = el('p', 'state', 'aus');
  section.appendChild(stateLine);
  var bridgeBar = el('div', 'bar');
  var startButton = el('button', null, 'Starten');
  var stopButton = el('button', null, 'Stoppen');
  var testButton = el('button', null, 'Selbsttest');
  bridgeBar.appendChild(startButton);
  bridgeBar.appendChild(stopButton);
  bridgeBar.appendChild(testButton);
  section.appendChild(bridgeBar);
  var testLine = el('p', 'muted', '');
  section.appendChild(testLine);

  if (!ipc) {
    section.appendChild(el('p', 'muted', 'Nur in der Varnix-App verfuegbar.'));
    [devicesButton, startButton, stopButton, testButton].forEach(function (b) { b.disabled = true; });
    return;
  }

  var profiles = {};

  function showDevices(list) {
    deviceList.textContent = '';
    if (!Array.isArray(list) || list.length === 0) {
      deviceList.appendChild(el('li', 'muted', 'Kein Joystick, Lenkrad oder Gamepad gefunden.'));
      return;
    }
    list.forEach(function (d) {
      var kind = d.usage === 5 ? 'Gamepad' : d.usage === 8 ? 'Mehrachsen-Geraet' : 'Joystick';
      deviceList.appendChild(el('li', null, String(d.name) + ' (' + String(d.vid) + ':' + String(d.pid) + ', ' + kind + ')'));
    });
  }

  function loadDevices() {
    devicesButton.disabled = true;
    ipc.invoke('input-bridge-list-devices').then(showDevices).finally(function () { devicesButton.disabled = false; });
  }

  function loadProfiles() {
    ipc.invoke('input-bridge-get-profiles').then(function (all) {
      profiles = all && typeof all.profiles === 'object' && all.profiles ? all.profiles : {};
      profileSelect.textContent = '';
      var none = el('option', null, '(leeres Profil)');
      none.value = '';
      profileSelect.appendChild(none);
      Object.keys(profiles).forEach(function (name) {
        var o = el('option', null, name);
        o.value = name;
        profileSelect.appendChild(o);
      });
      if (typeof all.defaultProfile === 'string' && profiles[all.defaultProfile]) profileSelect.value = all.defaultProfile;
    });
  }

  function showStatus(s) {
    if (!s) return;
    stateLine.className = 'state' + (s.active ? ' on' : '');
    stateLine.textContent = s.active ? 'an' + (s.slot >= 0 ? ' (Platz ' + s.slot + ')' : '') : 'aus';
    if (!s.busInstalled) stateLine.textContent += ' - Treiber fuer das virtuelle Pad fehlt';
    stopButton.disabled = !s.active;
  }

  function refreshStatus() { ipc.invoke('input-bridge-status').then(showStatus); }

  devicesButton.addEventListener('click', loadDevices);
  profileSelect.addEventListener('change', function () {
    var p = profiles[profileSelect.value];
    ipc.invoke('input-bridge-set-profile', p && typeof p === 'object' ? p : {});
  });
  startButton.addEventListener('click', function () {
    var p = profiles[profileSelect.value];
    startButton.disabled = true;
    ipc.invoke('input-bridge-start', p && typeof p === 'object' ? p : {}).then(function (r) {
      if (r && r.setup) testLine.textContent = 'Der Treiber wird eingerichtet.';
      else if (!r) testLine.textContent = 'Das Profil ist fehlerhaft.';
      refreshStatus();
    }).finally(function () { startButton.disabled = false; });
  });
  stopButton.addEventListener('click', function () { ipc.invoke('input-bridge-stop').then(refreshStatus); });
  testButton.addEventListener('click', function () {
    ipc.invoke('input-bridge-selftest').then(function (r) {
      testLine.className = r && r.ok ? 'muted' : 'error';
      testLine.textContent = r && r.ok
        ? 'Virtuelles Pad in Platz ' + r.slot + ' sichtbar: Knoepfe ' + r.buttons + ', LX ' + r.lx + ', LY ' + r.ly +
          ', RX ' + r.rx + ', RY ' + r.ry + ', LT ' + r.lt + ', RT ' + r.rt
        : 'Das virtuelle Pad ist fuer Spiele nicht sichtbar.';
    });
  });
  ipc.on('input-bridge-active', function (_event, e) {
    if (!e) return;
    testLine.className = e.active ? 'muted' : 'error';
    testLine.textContent = (e.active ? 'Bruecke an: ' : 'Bruecke aus: ') + (reasons[e.reason] || String(e.reason));
    if (!e.active && (e.reason === 'manuell' || e.reason === 'spiel-beendet')) testLine.className = 'muted';
    refreshStatus();
  });

  loadDevices();
  loadProfiles();
  refreshStatus();
})();
