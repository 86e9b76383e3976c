// Cover art of the library panel: a cover beside each game's name, and for the
// chosen game its hero image, cover, store information and an image search in
// the Steam store, the Microsoft Store and SteamGridDB (or one web address) to
// pick its art from. The picked image goes into the media folder; the game
// keeps the stored file's name under "cover" or "hero" (and Steam's app id
// under "steamAppId" when the pick came from Steam). Everything remote is shown
// as text or as an image, never as markup.
(function () {
  'use strict';

  var style = document.createElement('style');
  style.textContent =
    '#library img.thumb { width: 32px; height: 48px; object-fit: cover; vertical-align: middle;' +
    '  margin-right: 8px; border-radius: 3px; background: #222; }' +
    '#library img.thumb[data-missing] { visibility: hidden; }' +
    '#library tbody tr { cursor: pointer; }' +
    '#library tbody tr.chosen { background: #1d2530; }' +
    '#library .art { margin: 16px 0; padding: 12px; border-radius: 8px; background: #171717; }' +
    '#library .art .hero { display: block; width: 100%; max-height: 220px; object-fit: cover; border-radius: 6px;' +
    '  margin-bottom: 12px; }' +
    '#library .art .top { display: flex; gap: 16px; align-items: flex-start; }' +
    '#library .art .cover { width: 150px; height: 225px; object-fit: cover; border-radius: 6px; background: #222; }' +
    '#library .art h3 { margin: 0 0 6px; font-size: 16px; }' +
    '#library .art .facts { color: #bdbdbd; margin: 0 0 6px; }' +
    '#library .art .about { color: #9a9a9a; margin: 0; }' +
    '#library .art .search { display: flex; gap: 8px; flex-wrap: wrap; align-items: center; margin: 12px 0 8px; }' +
    '#library .art input, #library .art select { background: #0f0f0f; color: #e6e6e6; border: 1px solid #3a3a3a;' +
    '  -webkit-appearance: none; appearance: none;' +
    '  border-radius: 4px; padding: 5px 8px; font: inherit; }' +
    '#library .art input.term { flex: 1 1 200px; }' +
    '#library .art .found { display: flex; flex-wrap: wrap; gap: 10px; }' +
    '#library .art .found figure { margin: 0; width: 120px; cursor: pointer; }' +
    '#library .art .found figure.wide { width: 260px; }' +
    '#library .art .found img { width: 100%; border-radius: 4px; display: block; }' +
    '#library .art .found figcaption { font-size: 12px; color: #9a9a9a; overflow-wrap: anywhere; }' +
    '#library .art .note { color: #9a9a9a; }';
  document.head.appendChild(style);

  // Media file names keep only what "store-media" writes: id-kind-tick.ext.
  function mediaName(value) {
    return typeof value === 'string' && /^[A-Za-z0-9._-]+$/.test(value) && value.indexOf('..') < 0 ? value : '';
  }
  function mediaUrl(name) {
    return location.protocol + '//media.varnix/' + encodeURIComponent(name);
  }
  function baseName(path) {
    return path.split(/[\\/]/).pop();
  }
  function isDataImage(v) {
    return typeof v === 'string' && /^data:image\/(jpeg|png|webp);base64,/.test(v);
  }
  // The game's id in the media folder: a hash of its path (games are known by path).
  function mediaId(game) {
    var p = (typeof game.path === 'string' ? game.path : '').toLowerCase();
    var h = 2166136261;
    for (var i = 0; i < p.length; i++) {
      h ^= p.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return 'g' + h.toString(16);
  }
  function gameName(game) {
    return typeof game.name === 'string' ? game.name : '';
  }
  function appIdOf(game) {
    return typeof game.steamAppId === 'string' && /^[0-9]+$/.test(game.steamAppId) ? game.steamAppId : '';
  }

  // ipc: the bridge; el: the panel's element maker; save: stores the library;
  // section: the panel. Returns what the panel calls for each row it draws.
  window.varnixLibraryArt = function (ipc, section, el, save) {
    var chosen = null;  // the game shown in the art view
    var view = el('div', 'art');
    view.hidden = true;
    section.appendChild(view);

    function setImage(img, name) {
      var file = mediaName(name);
      if (file) {
        img.removeAttribute('data-missing');
        img.src = mediaUrl(file);
      } else {
        img.setAttribute('data-missing', '');
        img.removeAttribute('src');
      }
    }

    // Keeps a data URL as the game's cover or hero; resolves to true when stored.
    function keep(game, kind, dataUrl, appId) {
      if (!isDataImage(dataUrl)) return Promise.resolve(false);
      return ipc.invoke('store-media', { id: mediaId(game), kind: kind, dataUrl: dataUrl }).then(function (path) {
        if (typeof path !== 'string' || !path) return false;
        game[kind] = baseName(path);
        if (appId && /^[0-9]+$/.test(appId)) game.steamAppId = appId;
        save();
        return true;
      });
    }

    function refreshRow(game) {
      var img = section.querySelector('tbody tr.chosen img.thumb');
      if (img && game === chosen) setImage(img, game.cover);
    }

    function show(game) {
      chosen = game;
      view.textContent = '';
      view.hidden = false;
      var hero = el('img', 'hero');
      hero.alt = '';
      var top = el('div', 'top');
      var cover = el('img', 'cover');
      cover.alt = '';
      var text = el('div');
      var facts = el('p', 'facts', '');
      var about = el('p', 'about', 'Informationen werden geladen …');
      text.appendChild(el('h3', null, gameName(game)));
      text.appendChild(facts);
      text.appendChild(about);
      top.appendChild(cover);
      top.appendChild(text);
      view.appendChild(hero);
      view.appendChild(top);
      function paint() {
        setImage(cover, game.cover);
        hero.hidden = !mediaName(game.hero);
        if (!hero.hidden) setImage(hero, game.hero);
        refreshRow(game);
      }
      paint();

      ipc.invoke('fetch-game-info', gameName(game), appIdOf(game)).then(function (info) {
        if (chosen !== game) return;
        if (!info || typeof info !== 'object') {
          about.textContent = 'Keine Store-Informationen gefunden.';
          return;
        }
        var parts = [];
        if (typeof info.releaseYear === 'string' && info.releaseYear) parts.push(info.releaseYear);
        if (Array.isArray(info.genres)) {
          var genres = info.genres.filter(function (g) { return typeof g === 'string' && g; });
          if (genres.length) parts.push(genres.join(', '));
        }
        if (typeof info.developer === 'string' && info.developer) parts.push(info.developer);
        facts.textContent = parts.join(' · ');
        about.textContent = typeof info.description === 'string' ? info.description : '';
      });

      // Art that the game has not got yet comes from the Steam store (covers
      // also from the Microsoft Store) on its own.
      [['cover', 'fetch-cover'], ['hero', 'fetch-hero']].forEach(function (pair) {
        if (mediaName(game[pair[0]])) return;
        ipc.invoke(pair[1], gameName(game), appIdOf(game)).then(function (dataUrl) {
          return keep(game, pair[0], dataUrl, '');
        }).then(function (stored) {
          if (stored && chosen === game) paint();
        });
      });

      // The search.
      var bar = el('div', 'search');
      var term = el('input', 'term');
      term.value = gameName(game);
      term.setAttribute('aria-label', 'Suchbegriff');
      var kind = el('select');
      [['cover', 'Cover'], ['hero', 'Hero-Bild']].forEach(function (k) {
        var o = el('option', null, k[1]);
        o.value = k[0];
        kind.appendChild(o);
      });
      bar.appendChild(term);
      bar.appendChild(kind);
      var found = el('div', 'found');
      var note = el('p', 'note', '');
      var sources = [['search-steam', 'Steam'], ['search-msstore', 'Microsoft Store'], ['search-sgdb', 'SteamGridDB']];
      sources.forEach(function (s) {
        var b = el('button', null, s[1]);
        b.dataset.channel = s[0];
        b.addEventListener('click', function () { search(s[0], s[1]); });
        bar.appendChild(b);
      });
      var address = el('input', 'term');
      address.placeholder = 'Bildadresse (http:// oder https://)';
      address.setAttribute('aria-label', 'Bildadresse');
      var fetchButton = el('button', null, 'Laden');
      fetchButton.addEventListener('click', function () {
        var wanted = kind.value;
        note.textContent = 'Bild wird geladen …';
        found.textContent = '';
        ipc.invoke('fetch-image-url', address.value.trim()).then(function (dataUrl) {
          if (chosen !== game) return;
          if (!isDataImage(dataUrl)) {
            note.textContent = 'Unter dieser Adresse ist kein Bild.';
            return;
          }
          note.textContent = 'Zum Übernehmen anklicken.';
          offer({ source: 'Web', name: address.value.trim(), cover: dataUrl }, wanted);
        });
      });
      var byAddress = el('div', 'search');
      byAddress.appendChild(address);
      byAddress.appendChild(fetchButton);
      view.appendChild(bar);
      view.appendChild(byAddress);
      view.appendChild(note);
      view.appendChild(found);

      function offer(candidate, wanted) {
        var fig = el('figure', wanted === 'hero' ? 'wide' : null);
        var img = el('img');
        img.alt = '';
        img.src = candidate.cover;
        fig.appendChild(img);
        fig.appendChild(el('figcaption', null, candidate.source + ': ' + candidate.name));
        fig.addEventListener('click', function () {
          note.textContent = 'Wird gespeichert …';
          keep(game, wanted, candidate.cover, candidate.appId).then(function (stored) {
            if (chosen !== game) return;
            note.textContent = stored ? (wanted === 'hero' ? 'Hero-Bild übernommen.' : 'Cover übernommen.')
                                      : 'Das Bild konnte nicht gespeichert werden.';
            if (stored) paint();
          });
        });
        found.appendChild(fig);
      }

      function search(channel, label) {
        var wanted = kind.value;
        note.textContent = label + ' wird durchsucht …';
        found.textContent = '';
        ipc.invoke(channel, term.value, wanted).then(function (list) {
          if (chosen !== game) return;
          var usable = (Array.isArray(list) ? list : []).filter(function (c) {
            return c && typeof c === 'object' && isDataImage(c.cover);
          });
          usable.forEach(function (c) {
            offer({ source: typeof c.source === 'string' ? c.source : label,
                    name: typeof c.name === 'string' ? c.name : '',
                    cover: c.cover, appId: typeof c.appId === 'string' ? c.appId : '' }, wanted);
          });
          note.textContent = usable.length ? usable.length + ' Bilder von ' + label + ' – zum Übernehmen anklicken.'
                                           : 'Keine Bilder von ' + label + ' gefunden.';
        });
      }
    }

    return {
      // One row of the game table: its cover before the name; a click shows the game.
      row: function (tr, game) {
        var img = el('img', 'thumb');
        img.alt = '';
        setImage(img, game.cover);
        img.addEventListener('error', function () { img.setAttribute('data-missing', ''); });
        var first = tr.firstChild;
        if (first) first.insertBefore(img, first.firstChild);
        if (game === chosen) tr.classList.add('chosen');
        tr.addEventListener('click', function () {
          var rows = tr.parentNode ? tr.parentNode.querySelectorAll('tr.chosen') : [];
          for (var i = 0; i < rows.length; i++) rows[i].classList.remove('chosen');
          tr.classList.add('chosen');
          show(game);
        });
      }
    };
  };
})();
