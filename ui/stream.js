// The stream panel of the main page: start and stop the broadcast, its state,
// the links to watch it, copying the link to share, the viewers (each can be
// removed, and kept out) and the errors of a start.
(function () {
  'use strict';
  var ipc = window.varnixIpc;
  var panel = document.getElementById('stream');
  if (!ipc || !panel) return;

  panel.innerHTML =
    '<h2>Stream</h2>' +
    '<p class="stream-state"><span id="streamDot" class="stream-dot"></span><span id="streamState">Aus</span></p>' +
    '<p id="streamQuality" class="stream-muted"></p>' +
    '<ul id="streamLinks" class="stream-links"></ul>' +
    '<p id="streamViewers" class="stream-muted"></p>' +
    '<p id="streamError" class="stream-error" hidden></p>' +
    '<button id="streamToggle" type="button">Stream starten</button> ' +
    '<button id="streamCopyLink" type="button">Starten &amp; Link kopieren</button>' +
    '<p id="streamCopyState" class="stream-muted" hidden></p>' +
    '<ul id="streamViewerList" class="stream-viewers"></ul>';
  var el = function (id) { return document.getElementById(id); };
  var busy = false, active = false;

  function addLink(label, url) {
    if (!url) return;
    var li = document.createElement('li');
    var name = document.createElement('span');
    name.textContent = label + ': ';
    var a = document.createElement('a');
    a.href = url;
    a.textContent = url;
    a.addEventListener('click', function (e) {
      e.preventDefault();
      ipc.invoke('shell-open-external', url);
    });
    li.appendChild(name);
    li.appendChild(a);
    el('streamLinks').appendChild(li);
  }

  function render(status) {
    if (!status || typeof status !== 'object') return;
    active = status.active === true;
    var opening = active && status.opening === true;
    el('streamState').textContent = !active ? 'Aus' : opening ? 'Startet …' : 'Live';
    el('streamDot').className = 'stream-dot' + (active ? (opening ? ' opening' : ' live') : '');
    el('streamQuality').textContent = active && status.quality ? status.quality : '';
    el('streamLinks').textContent = '';
    if (active) {
      addLink('Link', status.link);
      if (status.lanLink && status.lanLink !== status.link) addLink('LAN', status.lanLink);
      addLink('IPv4', status.linkV4);
      addLink('IPv6', status.linkV6);
    }
    el('streamViewers').textContent = active ? 'Zuschauer: ' + (status.viewers || 0) : '';
    el('streamToggle').textContent = active ? 'Stream beenden' : 'Stream starten';
    el('streamCopyLink').textContent = active ? 'Link kopieren' : 'Starten & Link kopieren';
    if (!active) { copyWaiting = false; showCopyState(''); }
    if (status.viewers !== shownViewers) { shownViewers = status.viewers; listViewers(); }
  }
  var shownViewers = -1;

  // The watching viewers, asked afresh whenever their number may have changed.
  var listing = false;
  function listViewers() {
    if (!active) { el('streamViewerList').textContent = ''; return; }
    if (listing) return;
    listing = true;
    ipc.invoke('list-viewers').then(function (viewers) {
      listing = false;
      var list = el('streamViewerList');
      list.textContent = '';
      if (!active || !Array.isArray(viewers)) return;
      viewers.forEach(function (v) {
        if (!v || typeof v !== 'object' || typeof v.id !== 'string') return;
        var li = document.createElement('li');
        var who = document.createElement('span');
        who.textContent = [v.name || v.ip || '?', v.ua || ''].filter(Boolean).join(' · ');
        var kick = document.createElement('button');
        kick.type = 'button';
        kick.textContent = 'Entfernen';
        kick.title = 'Beendet die Verbindung und lässt diese Adresse nicht wieder herein';
        kick.addEventListener('click', function () {
          kick.disabled = true;
          ipc.invoke('kick-viewer', v.id, typeof v.ip === 'string' ? v.ip : '', true).then(listViewers);
        });
        li.appendChild(who);
        li.appendChild(kick);
        list.appendChild(li);
      });
    }, function () { listing = false; });
  }

  function showError(text) {
    el('streamError').textContent = text || '';
    el('streamError').hidden = !text;
  }

  el('streamToggle').addEventListener('click', function () {
    if (busy) return;
    // The button keeps its focus (a disabled one would lose it): a second
    // press while the first runs is ignored here.
    busy = true;
    showError('');
    el('streamToggle').setAttribute('aria-busy', 'true');
    ipc.invoke(active ? 'stop-broadcast' : 'start-broadcast').then(function (status) {
      busy = false;
      el('streamToggle').removeAttribute('aria-busy');
      render(status);
    });
  });

  function showCopyState(text) {
    el('streamCopyState').textContent = text;
    el('streamCopyState').hidden = !text;
  }

  // The link to share, once it is final: the shell sends it in
  // "copy-stream-link" (at once, or when the stream has found its public
  // address). Without a clipboard the link is shown selected.
  function fallbackCopy(link) {
    var area = document.createElement('textarea');
    area.value = link;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    var copied = false;
    try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
    document.body.removeChild(area);
    return copied;
  }
  function copyLink(link) {
    var done = function () { showCopyState('Link kopiert – einfach im Chat einfügen (Strg+V).'); };
    var failed = function () {
      if (fallbackCopy(link)) { done(); return; }
      showCopyState('Kopieren nicht möglich. Link: ' + link);
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(link).then(done, failed);
    } else {
      failed();
    }
  }

  // A request is waiting until the link arrives (which may come before the
  // request's own reply).
  var copyBusy = false, copyWaiting = false;
  var waitingText = 'Link wird kopiert, sobald der Stream erreichbar ist …';
  el('streamCopyLink').addEventListener('click', function () {
    if (busy || copyBusy) return;
    copyBusy = true;
    copyWaiting = true;
    showError('');
    if (active) {
      ipc.invoke('queue-copy-link').then(function (r) {
        copyBusy = false;
        if (!r || r.ok !== true) { copyWaiting = false; showCopyState(''); }
        else if (copyWaiting) showCopyState(waitingText);
      });
      return;
    }
    showCopyState(waitingText);
    ipc.invoke('start-broadcast', {copyLink: true}).then(function (status) {
      copyBusy = false;
      render(status);
    });
  });

  ipc.on('copy-stream-link', function (e, link) {
    if (typeof link !== 'string' || !link) return;
    copyWaiting = false;
    copyLink(link);
  });
  ipc.on('broadcast-status', function (e, status) { render(status); });
  ipc.on('viewer-joined', function () { listViewers(); });
  ipc.on('stream-error', function (e, text) { showError(typeof text === 'string' ? text : ''); });
  ipc.on('stream-summary', function (e, s) {
    if (!s || typeof s !== 'object') return;
    el('streamViewers').textContent = 'Letzter Stream: ' + Math.round((s.durMs || 0) / 1000) + ' s, ' +
      (s.avgMbit || 0) + ' Mbit/s, bis zu ' + (s.peakViewers || 0) + ' Zuschauer';
  });
  ipc.invoke('broadcast-status').then(render);
})();
