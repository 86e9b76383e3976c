/*
 * Queues incoming H.264, AV1 and audio units and sends each one to the viewer sessions with a
 * matching track. A single worker takes the units in order and shares a unit's sessions with the
 * fan-out threads through an atomic cursor, finishing that unit before it starts the next.
 * Sessions are made from WebRTC offers, and their video is held back until a keyframe arrives.
 * coreMutex_ guards the session list, configuration and totals, and queueMutex_ guards the queue;
 * media is sent with neither held.
 */
#include "relay/relaycore.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

#include "relay/relaylog.h"
#include "relay/webrtc/peer.h"

namespace vxrelay {

// The steady clock is unaffected by changes to the system time. Its origin is arbitrary, so only
// differences between readings mean anything.
int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fan-out thread `index` stays on its own CPU of those the process may use.
// Left to the scheduler, the threads the worker wakes are queued on the
// worker's own CPU (wake-affine) and start only once the worker has sent its
// share: the shards then run one after another instead of side by side.
void pinFanoutThread(int index) {
#if defined(__linux__)
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int count = CPU_COUNT(&allowed);
  if (count < 2) return;
  // Counts among the allowed CPUs, not all CPUs. With CPUs 2, 3, 6 and 7 allowed, index 5 gives
  // want = 1 and so CPU 3.
  int want = index % count;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // The order of the two tests matters: want is counted down only for CPUs in the allowed set.
    if (!CPU_ISSET(cpu, &allowed) || want-- != 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return;
  }
#else
  (void)index;
#endif
}

// The low byte is left zero for the stream's letter, so the three SSRCs differ; kSsrcH264 is
// 0x56525856. Sessions can share these values because each has its own peer connection.
constexpr uint32_t kTag = ('V' << 24) | ('R' << 16) | ('X' << 8);
constexpr uint32_t kSsrcH264 = kTag | 'V';
constexpr uint32_t kSsrcAv1 = kTag | 'W';
constexpr uint32_t kSsrcOpus = kTag | 'A';

std::atomic<uint64_t> bufferFullCount{0};
// Starts at -1 so that the first drop is reported even during second 0.
std::atomic<int64_t> bufferFullSecond{-1};

// The viewer's peer connection behind the session's interface.
class RtcPeer : public SessionPeer {
 public:
  explicit RtcPeer(std::shared_ptr<vxrtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  // Any other state counts as alive, so pruneSessions() keeps the session.
  bool failedOrClosed() const override {
    auto st = pc_->state();
    return st == vxrtc::PeerConnection::State::Failed || st == vxrtc::PeerConnection::State::Closed;
  }
  void close() override { pc_->close(); }
  // Gives type/udp/address/port, or an empty string while no candidate pair is selected.
  std::string selectedRemoteCandidate() const override {
    vxrtc::Candidate local, remote;
    if (!pc_->getSelectedCandidatePair(local, remote)) return "";
    return std::string(vxrtc::candidateTypeName(remote.type)) + "/udp/" + remote.address + "/" +
           std::to_string(remote.port);
  }
  std::string remoteAddress() const override { return pc_->remoteAddress().value_or(""); }
  const std::shared_ptr<vxrtc::PeerConnection>& pc() const { return pc_; }

 private:
  std::shared_ptr<vxrtc::PeerConnection> pc_;
};

// An outgoing track with its packetizer configuration.
class RtcTrack : public SessionTrack {
 public:
  RtcTrack(std::shared_ptr<vxrtc::Track> track, std::shared_ptr<vxrtc::RtpPacketizationConfig> cfg)
      : track_(std::move(track)), cfg_(std::move(cfg)) {}
  bool isOpen() const override { return track_->isOpen(); }
  uint32_t startTimestamp() const override { return cfg_->startTimestamp; }
  bool send(const std::shared_ptr<const std::vector<uint8_t>>& unit, uint32_t timestamp) override {
    // The packetizer shares this configuration, so the timestamp has to be in place before send().
    // Two threads must not send on one track at once; the claiming in claimSessions() ensures
    // that.
    cfg_->timestamp = timestamp;
    return track_->send(unit);
  }

 private:
  std::shared_ptr<vxrtc::Track> track_;
  std::shared_ptr<vxrtc::RtpPacketizationConfig> cfg_;
};

// Transport log lines: "buffer is full" at most once a second with the
// running count; warnings and errors as relay lines, and the ICE servers'
// state changes; other info dropped.
void relayLogCallback(vxrtc::LogLevel level, const std::string& message) {
  if (message.size() >= 14 && message.find("buffer is full") != std::string::npos) {
    uint64_t n = bufferFullCount.fetch_add(1) + 1;
    int64_t second = monotonicMs() / 1000;
    int64_t old = bufferFullSecond.load();
    // Of several threads that see a new second, only the one whose exchange succeeds prints. Drops
    // in the same second are still counted and show up in the next line's total.
    if (old != second && bufferFullSecond.compare_exchange_strong(old, second))
      relayPrint("relay: SENDEPUFFER VOLL - %llu Pakete im eigenen Prozess verworfen\n",
                 static_cast<unsigned long long>(n));
    return;
  }
  if (level == vxrtc::LogLevel::Fatal || level == vxrtc::LogLevel::Error || level == vxrtc::LogLevel::Warning ||
      message.rfind("ICE server ", 0) == 0)
    relayPrint("relay: %s\n", message.c_str());
}

// Prefers a format with packetization mode 1, which allows a large NAL unit to be split over
// packets. If payload type 96 lacks it and 102 has it, the result is 102; otherwise the first H264
// entry is used, or -1 if there is none.
int pickH264PayloadType(const vxrtc::Description::Media& media) {
  int first = -1;
  for (const auto& m : media.rtpMaps) {
    if (m.format != "H264") continue;
    if (first < 0) first = m.payloadType;
    for (const auto& f : m.fmtps)
      if (f.find("packetization-mode=1") != std::string::npos) return m.payloadType;
  }
  return first;
}

int firstPayloadType(const vxrtc::Description::Media& media, const char* format) {
  for (const auto& m : media.rtpMaps)
    if (m.format == format) return m.payloadType;
  return -1;
}

}  // namespace

// Searches for Annex B start codes of three or four bytes and tests the NAL type in the low five
// bits of the byte after them. Type 5 is an IDR slice: 0x65 & 0x1F = 5.
bool isH264Keyframe(const uint8_t* data, std::size_t size) {
  if (size <= 4) return false;
  for (std::size_t i = 0; i + 4 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    std::size_t header = 0;
    if (data[i + 2] == 1)
      header = i + 3;
    else if (data[i + 2] == 0 && data[i + 3] == 1)
      header = i + 4;
    else
      continue;
    if (header < size && (data[header] & 0x1F) == 5) return true;
    // The loop's increment then resumes the search at the NAL header itself.
    i = header - 1;
  }
  return false;
}

// Walks the OBUs and takes a sequence header, type 1, as the mark of a keyframe. In 12 00 0A, 0x12
// is a type 2 OBU with a size field of 0, and the next header 0x0A has type 1, so the result is
// true. Malformed or empty input gives false.
bool isAv1Keyframe(const uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    uint8_t h = data[pos];
    if (h & 0x80) return false;
    if (((h >> 3) & 0x0F) == 1) return true;
    // Without a size field the OBU runs to the end of the data, so nothing can follow it.
    if (!(h & 0x02)) return false;
    pos += (h & 0x04) ? 2 : 1;
    uint64_t len = 0;
    // The size is LEB128, seven bits per byte with the lowest first: AC 02 gives 44 + (2 << 7) =
    // 300. A ninth byte that still asks for more is refused, which keeps the shift at 56 or less.
    for (int n = 0; pos < size; ++n) {
      uint8_t b = data[pos++];
      if (n == 8 && (b & 0x80)) return false;
      len |= static_cast<uint64_t>(b & 0x7F) << (7 * n);
      if (!(b & 0x80)) break;
    }
    // Comparing with the bytes left avoids overflow from adding a huge length to pos. The min() is
    // needed because a two-byte header at the very end can put pos one past size.
    if (len > size - std::min(pos, size)) return false;
    pos += static_cast<std::size_t>(len);
  }
  return false;
}

// All shards exist before any thread starts, since the threads index shards_ without a lock. Shard
// 0 belongs to the worker, so four fan-out threads mean three extra threads plus the worker.
RelayCore::RelayCore(RelayConfig config) : config_(std::move(config)) {
  vxrtc::initLogger(vxrtc::LogLevel::Info, relayLogCallback);
  int threads = config_.fanoutThreads;
  // hardware_concurrency() may return 0 when the count is unknown.
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  threads = std::clamp(threads, 1, kMaxFanoutThreads);
  for (int i = 0; i < threads; ++i) shards_.push_back(std::make_unique<Shard>());
  for (int i = 1; i < threads; ++i) shardThreads_.emplace_back([this, i] { shardLoop(i); });
  worker_ = std::thread([this] { workerLoop(); });
}

RelayCore::~RelayCore() {
  {
    // Changing the flag under the queue mutex keeps the worker from missing the notification
    // between testing its condition and going to sleep.
    std::lock_guard<std::mutex> lock(queueMutex_);
    running_.store(false);
  }
  queueCondition_.notify_all();
  // The worker still sends what is queued and needs the fan-out threads for that, so it is joined
  // before they are told to stop.
  if (worker_.joinable()) worker_.join();
  shardStop_.store(true);
  for (auto& sh : shards_) {
    // The counter is raised after shardStop_ is set, so a thread woken by it sees the stop.
    sh->go.fetch_add(1, std::memory_order_release);
    sh->go.notify_one();
  }
  for (auto& t : shardThreads_) t.join();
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

// Each character takes four random bits, giving a 128-bit id.
std::string RelayCore::makeSessionId() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string id(32, '0');
  for (char& c : id) c = kHex[rd() & 15];
  return id;
}

// Returns the SDP answer. An empty string means that the offer was refused or, with full set, that
// the session limit is reached. A bad ICE server URL or a failed peer connection throws instead.
std::string RelayCore::createSession(const std::string& offer, const std::string& userAgent,
                                     const std::string& query, std::string& sessionId, bool* full) {
  sessionId.clear();
  if (full) *full = false;
  // Garbage is refused before any socket or session is made; the parsed
  // offer is the one the session takes.
  std::string why;
  auto parsed = vxrtc::parseOffer(offer, &why);
  if (!parsed) {
    relayPrint("relay: invalid offer: %s\n", why.c_str());
    return "";
  }
  RelayConfig cfg;
  std::string mode;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    pruneSessions();
    // Sessions still being set up count too. With a limit of 500, 498 listed and 2 in progress,
    // the next offer is refused, so parallel requests cannot exceed the limit together.
    if (sessions_.size() + creating_ >= config_.maxSessions) {
      if (full) *full = true;
      return "";
    }
    ++creating_;
    cfg = config_;
    mode = codecMode_;
  }
  // Gives the reserved place back on every way out, exceptions included. On success this happens
  // after the session is listed, so the place is never uncounted in between.
  struct Release {
    RelayCore* core;
    ~Release() {
      std::lock_guard<std::mutex> lock(core->coreMutex_);
      --core->creating_;
    }
  } release{this};
  // Both "auto" and "av1" allow AV1; onTrack() falls back to H.264 when the offer has none.
  const bool av1Allowed = mode != "h264";

  vxrtc::Configuration rc;
  for (const auto& e : cfg.iceServers) {
    std::string err;
    auto server = vxrtc::IceServer::parse(e.url, &err);
    if (!server) throw std::runtime_error("ICE server URL: " + err);
    if (!e.user.empty()) {
      server->username = e.user;
      server->password = e.pass;
    }
    rc.iceServers.push_back(std::move(*server));
  }
  rc.port = cfg.icePort;
  rc.additionalHostAddresses = cfg.additionalHosts;
  rc.testDropVideoFraction = cfg.testDropVideoFraction;

  auto session = std::make_shared<Session>();
  session->id = makeSessionId();
  session->userAgent = userAgent;
  session->query = query;
  std::string err;
  auto pc = vxrtc::PeerConnection::create(rc, &err);
  if (!pc) throw std::runtime_error("peer connection: " + err);
  session->peerConnection = std::make_shared<RtcPeer>(pc);
  // The session owns the peer connection, so a shared pointer in its callback would form a cycle
  // and keep both alive.
  std::weak_ptr<Session> weak = session;
  pc->onTrack([this, weak, av1Allowed](std::shared_ptr<vxrtc::Track> t) { onTrack(t, weak, av1Allowed); });

  // The track callback is registered before this call because the tracks are set up while the
  // offer is applied. coreMutex_ must not be held here, as onTrack() locks it.
  if (!pc->setRemoteDescription(std::move(*parsed), &err)) {
    pc->close();
    return "";
  }
  auto answer = pc->localDescription();
  if (!answer) {
    pc->close();
    return "";
  }

  const char* kind;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    pruneSessions();
    // Listed only now, with its tracks in place, because the fan-out threads read them without a
    // lock.
    sessions_.push_back(session);
    kind = session->isAV1 ? "AV1" : (session->videoTrack ? "H264" : "ohne Video");
  }
  relayPrint("relay: %s Session neu -> %s (Modus %s)\n", session->id.substr(0, 6).c_str(), kind, mode.c_str());
  sessionId = session->id;
  return *answer;
}

void RelayCore::onTrack(const std::shared_ptr<vxrtc::Track>& track, const std::weak_ptr<Session>& weak,
                        bool av1Allowed) {
  // An expired session means that nobody is left to use the track.
  auto session = weak.lock();
  if (!session) return;
  auto media = track->description();
  std::shared_ptr<vxrtc::RtpPacketizationConfig> cfg;
  std::shared_ptr<vxrtc::RtpPacketizer> packetizer;
  bool video = false, av1 = false;
  if (media.type == "video") {
    video = true;
    int pt = av1Allowed ? firstPayloadType(media, "AV1") : -1;
    if (pt >= 0) {
      av1 = true;
      cfg = std::make_shared<vxrtc::RtpPacketizationConfig>(kSsrcAv1, "varnix-video", static_cast<uint8_t>(pt), 90000);
      packetizer = std::make_shared<vxrtc::AV1RtpPacketizer>(cfg, 1220);
    } else {
      pt = pickH264PayloadType(media);
      // No usable format leaves the session without this track; the offer itself is not refused
      // here.
      if (pt < 0) return;
      cfg = std::make_shared<vxrtc::RtpPacketizationConfig>(kSsrcH264, "varnix-video", static_cast<uint8_t>(pt), 90000);
      packetizer = std::make_shared<vxrtc::H264RtpPacketizer>(cfg, 1220);
    }
    // media is a local copy, so the added SSRC reaches the track only through setDescription().
    media.addSSRC(cfg->ssrc, cfg->cname);
    track->setDescription(media);
  } else if (media.type == "audio") {
    int pt = firstPayloadType(media, "opus");
    if (pt < 0) return;
    cfg = std::make_shared<vxrtc::RtpPacketizationConfig>(kSsrcOpus, "varnix-audio", static_cast<uint8_t>(pt), 48000);
    cfg->midExtensionId = media.extensionId(vxrtc::kMidExtensionUri);
    cfg->mid = media.mid;
    packetizer = std::make_shared<vxrtc::OpusRtpPacketizer>(cfg);
  } else {
    return;
  }
  packetizer->addToChain(std::make_shared<vxrtc::RtcpSrReporter>(cfg));
  packetizer->addToChain(std::make_shared<vxrtc::RtcpNackResponder>(512));
  // The reporter and the NACK responder are chained before the packetizer is handed to the track,
  // so the handler is complete when installed.
  track->setMediaHandler(packetizer);
  track->onMessage([](const uint8_t*, size_t) {});
  auto out = std::make_shared<RtcTrack>(track, cfg);
  // The lock covers only the hand-over to the session, not the packetizer setup before it.
  std::lock_guard<std::mutex> lock(coreMutex_);
  if (video) {
    session->videoTrack = out;
    session->isAV1 = av1;
  } else {
    session->audioTrack = out;
  }
}

// Does not test the session limit. The tracks must already be set, for the same reason as in
// createSession().
void RelayCore::addSession(std::shared_ptr<Session> session) {
  std::lock_guard<std::mutex> lock(coreMutex_);
  pruneSessions();
  sessions_.push_back(std::move(session));
}

// The caller holds coreMutex_. Sessions without a peer connection stay, as do those whose state
// query throws. A unit being sent keeps its own references, so removal here cannot free a session
// in use.
void RelayCore::pruneSessions() {
  std::erase_if(sessions_, [](const std::shared_ptr<Session>& s) {
    try {
      return s->peerConnection && s->peerConnection->failedOrClosed();
    } catch (...) {
      return false;
    }
  });
}

// Returns false for an unknown id. A unit already being fanned out may still go to the removed
// session, because fanOut() works on its own copy of the list.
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
    info.bytesSent = s->bytesSent.load(std::memory_order_relaxed);
    try {
      if (s->peerConnection) info.remoteCandidate = s->peerConnection->selectedRemoteCandidate();
    } catch (...) {
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Sessions waiting for a keyframe count as well, since they need their codec to get started.
// Sessions without video ask for neither.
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
  // Zero means that no unit has been handled yet. The time is taken when the worker handles a
  // unit, not when it is pushed.
  return lastMediaMs_ != 0 && monotonicMs() - lastMediaMs_ < kReadyWindowMs;
}

// Counts units that reached the worker; those dropped from a full queue are not included.
uint64_t RelayCore::bytesReceived() {
  std::lock_guard<std::mutex> lock(coreMutex_);
  return receivedBytes_;
}

// Anything but "h264" and "av1" becomes "auto", for example "vp9". Existing sessions keep their
// codec, as the mode is read only while a session is created.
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

// Applies to sessions created afterwards; createSession() works on a copy of the configuration.
void RelayCore::setIceConfig(std::vector<std::string> hosts, std::vector<IceServerEntry> servers) {
  std::lock_guard<std::mutex> lock(coreMutex_);
  config_.additionalHosts = std::move(hosts);
  config_.iceServers = std::move(servers);
}

RelayConfig RelayCore::config() {
  std::lock_guard<std::mutex> lock(coreMutex_);
  return config_;
}

// The observer runs on the worker thread after a unit is sent, so a slow one delays the next unit.
// A replaced observer may still be called for the unit in progress.
void RelayCore::setFanoutObserver(std::function<void(MediaKind, int64_t)> observer) {
  std::lock_guard<std::mutex> lock(coreMutex_);
  observer_ = std::move(observer);
}

// The bytes are copied, so the caller may reuse its buffer on return. Copying and the keyframe
// scan happen before the lock, to keep the queue free for the worker.
void RelayCore::push(MediaKind kind, const uint8_t* data, std::size_t size, int64_t pts) {
  MediaItem item;
  item.kind = kind;
  item.data = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  item.pts = pts;
  item.arrivalNs = monotonicNs();
  if (kind == MediaKind::H264)
    item.keyframe = isH264Keyframe(data, size);
  else if (kind == MediaKind::AV1)
    item.keyframe = isAv1Keyframe(data, size);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (mediaQueue_.size() >= kQueueLimit) {
      // Drop the oldest unit that is not a keyframe (the oldest of all when
      // only keyframes are queued). The next unit of a dropped video kind
      // re-arms its viewers' keyframe gate.
      auto victim = std::find_if(mediaQueue_.begin(), mediaQueue_.end(), [](const MediaItem& m) {
        return m.kind == MediaKind::Audio || !m.keyframe;
      });
      if (victim == mediaQueue_.end()) victim = mediaQueue_.begin();
      MediaKind dropped = victim->kind;
      auto next = mediaQueue_.erase(victim);
      if (dropped != MediaKind::Audio) {
        // With keyframe, delta A, audio and delta B of one codec queued, A is dropped and B gets
        // the gap mark. If no later unit of that kind is queued, pendingGap_ keeps the mark for
        // the next one pushed, which may be the current item.
        auto later = std::find_if(next, mediaQueue_.end(), [dropped](const MediaItem& m) { return m.kind == dropped; });
        if (later != mediaQueue_.end())
          later->gapBefore = true;
        else
          pendingGap_[static_cast<int>(dropped)] = true;
      }
      queueDrops_.fetch_add(1, std::memory_order_relaxed);
    }
    if (kind != MediaKind::Audio && pendingGap_[static_cast<int>(kind)]) {
      item.gapBefore = true;
      pendingGap_[static_cast<int>(kind)] = false;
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
      // The worker leaves only when the queue is empty, so units pushed before the stop are still
      // sent.
      queueCondition_.wait(lock, [this] { return !mediaQueue_.empty() || !running_.load(); });
      if (mediaQueue_.empty()) return;  // stopped and drained
      item = std::move(mediaQueue_.front());
      mediaQueue_.pop_front();
    }
    try {
      switch (item.kind) {
        case MediaKind::H264: sendH264(item); break;
        case MediaKind::AV1: sendAv1(item); break;
        default: sendAudio(item); break;
      }
    } catch (...) {
      // A unit that cannot be handled is dropped; the worker goes on.
    }
  }
}

// The caller holds coreMutex_, which guards both fields.
void RelayCore::noteMedia(std::size_t size) {
  receivedBytes_ += size;
  lastMediaMs_ = monotonicMs();
}

void RelayCore::sendH264(const MediaItem& item) { fanOut(item); }

void RelayCore::sendAv1(const MediaItem& item) {
  av1Seen_.store(true);
  fanOut(item);
}

void RelayCore::sendAudio(const MediaItem& item) { fanOut(item); }

void RelayCore::fanOut(const MediaItem& item) {
  // The sessions are taken under the core mutex; the sends run without it,
  // so WHEP and control requests never wait for the network, and the log
  // lines of this unit are written once everything is sent.
  std::vector<std::shared_ptr<Session>> targets;
  std::function<void(MediaKind, int64_t)> observer;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    noteMedia(item.data->size());
    // One counter per codec announces the gap to all of its sessions: each compares it with its
    // own gapsSeen in sendToSession().
    if (item.gapBefore) {
      if (item.kind == MediaKind::H264) ++h264Gaps_;
      if (item.kind == MediaKind::AV1) ++av1Gaps_;
    }
    targets = sessions_;
    observer = observer_;
  }
  const std::size_t total = targets.size();
  const std::size_t threads = shards_.size();
  // Rounds up to one thread per started share of sessions, at least 1 and at most all threads. If
  // a share were 10, 21 sessions would need (21 + 9) / 10 = 3 threads.
  std::size_t active = std::min(threads, std::max<std::size_t>(1, (total + kSessionsPerThread - 1) / kSessionsPerThread));
  // The item, the sessions and the zeroed done count must be in place before the cursor is stored.
  // The release store publishes them to any thread that claims an index.
  unitItem_ = &item;
  unitSessions_ = std::move(targets);
  unitDone_.store(0, std::memory_order_relaxed);
  // The total sits in the high half and the next index in the low half; three sessions start as
  // 0x0000000300000000. Keeping both in one atomic means that a late thread cannot pair an index
  // with another unit's total.
  unitCursor_.store(static_cast<uint64_t>(total) << 32, std::memory_order_release);
  for (std::size_t i = 1; i < active; ++i) {
    shards_[i]->go.fetch_add(1, std::memory_order_release);
    shards_[i]->go.notify_one();
  }
  claimSessions(shards_[0]->log);
  // Waits for completed sends, not merely claimed ones, because item and the session list must
  // outlive them. With no sessions the loop ends at once.
  for (uint32_t d; (d = unitDone_.load(std::memory_order_acquire)) != total;) unitDone_.wait(d);
  // Taken before the log is written, so a slow output does not count as fan-out time.
  int64_t doneNs = monotonicNs();
  std::string log;
  for (std::size_t i = 0; i < active; ++i) {
    log += shards_[i]->log;
    shards_[i]->log.clear();
  }
  // Threads that woke for an earlier unit and found nothing left wrote no
  // lines, but a late one may have; collect those too.
  for (std::size_t i = active; i < threads; ++i) {
    log += shards_[i]->log;
    shards_[i]->log.clear();
  }
  bool any = !unitSessions_.empty();
  unitSessions_.clear();
  unitItem_ = nullptr;
  relayWrite(log);
  if (observer && any) observer(item.kind, doneNs - item.arrivalNs);
}

void RelayCore::claimSessions(std::string& log) {
  for (;;) {
    // Each index goes to exactly one thread. With two sessions the claims return 0 and 1, and
    // further ones return 2 or more and end the loop. Faster threads simply claim more sessions.
    uint64_t v = unitCursor_.fetch_add(1, std::memory_order_acq_rel);
    uint32_t index = static_cast<uint32_t>(v);
    uint32_t total = static_cast<uint32_t>(v >> 32);
    if (index >= total) return;
    // The unit stays published until every claimed session is done.
    sendToSession(*unitSessions_[index], *unitItem_, log);
    // Every claimed session has to be counted here, or fanOut() would keep waiting. Only the last
    // one to finish wakes it.
    if (unitDone_.fetch_add(1, std::memory_order_acq_rel) + 1 == total) unitDone_.notify_one();
  }
}

void RelayCore::shardLoop(int index) {
  Shard& sh = *shards_[static_cast<std::size_t>(index)];
  pinFanoutThread(index);
  uint32_t seen = 0;
  for (;;) {
    // Returns at once if the counter moved since it was last read, so a wake during work is not
    // lost. Several wakes may merge into one pass, which is enough because the cursor shows what
    // is left.
    sh.go.wait(seen, std::memory_order_acquire);
    seen = sh.go.load(std::memory_order_acquire);
    if (shardStop_.load()) return;
    claimSessions(sh.log);
  }
}

// The plain session fields need no lock: one thread claims the session for a unit, and fanOut()
// waits for that unit before it publishes the next.
void RelayCore::sendToSession(Session& s, const MediaItem& item, std::string& log) {
  // Tracks are set while the offer is applied, before the session is
  // listed, so they are stable here.
  if (item.kind == MediaKind::Audio) {
    SessionTrack* track = s.audioTrack.get();
    if (!track || !track->isOpen()) return;
    // Audio waits for the video's first keyframe; once video has started it
    // keeps flowing even while video waits again after a gap.
    if (s.videoTrack && s.waitingForKeyframe.load() && !s.firstKeyframeLogged) return;
    if (!s.audioTsInit) {
      s.audioTs = track->startTimestamp();
      s.audioClock90 = 0;
      s.audioTsInit = true;
    } else {
      int64_t delta = item.pts - s.lastAudioPts;
      // Times are in 90 kHz ticks. A step backwards or of more than 10 seconds is taken as a break
      // in the source and replaced by 1800 ticks, or 20 ms.
      if (delta < 0 || delta > 900000) delta = 1800;
      s.audioClock90 += delta;
      // Converts 90 kHz to the 48 kHz Opus clock, so 1800 ticks become 960. Converting the running
      // sum avoids drift: three steps of 100 give 160, while rounding each one would give 3 * 53 =
      // 159.
      s.audioTs = track->startTimestamp() + static_cast<uint32_t>(static_cast<uint64_t>(s.audioClock90 * 8 / 15));
    }
    s.lastAudioPts = item.pts;
    try {
      if (track->send(item.data, s.audioTs))
        s.bytesSent.fetch_add(item.data->size(), std::memory_order_relaxed);
    } catch (...) {
    }
    return;
  }
  const bool av1 = item.kind == MediaKind::AV1;
  SessionTrack* track = s.videoTrack.get();
  // A session takes one video codec only, so units of the other are passed over.
  if (!track || s.isAV1 != av1 || !track->isOpen()) return;
  const uint64_t gaps = av1 ? av1Gaps_ : h264Gaps_;
  // After a dropped unit, later frames may refer to data the viewer never got, so the session
  // waits again. A keyframe that carries the gap mark passes straight away.
  if (s.gapsSeen != gaps) {
    s.gapsSeen = gaps;
    s.waitingForKeyframe.store(true);
  }
  if (s.waitingForKeyframe.load()) {
    // Skipped units leave lastVideoPts alone, so the next timestamp step covers the whole pause,
    // up to the limit below.
    if (!item.keyframe) return;
    s.waitingForKeyframe.store(false);
  }
  if (!s.firstKeyframeLogged) {
    // Besides limiting the line to one per session, this flag lets audio continue through later
    // video gaps.
    s.firstKeyframeLogged = true;
    char line[160];
    std::snprintf(line, sizeof line,
                  av1 ? "relay: %s AV1 erstes Keyframe durchgelassen (%zu Bytes)\n"
                      : "relay: %s H264 erstes IDR durchgelassen (%zu Bytes)\n",
                  s.id.substr(0, 6).c_str(), item.data->size());
    // The text goes into the claiming thread's own buffer, so no output happens between sends.
    log += line;
  }
  if (!s.videoTsInit) {
    s.videoTs = track->startTimestamp();
    s.videoTsInit = true;
  } else {
    int64_t delta = item.pts - s.lastVideoPts;
    // The same limits as for audio, with one frame at 30 per second as the replacement: a jump
    // from 93000 back to 5000 advances the timestamp by 3000.
    if (delta < 0 || delta > 900000) delta = 3000;
    // Unsigned addition wraps at 32 bits, as RTP timestamps do.
    s.videoTs += static_cast<uint32_t>(delta);
  }
  // Updated before the send, so a failed send does not distort the next step.
  s.lastVideoPts = item.pts;
  try {
    if (track->send(item.data, s.videoTs)) {
      s.bytesSent.fetch_add(item.data->size(), std::memory_order_relaxed);
      s.sentOk.fetch_add(1, std::memory_order_relaxed);
    } else {
      s.sentFail.fetch_add(1, std::memory_order_relaxed);
    }
  } catch (...) {
    s.exceptions.fetch_add(1, std::memory_order_relaxed);
  }
}

void RelayCore::printStatus() {
  // The lines are built under the lock and written after it: a stalled
  // reader of standard output must never hold up the core.
  std::string lines;
  {
    std::lock_guard<std::mutex> lock(coreMutex_);
    // A failed or closed session's counters are frozen: it is not running.
    pruneSessions();
    for (const auto& s : sessions_) {
      // The waiting state covers both a new viewer and one held back after a gap.
      const char* state =
          !s->videoTrack ? "kein-Video" : (s->waitingForKeyframe.load() ? "WARTET-AUF-KEYFRAME" : "laeuft");
      std::string remote;
      try {
        // A failing address query must not lose the session's line; the address is then shown as
        // "?".
        if (s->peerConnection) remote = s->peerConnection->remoteAddress();
      } catch (...) {
      }
      char line[512];
      std::snprintf(line, sizeof line, "relay: %s %s %s gesendet=%lluKB ok=%llu fehlgeschlagen=%llu ausnahmen=%llu %s\n",
                    s->id.substr(0, 6).c_str(), s->isAV1 ? "AV1" : "H264", state,
                    static_cast<unsigned long long>(s->bytesSent.load() / 1024),
                    static_cast<unsigned long long>(s->sentOk.load()), static_cast<unsigned long long>(s->sentFail.load()),
                    static_cast<unsigned long long>(s->exceptions.load()), remote.empty() ? "?" : remote.c_str());
      lines += line;
    }
  }
  relayWrite(lines);
}

}  // namespace vxrelay
