#include "core/system/verbindungseigner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <memory>
#include <vector>

namespace tarnello::sys {
namespace {

class Griff {
 public:
  explicit Griff(HANDLE h = nullptr) : h_(h) {}
  ~Griff() {
    if (h_) CloseHandle(h_);
  }
  Griff(const Griff&) = delete;
  Griff& operator=(const Griff&) = delete;
  HANDLE* ziel() { return &h_; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The user of a process's token as a SID; empty when it cannot be read.
std::vector<unsigned char> nutzer_von(HANDLE prozess) {
  Griff token;
  if (!OpenProcessToken(prozess, TOKEN_QUERY, token.ziel())) return {};
  DWORD groesse = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &groesse);
  if (groesse == 0) return {};
  std::vector<unsigned char> puffer(groesse);
  if (!GetTokenInformation(token.get(), TokenUser, puffer.data(), groesse, &groesse)) return {};
  PSID sid = reinterpret_cast<const TOKEN_USER*>(puffer.data())->User.Sid;
  if (!IsValidSid(sid)) return {};
  const DWORD laenge = GetLengthSid(sid);
  const auto* b = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(b, b + laenge);
}

// The process that owns the TCP connection from `lokal` to `fern`, from the
// system's connection table; absent when there is no such row.
std::optional<DWORD> tcp_eigentuemer(const sockaddr_in& lokal, const sockaddr_in& fern) {
  DWORD groesse = 0;
  std::unique_ptr<unsigned char[]> puffer;
  DWORD r = ERROR_INSUFFICIENT_BUFFER;
  // New connections may grow the table between the size query and the read.
  for (int versuch = 0; versuch < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++versuch) {
    puffer = groesse ? std::make_unique<unsigned char[]>(groesse) : nullptr;
    r = GetExtendedTcpTable(puffer.get(), &groesse, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (r != NO_ERROR || !puffer) return std::nullopt;
  const auto* tabelle = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(puffer.get());
  // Addresses and ports stand in the table in network order, as in sockaddr_in.
  for (DWORD i = 0; i < tabelle->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& z = tabelle->table[i];
    if (z.dwLocalAddr == lokal.sin_addr.s_addr && (z.dwLocalPort & 0xFFFF) == lokal.sin_port &&
        z.dwRemoteAddr == fern.sin_addr.s_addr && (z.dwRemotePort & 0xFFFF) == fern.sin_port)
      return z.dwOwningPid;
  }
  return std::nullopt;
}

}  // namespace

// The relay logs in with the owner's camera password: only a client of the
// same user (our ffmpeg) may use it, not another account on this PC. The
// peer's process is found in the connection table, its user in its token; a
// process of another user whose token we may not open counts as foreign.
bool vom_selben_nutzer(std::intptr_t verbindung) {
  const auto s = static_cast<SOCKET>(verbindung);
  sockaddr_in peer{}, selbst{};
  int lp = sizeof peer, ls = sizeof selbst;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &lp) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&selbst), &ls) != 0 || peer.sin_family != AF_INET)
    return false;
  const auto pid = tcp_eigentuemer(peer, selbst);
  if (!pid) return false;
  const auto eigener = nutzer_von(GetCurrentProcess());
  if (eigener.empty()) return false;
  if (*pid == GetCurrentProcessId()) return true;
  const Griff prozess(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!prozess.get()) return false;
  const auto fremder = nutzer_von(prozess.get());
  return !fremder.empty() && EqualSid(const_cast<unsigned char*>(fremder.data()),
                                      const_cast<unsigned char*>(eigener.data()));
}

}  // namespace tarnello::sys
