/*
 * Connects the page's ipcRenderer calls to the native channel handlers. The injected script posts
 * {id, channel, args}; onWebMessage parses that and runs the handler either in place or on a
 * detached worker thread. Both ways go through runHandler, which turns exceptions into null, and
 * send the result back under the same id, by which the script finds the waiting promise. Events
 * use the same message path but carry a channel instead of a request id.
 */
#include "host/ipcbridge.h"

#include <exception>
#include <system_error>
#include <thread>

#include "host/channels.h"
#include "host/dispatch.h"
#include "host/events.h"
#include "base/streamlog.h"

namespace vxshell {

using nlohmann::json;

// The script acts only in the top document of a web view. invoke stores its promise's resolver
// under a fresh id, while send posts id 0 and expects no answer. sendSync never reaches the native
// dispatcher: it uses the embedded version or a blocking request for the data file. An incoming
// message with a pending id settles that promise once; one with a channel goes to a copy of the
// listener list, so a listener may change the list while it runs.
const char* const ipcBridgeScript = R"JS((function () {
  'use strict';
  var webview = window.chrome && window.chrome.webview;
  if (!webview || window.top !== window) return;
  var version = '%SHELL_VERSION%';
  // Request ids start at a random value in every document, so that a reply
  // meant for an earlier document of this page resolves nothing here.
  var counter = 0;
  try {
    var seed = new Uint32Array(1);
    crypto.getRandomValues(seed);
    counter = seed[0] % 1073741824;
  } catch (e) {
    counter = Math.floor(Math.random() * 1073741824);
  }
  var pending = new Map();
  var listeners = new Map();
  var dataOrigin = location.protocol + '//data.varnix';
  function post(id, channel, args) {
    webview.postMessage({ id: id, channel: channel, args: args });
  }
  function readDataFile(name) {
    try {
      var xhr = new XMLHttpRequest();
      xhr.open('GET', dataOrigin + '/' + name + '?t=' + Date.now(), false);
      xhr.send();
      return xhr.status === 200 ? xhr.responseText : null;
    } catch (e) {
      return null;
    }
  }
  var ipcRenderer = {
    invoke: function (channel) {
      var args = Array.prototype.slice.call(arguments, 1);
      var id = ++counter;
      return new Promise(function (resolve) {
        pending.set(id, resolve);
        post(id, channel, args);
      });
    },
    send: function (channel) {
      post(0, channel, Array.prototype.slice.call(arguments, 1));
    },
    sendSync: function (channel) {
      if (channel === 'load-games-sync') return readDataFile('games.json');
      if (channel === 'load-prefs-sync') return readDataFile('prefs.json');
      if (channel === 'get-version-sync') return version;
      return null;
    },
    on: function (channel, listener) {
      var list = listeners.get(channel);
      if (!list) {
        list = [];
        listeners.set(channel, list);
      }
      list.push(listener);
    },
    removeAllListeners: function (channel) {
      listeners.delete(channel);
    }
  };
  var shell = {
    openExternal: function (url) {
      return ipcRenderer.invoke('shell-open-external', url);
    }
  };
  webview.addEventListener('message', function (event) {
    var data = event.data;
    if (!data || typeof data !== 'object') return;
    if (typeof data.id === 'number' && data.id !== 0 && pending.has(data.id)) {
      var resolve = pending.get(data.id);
      pending.delete(data.id);
      resolve(data.result);
      return;
    }
    if (!('channel' in data)) return;
    var list = listeners.get(data.channel);
    if (!list) return;
    var args = Array.isArray(data.payloads) ? data.payloads : [data.payload];
    list.slice().forEach(function (listener) {
      try {
        listener.apply(null, [{}].concat(args));
      } catch (e) {}
    });
  });
  window.require = function (name) {
    return name === 'electron' ? { ipcRenderer: ipcRenderer, shell: shell } : {};
  };
})();
)JS";

// Hides gamepads from the page: listeners for the two connection events are dropped, and
// getGamepads returns an empty list.
const char* const gamepadBlockScript =
    "(function(){var a=window.addEventListener;window.addEventListener=function(t,l,o){if(t==='gamepadconnected'"
    "||t==='gamepaddisconnected')return;return a.call(this,t,l,o);};try{Object.defineProperty(Navigator.prototype,"
    "'getGamepads',{value:function(){return[];},configurable:true});}catch(e){}})();";

// Works on a copy of the bridge text and fills in the first placeholder only. The version lands
// inside a single-quoted script string without escaping, so it must contain no quote, backslash or
// line break.
std::string buildPageScript(const std::string& version) {
  std::string bridge = ipcBridgeScript;
  const std::string placeholder = "%SHELL_VERSION%";
  const auto pos = bridge.find(placeholder);
  if (bridge.size() > 14 && pos != std::string::npos) bridge.replace(pos, placeholder.size(), version);
  return bridge + "\n" + gamepadBlockScript;
}

namespace {
// The last stop for handler exceptions: on a worker thread an escaping one would terminate the
// process, and on the UI thread it would leave onWebMessage without a reply.
json runHandler(const std::string& channel, const json& args) {
  try {
    return dispatchInvoke(channel, args);
  } catch (const std::exception& e) {
    appendStreamLog("ui: Kanal " + channel + " fehlgeschlagen: " + e.what());
  } catch (...) {
    appendStreamLog("ui: Kanal " + channel + " fehlgeschlagen");
  }
  return nullptr;
}

void postReply(WindowHandle window, std::uint32_t message, std::int64_t id, const json& result) {
  postTextToWindow(window, message, serializeReply(id, result));
}
}  // namespace

bool isAsyncChannel(std::string_view channel) { return isWorkerChannel(channel); }

std::string serializeReply(std::int64_t id, const json& result) {
  try {
    return dumpForPage(json{{"id", id}, {"result", result}});
  } catch (...) {
    // Keeps the id and gives up only the result, so the page's promise still resolves, with null.
    return dumpForPage(json{{"id", id}, {"result", nullptr}});
  }
}

// Takes the record by value because the thread outlives the call that started it. If the window
// has gone by the time the handler ends, the reply is dropped.
void invokeWorker(InvokeWorkerRecord record) {
  // Declared first so that it spans the handler and the reply and is destroyed after both.
  WorkerApartment apartment;
  const json result = runHandler(record.channel, record.args);
  // Posted whatever the id; a reply with id 0 matches no pending request.
  postReply(record.window, record.replyMessage, record.id, result);
}

void onWebMessage(const std::string& text, const PageSource& source) {
  // With exceptions off, malformed text gives a discarded value, which the object test below
  // rejects.
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  std::int64_t id = 0;
  if (auto it = message.find("id"); it != message.end() && it->is_number()) {
    // A number may arrive in floating-point form, so 42.0 is read as a double and becomes 42. A
    // missing or non-numeric id stays 0, which means that no reply is expected.
    id = it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
  }
  std::string channel;
  if (auto it = message.find("channel"); it != message.end() && it->is_string()) channel = it->get<std::string>();
  json args = json::array();
  if (auto it = message.find("args"); it != message.end() && it->is_array()) args = *it;
  const std::uint32_t replyMessage = source.replyMessage;

  if (isAsyncChannel(channel)) {
    // Window and reply message are copied in because the source reference need not outlive this
    // call. Channel and arguments are moved, so they must not be used after this line.
    InvokeWorkerRecord record{id, std::move(channel), std::move(args), source.window, replyMessage};
    try {
      // Detached, so nothing waits for the worker and replies can arrive in a different order from
      // the requests.
      std::thread(invokeWorker, std::move(record)).detach();
    } catch (const std::system_error&) {
      // No thread: answer at once so that the page's promise does not hang.
      appendStreamLog("ui: Arbeitsthread konnte nicht starten");
      // Uses the local id and the source, since the record may already have been moved from.
      postReply(source.window, replyMessage, id, nullptr);
    }
    return;
  }
  // Runs on the calling thread, so a slow handler holds up everything else there until it returns.
  const json result = runHandler(channel, args);
  // A send call has id 0 and gets no answer here, whereas a worker posts its reply regardless.
  if (id > 0) postReply(source.window, replyMessage, id, result);
}

}  // namespace vxshell
