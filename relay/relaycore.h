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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxrelay {

struct IceServerEntry {
  std::string url;   // "stun:" or "turn:" URL
  std::string user;  // may be empty
  std::string pass;  // may be empty
};

struct RelayConfig {
  uint16_t icePort = 8189;                   // the one UDP port of all ICE traffic
  std::vector<std::string> additionalHosts;  // extra host candidates of later answers
  std::vector<IceServerEntry> iceServers;    // STUN/TURN servers of later sessions
};

enum class MediaKind { H264 = 0, AV1 = 1, Audio = 2 };

struct MediaItem {
  MediaKind kind = MediaKind::H264;
  std::vector<uint8_t> data;  // a copy of the unit
  int64_t pts = 0;            // 90 kHz; 0 when the PES had none
};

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
    bool waitingForKeyframe = true;
    bool isAV1 = false;
    int64_t lastVideoPts = 0;
    int64_t lastAudioPts = 0;
    bool videoTsInit = false;
    bool audioTsInit = false;
    uint32_t videoTs = 0;
    uint32_t audioTs = 0;
    uint64_t bytesSent = 0;
    uint64_t sentOk = 0;
    uint64_t sentFail = 0;
    uint64_t exceptions = 0;
    bool firstKeyframeLogged = false;
  };

  explicit RelayCore(RelayConfig config);
  ~RelayCore();
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  // Answer SDP for a WHEP offer, "" when no session can be made from it.
  std::string createSession(const std::string& offer, const std::string& userAgent, const std::string& query,
                            std::string& sessionId);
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

  static std::string makeSessionId();

 private:
  void push(MediaKind kind, const uint8_t* data, std::size_t size, int64_t pts);
  void workerLoop();
  void sendH264(const uint8_t* data, std::size_t size, int64_t pts);
  void sendAv1(const uint8_t* data, std::size_t size, int64_t pts);
  void sendAudio(const uint8_t* data, std::size_t size, int64_t pts);
  // Accounts one unit handed to the fan-out; the caller holds coreMutex_.
  void noteMedia(std::size_t size);
  // Removes failed and closed sessions; the caller holds coreMutex_.
  void pruneSessions();

  std::deque<MediaItem> mediaQueue_;
  std::mutex queueMutex_;
  std::condition_variable queueCondition_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> queueDrops_{0};
  std::thread worker_;

  RelayConfig config_;
  std::mutex coreMutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
  uint64_t receivedBytes_ = 0;
  int64_t lastMediaMs_ = 0;
  std::atomic<bool> av1Seen_{false};
  std::string codecMode_ = "h264";
};

// Monotonic clock in milliseconds.
int64_t monotonicMs();

}  // namespace vxrelay
