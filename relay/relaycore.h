// The relay's core: ICE configuration, codec mode, the list of viewer
// sessions, the bounded media queue with its worker thread, and the state
// that the control API reports (bytes received, media flowing, codecs the
// viewers need).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxrtc {
class Track;
}

namespace vxrelay {

struct IceServerEntry {
  std::string url;   // "stun:" or "turn:" URL
  std::string user;  // may be empty
  std::string pass;  // may be empty
};

struct RelayConfig {
  uint16_t icePort = 8189;                   // the one UDP port of all ICE traffic
  std::size_t maxSessions = 500;             // cap on concurrent viewer sessions
  int fanoutThreads = 0;                     // 0: one per core, at most kMaxFanoutThreads
  double testDropVideoFraction = 0.0;        // test only: outgoing video packets dropped
  std::vector<std::string> additionalHosts;  // extra host candidates of later answers
  std::vector<IceServerEntry> iceServers;    // STUN/TURN servers of later sessions
};

enum class MediaKind { H264 = 0, AV1 = 1, Audio = 2 };

struct MediaItem {
  MediaKind kind = MediaKind::H264;
  // A copy of the unit, shared by the viewers' tracks (which may keep it
  // for retransmissions after the fan-out).
  std::shared_ptr<const std::vector<uint8_t>> data;
  int64_t pts = 0;            // 90 kHz; 0 when the PES had none
  bool keyframe = false;      // video: IDR access unit / temporal unit with a sequence header
  // A unit of the same kind before this one was dropped from the full
  // queue: viewers of this codec wait for the next keyframe again.
  bool gapBefore = false;
  int64_t arrivalNs = 0;  // monotonic time of the push
};

// Keyframe tests of the fan-out gate.
bool isH264Keyframe(const uint8_t* data, std::size_t size);
bool isAv1Keyframe(const uint8_t* data, std::size_t size);

// Snapshot of one session for the control API.
struct SessionInfo {
  std::string id;
  std::string remoteCandidate;  // "type/udp/address/port" of the selected pair, "" before one
  std::string userAgent;
  std::string query;
  uint64_t bytesSent = 0;
};

// What a session needs of its viewer's peer connection.
class SessionPeer {
 public:
  virtual ~SessionPeer() = default;
  // The connection has failed or was closed; the next prune removes it.
  virtual bool failedOrClosed() const = 0;
  virtual void close() = 0;
  // "type/udp/address/port" of the selected remote candidate, "" without one.
  virtual std::string selectedRemoteCandidate() const = 0;
  // The viewer's address for the status line, "" when unknown.
  virtual std::string remoteAddress() const = 0;
};

// One outgoing media track of a session.
class SessionTrack {
 public:
  virtual ~SessionTrack() = default;
  virtual bool isOpen() const = 0;
  // First RTP timestamp of the track (random per track).
  virtual uint32_t startTimestamp() const = 0;
  // Sends one unit stamped with this RTP timestamp; false when nothing was
  // sent. Called by one fan-out thread at a time per session. The track
  // may keep a reference to the unit.
  virtual bool send(const std::shared_ptr<const std::vector<uint8_t>>& unit, uint32_t timestamp) = 0;
};

class RelayCore {
 public:
  static constexpr std::size_t kQueueLimit = 240;
  static constexpr int64_t kReadyWindowMs = 3000;

  // One WHEP viewer; shared so that transport callbacks can hold weak
  // references.
  struct Session {
    std::string id;  // 32 lower-case hex digits
    std::string userAgent;
    std::string query;
    std::shared_ptr<SessionPeer> peerConnection;
    std::shared_ptr<SessionTrack> videoTrack;
    std::shared_ptr<SessionTrack> audioTrack;
    // Read by the status and list queries while a fan-out thread sends, so
    // the gate and the counters are atomic.
    std::atomic<bool> waitingForKeyframe{true};
    bool isAV1 = false;
    int64_t lastVideoPts = 0;
    int64_t lastAudioPts = 0;
    bool videoTsInit = false;
    bool audioTsInit = false;
    uint32_t videoTs = 0;
    uint32_t audioTs = 0;
    // 90 kHz ticks of audio since the first frame; the 48 kHz RTP clock is
    // derived from the sum, so rounding of single steps never accumulates.
    int64_t audioClock90 = 0;
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> sentOk{0};
    std::atomic<uint64_t> sentFail{0};
    std::atomic<uint64_t> exceptions{0};
    bool firstKeyframeLogged = false;
    // Count of video gaps (units dropped from the full queue) already seen.
    uint64_t gapsSeen = 0;
  };

  static constexpr int kMaxFanoutThreads = 14;
  // Sessions per fan-out thread before another thread joins in. A viewer's
  // unit takes ~40-80 µs here and a woken thread starts 0.05-0.5 ms late
  // (more on a virtual machine), so at 50 viewers 9 threads gave the lowest
  // added latency; with 4 per thread the CPU per packet rose by a quarter
  // (more threads sending with cold caches) for no gain.
  static constexpr std::size_t kSessionsPerThread = 6;

  explicit RelayCore(RelayConfig config);
  ~RelayCore();
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  // Answer SDP for a WHEP offer, "" when no session can be made from it
  // (then `full` tells whether the session cap was the reason). Throws for
  // an unusable ICE server URL or a transport that cannot be opened.
  std::string createSession(const std::string& offer, const std::string& userAgent, const std::string& query,
                            std::string& sessionId, bool* full = nullptr);

  // Registers a session that the WebRTC side has negotiated.
  void addSession(std::shared_ptr<Session> session);
  // Closes and removes the session with exactly this id; false without one.
  bool kickSession(const std::string& id);
  std::vector<SessionInfo> listSessions();
  void needFlags(bool& needH264, bool& needAV1);
  bool isReady();
  uint64_t bytesReceived();
  bool av1Seen() const { return av1Seen_.load(); }
  void setCodecMode(const std::string& mode);
  std::string codecMode();
  void setIceConfig(std::vector<std::string> hosts, std::vector<IceServerEntry> servers);
  RelayConfig config();

  // Ingest side (ingest thread): copy one unit into the queue.
  void pushH264(const uint8_t* data, std::size_t size, int64_t pts);
  void pushAv1(const uint8_t* data, std::size_t size, int64_t pts);
  void pushAudio(const uint8_t* data, std::size_t size, int64_t pts);
  uint64_t queueDrops() const { return queueDrops_.load(std::memory_order_relaxed); }

  // One status line per session (diagnostics).
  void printStatus();

  // Benchmarks: called on the worker after each unit's fan-out with the
  // nanoseconds from its arrival to its last packet handed to the kernel.
  void setFanoutObserver(std::function<void(MediaKind, int64_t)> observer);

  static std::string makeSessionId();

 private:
  void push(MediaKind kind, const uint8_t* data, std::size_t size, int64_t pts);
  void workerLoop();
  void sendH264(const MediaItem& item);
  void sendAv1(const MediaItem& item);
  void sendAudio(const MediaItem& item);
  // Sends one unit to the sessions, split over the fan-out threads.
  void fanOut(const MediaItem& item);
  // One session's part of the fan-out; appends log lines to `log`.
  void sendToSession(Session& s, const MediaItem& item, std::string& log);
  void shardLoop(int index);
  // Called for each media section of an offer: sets up the outgoing track.
  void onTrack(const std::shared_ptr<vxrtc::Track>& track, const std::weak_ptr<Session>& session, bool av1Allowed);
  // Accounts one unit handed to the fan-out; the caller holds coreMutex_.
  void noteMedia(std::size_t size);
  // Removes failed and closed sessions; the caller holds coreMutex_.
  void pruneSessions();

  std::deque<MediaItem> mediaQueue_;
  std::mutex queueMutex_;
  std::condition_variable queueCondition_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> queueDrops_{0};
  // A video unit of this kind (H264, AV1) was dropped with no later unit of
  // its kind queued: the next one pushed carries the gap mark.
  bool pendingGap_[2] = {false, false};
  std::thread worker_;

  RelayConfig config_;
  std::mutex coreMutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
  uint64_t receivedBytes_ = 0;
  int64_t lastMediaMs_ = 0;
  std::atomic<bool> av1Seen_{false};
  std::string codecMode_ = "h264";
  std::size_t creating_ = 0;  // sessions being negotiated (counted against the cap)

  // Video gaps from the full queue, per codec (incremented on the worker).
  uint64_t h264Gaps_ = 0;
  uint64_t av1Gaps_ = 0;

  // Fan-out threads: the worker publishes each unit (item and session list)
  // and wakes as many threads as the sessions need; the worker and every
  // woken thread then claim sessions one at a time until none is left, and
  // the worker waits until all claimed sessions are sent. A thread that
  // wakes late (a busy or halted CPU) simply finds less or nothing to do.
  struct Shard {
    std::string log;
    std::atomic<uint32_t> go{0};  // bumped once per unit handed to the thread
  };
  // Claims: bits 0-31 the next session index, bits 32-63 the unit's session
  // count, so that a claim made against an older unit can never be taken
  // for one of the current unit.
  void claimSessions(std::string& log);
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<std::thread> shardThreads_;
  const MediaItem* unitItem_ = nullptr;
  std::vector<std::shared_ptr<Session>> unitSessions_;
  std::atomic<uint64_t> unitCursor_{0};
  std::atomic<uint32_t> unitDone_{0};
  std::atomic<bool> shardStop_{false};
  std::function<void(MediaKind, int64_t)> observer_;
};

// Monotonic clock in milliseconds.
int64_t monotonicMs();

}  // namespace vxrelay
