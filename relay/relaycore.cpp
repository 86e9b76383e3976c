#include "relay/relaycore.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

#include "relay/relaylog.h"

namespace vxrelay {

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

RelayCore::RelayCore(RelayConfig config) : config_(std::move(config)) {
  worker_ = std::thread([this] { workerLoop(); });
}

RelayCore::~RelayCore() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    running_.store(false);
  }
  queueCondition_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::vector<std::shared_ptr<Session>> dropped;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    dropped.swap(sessions_);
  }
  for (auto& s : dropped) {
    try {
      if (s->peerConnection) s->peerConnection->close();
    } catch (...) {
    }
  }
}

std::string RelayCore::makeSessionId() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string id(32, '0');
  for (char& c : id) c = kHex[rd() & 15];
  return id;
}

std::string RelayCore::createSession(const std::string& offer, const std::string& userAgent,
                                     const std::string& query, std::string& sessionId) {
  // Without a WebRTC transport no offer can be answered: the WHEP endpoint
  // reports it as an unusable offer.
  (void)offer;
  (void)userAgent;
  (void)query;
  sessionId.clear();
  return "";
}

void RelayCore::addSession(std::shared_ptr<Session> session) {
  std::lock_guard<std::mutex> lock(coreMutex_);
  pruneSessions();
  sessions_.push_back(std::move(session));
}

void RelayCore::pruneSessions() {
  std::erase_if(sessions_, [](const std::shared_ptr<Session>& s) {
    try {
      return s->peerConnection && s->peerConnection->failedOrClosed();
    } catch (...) {
      return false;
    }
  });
}

bool RelayCore::kickSession(const std::string& id) {
  std::shared_ptr<Session> kicked;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if ((*it)->id == id) {
        kicked = *it;
        sessions_.erase(it);
        break;
      }
    }
    if (!kicked) return false;
  }
  // Closed outside the lock: closing may log, and no output is written while
  // the core is locked.
  try {
    if (kicked->peerConnection) kicked->peerConnection->close();
  } catch (...) {
  }
  return true;
}

std::vector<SessionInfo> RelayCore::listSessions() {
  std::lock_guard<std::mutex> lock(coreMutex_);
  pruneSessions();
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& s : sessions_) {
    SessionInfo info;
    info.id = s->id;
    info.userAgent = s->userAgent;
    info.query = s->query;
    info.bytesSent = s->bytesSent;
    try {
      if (s->peerConnection) info.remoteCandidate = s->peerConnection->selectedRemoteCandidate();
    } catch (...) {
    }
    out.push_back(std::move(info));
  }
  return out;
}

void RelayCore::needFlags(bool& needH264, bool& needAV1) {
  std::lock_guard<std::mutex> lock(coreMutex_);
  pruneSessions();
  needH264 = false;
  needAV1 = false;
  for (const auto& s : sessions_) {
    if (!s->videoTrack) continue;
    if (s->isAV1)
      needAV1 = true;
    else
      needH264 = true;
  }
}

bool RelayCore::isReady() {
  std::lock_guard<std::mutex> lock(coreMutex_);
  return lastMediaMs_ != 0 && monotonicMs() - lastMediaMs_ < kReadyWindowMs;
}

uint64_t RelayCore::bytesReceived() {
  std::lock_guard<std::mutex> lock(coreMutex_);
  return receivedBytes_;
}

void RelayCore::setCodecMode(const std::string& mode) {
  std::string chosen = (mode == "h264" || mode == "av1") ? mode : "auto";
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    codecMode_ = chosen;
  }
  relayPrint("relay: codec-mode -> %s\n", chosen.c_str());
}

std::string RelayCore::codecMode() {
  std::lock_guard<std::mutex> lock(coreMutex_);
  return codecMode_;
}

void RelayCore::setIceConfig(std::vector<std::string> hosts, std::vector<IceServerEntry> servers) {
  std::lock_guard<std::mutex> lock(coreMutex_);
  config_.additionalHosts = std::move(hosts);
  config_.iceServers = std::move(servers);
}

RelayConfig RelayCore::config() {
  std::lock_guard<std::mutex> lock(coreMutex_);
  return config_;
}

void RelayCore::push(MediaKind kind, const uint8_t* data, std::size_t size, int64_t pts) {
  MediaItem item;
  item.kind = kind;
  item.data.assign(data, data + size);
  item.pts = pts;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (mediaQueue_.size() >= kQueueLimit) {
      mediaQueue_.pop_front();
      queueDrops_.fetch_add(1, std::memory_order_relaxed);
    }
    mediaQueue_.push_back(std::move(item));
  }
  queueCondition_.notify_one();
}

void RelayCore::pushH264(const uint8_t* data, std::size_t size, int64_t pts) { push(MediaKind::H264, data, size, pts); }
void RelayCore::pushAv1(const uint8_t* data, std::size_t size, int64_t pts) { push(MediaKind::AV1, data, size, pts); }
void RelayCore::pushAudio(const uint8_t* data, std::size_t size, int64_t pts) { push(MediaKind::Audio, data, size, pts); }

void RelayCore::workerLoop() {
  for (;;) {
    MediaItem item;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueCondition_.wait(lock, [this] { return !mediaQueue_.empty() || !running_.load(); });
      if (mediaQueue_.empty()) return;  // stopped and drained
      item = std::move(mediaQueue_.front());
      mediaQueue_.pop_front();
    }
    try {
      switch (item.kind) {
        case MediaKind::H264: sendH264(item.data.data(), item.data.size(), item.pts); break;
        case MediaKind::AV1: sendAv1(item.data.data(), item.data.size(), item.pts); break;
        default: sendAudio(item.data.data(), item.data.size(), item.pts); break;
      }
    } catch (...) {
      // A unit that cannot be handled is dropped; the worker goes on.
    }
  }
}

void RelayCore::noteMedia(std::size_t size) {
  receivedBytes_ += size;
  lastMediaMs_ = monotonicMs();
}

void RelayCore::sendH264(const uint8_t* data, std::size_t size, int64_t pts) {
  (void)data;
  (void)pts;
  std::lock_guard<std::mutex> lock(coreMutex_);
  noteMedia(size);
}

void RelayCore::sendAv1(const uint8_t* data, std::size_t size, int64_t pts) {
  (void)data;
  (void)pts;
  std::lock_guard<std::mutex> lock(coreMutex_);
  noteMedia(size);
  av1Seen_.store(true);
}

void RelayCore::sendAudio(const uint8_t* data, std::size_t size, int64_t pts) {
  (void)data;
  (void)pts;
  std::lock_guard<std::mutex> lock(coreMutex_);
  noteMedia(size);
}

void RelayCore::printStatus() {
  // The lines are built under the lock and written after it: a stalled
  // reader of standard output must never hold up the core.
  std::string lines;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    for (const auto& s : sessions_) {
      const char* state =
          !s->videoTrack ? "kein-Video" : (s->waitingForKeyframe ? "WARTET-AUF-KEYFRAME" : "laeuft");
      std::string remote;
      try {
        if (s->peerConnection) remote = s->peerConnection->remoteAddress();
      } catch (...) {
      }
      char line[512];
      std::snprintf(line, sizeof line, "relay: %s %s %s gesendet=%lluKB ok=%llu fehlgeschlagen=%llu ausnahmen=%llu %s\n",
                    s->id.substr(0, 6).c_str(), s->isAV1 ? "AV1" : "H264", state,
                    static_cast<unsigned long long>(s->bytesSent / 1024), static_cast<unsigned long long>(s->sentOk),
                    static_cast<unsigned long long>(s->sentFail), static_cast<unsigned long long>(s->exceptions),
                    remote.empty() ? "?" : remote.c_str());
      lines += line;
    }
  }
  relayWrite(lines);
}

}  // namespace vxrelay
