// The stream panel's reachability: the connectivity test ("Verbindung
// testen") with its verdict and its four checks, and the router's port
// forwarding guide of a broadcast whose ports the router did not open
// (broadcast status "needsForward" with its "forwardHint"), which the tray
// balloon opens too (event "show-forward-help").
(function () {
  'use strict';
  var ipc = window.varnixIpc;
  var section = document.getElementById('connectivity');
  if (!ipc || !section) return;
  var panel = document.getElementById('stream');
  if (panel) panel.appendChild(section);

  var style = document.createElement('style');
  style.textContent =
    '#connectivity { margin-top: 12px; }' +
    '#connectivity ul { list-style: none; padding: 0; margin: 8px 0 0; }' +
    '#connectivity li { display: flex; gap: 8px; padding: 4px 0; }' +
    '#connectivity .mark { flex: none; width: 10px; height: 10px; margin-top: 6px; border-radius: 50%;' +
    ' background: #555; }' +
    '#connectivity .ok .mark { background: #3fb950; }' +
    '#connectivity .warn .mark { background: #d9a400; }' +
    '#connectivity .error .mark { background: #e5484d; }' +
    '#connectivity .label { font-weight: 600; }' +
    '#connectivity .detail { color: #b5b5b5; }' +
    '#connVerdict.ok { color: #3fb950; } #connVerdict.warn { color: #d9a400; } #connVerdict.error { color: #ff8080; }' +
    '#forwardHelp { margin-top: 12px; padding: 12px; border-radius: 6px; background: #221d10; }' +
    '#forwardHelp summary { font-weight: 600; cursor: pointer; }' +
    '#forwardSteps p { margin: 4px 0; }';
  document.head.appendChild(style);

  section.innerHTML =
    '<details id="forwardHelp" hidden>' +
    '<summary id="forwardHeading"></summary>' +
    '<p class="detail">Dein Router öffnet die Ports nicht automatisch. So richtest du die Freigabe von Hand ein:</p>' +
    '<div id="forwardSteps"></div>' +
    '</details>' +
    '<button type="button" id="connTest">Verbindung testen</button>' +
    '<p id="connVerdict" hidden></p>' +
    '<ul id="connSteps"></ul>';
  var el = function (id) { return document.getElementById(id); };

  var verdicts = {
    ok: 'Alles bereit: Freunde im Internet erreichen deinen Stream direkt.',
    warn: 'Streaming geht, aber nicht auf jedem Weg – Details unten.',
    error: 'Freunde im Internet erreichen deinen Stream so nicht – Details unten.'
  };
  function stateOf(s) { return s === 'ok' || s === 'warn' || s === 'error' ? s : 'error'; }
  function text(v) { return typeof v === 'string' ? v : ''; }

  function showResult(result) {
    var list = el('connSteps');
    list.textContent = '';
    var verdict = el('connVerdict');
    if (!result || typeof result !== 'object') {
      verdict.className = 'error';
      verdict.textContent = 'Der Test ist fehlgeschlagen.';
      verdict.hidden = false;
      return;
    }
    var state = stateOf(result.verdict);
    verdict.className = state;
    verdict.textContent = verdicts[state];
    verdict.hidden = false;
    (Array.isArray(result.steps) ? result.steps : []).forEach(function (s) {
      if (!s || typeof s !== 'object') return;
      var li = document.createElement('li');
      li.className = stateOf(s.state);
      li.dataset.key = text(s.key);
      var mark = document.createElement('span');
      mark.className = 'mark';
      var body = document.createElement('div');
      var label = document.createElement('div');
      label.className = 'label';
      label.textContent = text(s.label);
      var detail = document.createElement('div');
      detail.className = 'detail';
      detail.textContent = text(s.detail);
      body.appendChild(label);
      body.appendChild(detail);
      li.appendChild(mark);
      li.appendChild(body);
      list.appendChild(li);
    });
  }

  // The test takes seconds (the router's answers); one at a time.
  var testing = false;
  el('connTest').addEventListener('click', function () {
    if (testing) return;
    testing = true;
    var button = el('connTest');
    button.setAttribute('aria-busy', 'true');
    button.textContent = 'Teste …';
    ipc.invoke('test-connectivity').then(showResult, function () { showResult(null); }).then(function () {
      testing = false;
      button.removeAttribute('aria-busy');
      button.textContent = 'Verbindung testen';
    });
  });

  // The forwarding guide of the live broadcast, one paragraph per line;
  // folded until the user (or the tray balloon) opens it.
  var hint = null;
  function showForwardHint(status) {
    if (!status || typeof status !== 'object') return;
    var h = status.active === true && status.needsForward === true && status.forwardHint &&
      typeof status.forwardHint === 'object' ? status.forwardHint : null;
    hint = h;
    var box = el('forwardHelp');
    if (!h) { box.hidden = true; return; }
    el('forwardHeading').textContent = 'Portfreigabe einrichten bei ' + (text(h.router) || 'deinem Router');
    var steps = el('forwardSteps');
    steps.textContent = '';
    text(h.steps).split('\n').forEach(function (line) {
      var p = document.createElement('p');
      p.textContent = line;
      steps.appendChild(p);
    });
    box.hidden = false;
  }

  ipc.on('broadcast-status', function (e, status) { showForwardHint(status); });
  // The tray balloon's click: the guide opened and in view.
  function openForwardHelp() {
    if (!hint) return;
    el('forwardHelp').open = true;
    el('forwardHelp').scrollIntoView({block: 'start'});
  }
  ipc.on('show-forward-help', function () {
    if (hint) openForwardHelp();
    else ipc.invoke('broadcast-status').then(function (status) { showForwardHint(status); openForwardHelp(); });
  });
  ipc.invoke('broadcast-status').then(showForwardHint);
})();
