/*
 * Announces this shell's group by UDP broadcast and remembers the groups heard from others.
 * setLanAnnounce stores what to announce and makes sure that one detached thread runs, which both
 * receives datagrams and sends the announcement at intervals. What it hears goes into a single
 * LanGroupsSeen, from which lanGroups and lanGroupsJson read the recent entries. The start, the
 * announced values and the heard groups each have their own mutex.
 */
#include "streaming/connect/lan.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "net/socket.h"

namespace vxshell {

namespace {

std::mutex lanStartMutex;
vxnet::Socket lanSocket = vxnet::kInvalidSocket;  // set once under lanStartMutex, never closed
std::atomic<bool> lanRunning{false};

std::mutex announceMutex;
std::string announceCode, announceName, announceId;  // under announceMutex

LanGroupsSeen& lanGroupsSeen() {
  static LanGroupsSeen seen;
  return seen;
}

void sendAnnouncement() {
  LanAnnouncement a;
  {
    std::lock_guard<std::mutex> lock(announceMutex);
    // Copied under the lock and sent after it, so setLanAnnounce never waits for the network. An
    // empty group, as clearLanAnnounce leaves it, sends nothing while listening goes on.
    a = {announceCode, announceId, announceName};
  }
  if (a.group.empty()) return;
  const std::string bytes = encodeLanAnnouncement(a);
  for (const std::string& target : lanAnnounceTargets()) {
    auto to = vxnet::SockAddr::parse(target, kLanPort);
    if (to) vxnet::sendTo(lanSocket, *to, bytes.data(), bytes.size());  // failures: the next cycle tries again
  }
}

void lanDiscoveryThread(vxnet::Socket s) {
  // One byte more than the longest datagram taken: a datagram that fills
  // the buffer was longer and is dropped.
  std::array<char, kLanDatagramMax + 1> buf;
  // Makes the first pass send at once, even when the clock still reads less than one interval.
  bool cycled = false;
  std::uint64_t lastCycle = 0;
  while (lanRunning.load()) {
    vxnet::SockAddr from;
    long n = vxnet::receiveFrom(s, buf.data(), buf.size(), from, 1000);
    // A failing socket may return immediately; the pause keeps the loop from spinning.
    if (n < 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (n > 0 && static_cast<std::size_t>(n) <= kLanDatagramMax) {
      std::string own;
      {
        std::lock_guard<std::mutex> lock(announceMutex);
        own = announceId;
      }
      auto heard = parseLanAnnouncement(std::string_view(buf.data(), static_cast<std::size_t>(n)), own);
      if (heard) lanGroupsSeen().heard(*heard, tickMs());
    }
    const std::uint64_t now = tickMs();
    if (!cycled || now - lastCycle >= kLanAnnounceMs) {
      cycled = true;
      lastCycle = now;
      sendAnnouncement();
    }
  }
}

}  // namespace

// The caller holds mutex_. An entry exactly kLanForgetMs old still stays.
void LanGroupsSeen::dropOld(std::uint64_t nowMs) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (nowMs - it->second.tick > kLanForgetMs)
      it = seen_.erase(it);
    else
      ++it;
  }
}

void LanGroupsSeen::heard(const LanHeard& group, std::uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = seen_.find(group.code);
  // A known code is refreshed even when the table is full. A new one first makes old entries give
  // way and is ignored if none was old enough.
  if (it == seen_.end() && seen_.size() >= kLanGroupsMax) {
    dropOld(nowMs);
    if (seen_.size() >= kLanGroupsMax) return;
  }
  seen_[group.code] = Entry{group.name, nowMs};
}

std::vector<std::pair<std::string, std::string>> LanGroupsSeen::current(std::uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropOld(nowMs);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(seen_.size());
  for (const auto& [code, e] : seen_) out.emplace_back(code, e.name);
  return out;
}

void startLanDiscovery() {
  std::lock_guard<std::mutex> lock(lanStartMutex);
  if (lanSocket != vxnet::kInvalidSocket) return;
  vxnet::Socket s = vxnet::udpBind(vxnet::SockAddr::anyV4(kLanPort));
  if (s == vxnet::kInvalidSocket) return;  // the port is taken: a later call tries again
  if (!vxnet::setBroadcast(s, true)) {
    vxnet::closeSocket(s);
    return;
  }
  // Set before the thread starts, because sendAnnouncement uses this variable and not the thread's
  // parameter.
  lanSocket = s;
  lanRunning = true;
  try {
    std::thread(lanDiscoveryThread, s).detach();
  } catch (...) {
    // No thread: the socket stays open and nothing is heard or sent.
  }
}

void setLanAnnounce(const std::string& code, const std::string& name, const std::string& memberId) {
  {
    std::lock_guard<std::mutex> lock(announceMutex);
    announceCode = code;
    announceName = name;
    announceId = memberId;
  }
  // The values are in place before the thread can start, so its first cycle already announces
  // them.
  startLanDiscovery();
}

void clearLanAnnounce() {
  std::lock_guard<std::mutex> lock(announceMutex);
  announceCode.clear();
}

std::vector<std::pair<std::string, std::string>> lanGroups() { return lanGroupsSeen().current(tickMs()); }

nlohmann::json lanGroupsJson() {
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& [code, name] : lanGroups()) groups.push_back({{"code", code}, {"name", name}});
  return groups;
}

std::vector<std::string> broadcastAddressesOf(const std::vector<vxnet::InterfaceAddress>& list) {
  std::vector<std::string> out{"255.255.255.255"};
  for (const auto& ia : list) {
    if (!ia.up || ia.loopback || !ia.address.isV4()) continue;
    if (ia.prefixLength < 1 || ia.prefixLength > 32) continue;
    const auto& b = ia.address.bytes();  // IPv4-mapped: the address in the last 4 bytes
    std::uint32_t a = (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) | b[15];
    std::uint32_t host = ia.prefixLength == 32 ? 0 : (0xFFFFFFFFu >> ia.prefixLength);
    a |= host;
    const std::uint8_t v4[4] = {std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)};
    out.push_back(vxnet::SockAddr::fromV4(v4, 0).ip());
  }
  return out;
}

std::vector<std::string> broadcastAddresses() { return broadcastAddressesOf(vxnet::interfaceAddresses()); }

std::vector<std::string> lanAnnounceTargets() {
  const char* env = std::getenv("VARNIX_LAN_BROADCAST");
  // A set variable replaces the computed addresses entirely. Only its address is used, since
  // sendAnnouncement adds kLanPort itself.
  if (env && *env) {
    auto a = vxnet::SockAddr::parse(env, kLanPort);
    if (a && a->isV4()) return {a->ip()};
    return {};  // not an IPv4 literal: nothing is sent
  }
  return broadcastAddresses();
}

}  // namespace vxshell
