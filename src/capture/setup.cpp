// Sniffer set-up before capture: interface addresses, whitelist resolution, the
// local-only check and the capture filter.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/mutex.hpp"
#include "logging/log.hpp"
#include "capture/filter.hpp"
#include "capture/sniffer.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

constexpr int kExitFailure = 1;
constexpr std::string_view kAnyDevice = "any";
// Look-ups of the whitelist (forward and reverse) asked at the same time.
constexpr std::size_t kParallelLookups = 32;
// All the name look-ups of one instance's set-up answer within this, or not at all: a
// resolver that does not answer (each look-up would wait for its own time-outs, glibc's
// 5 s twice per server) neither holds the start, still as root, nor a stop. 30 s is
// room for some 50,000 look-ups at 20 ms each, 32 at a time.
constexpr auto kLookupBudget = std::chrono::seconds(30);
// How often a wait for look-ups looks for a stop request.
constexpr auto kLookupPoll = std::chrono::milliseconds(100);
constexpr const char* kLocalOnly = "Whitelist cannot contain just local addresses! Bailing out";

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Forward resolution: the address texts of `host`, in the resolver's order, no repeats.
Result<std::vector<std::string>> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) return Error(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, &freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    std::string text = addressText(a->ai_addr);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

// Reverse resolution: the fully qualified name, ending in a dot as resolvers write it.
Result<std::string> reverseResolve(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return Error::Static("not an address");
  }
  char host[NI_MAXHOST];
  if (int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
      rc != 0) {
    return Error(gai_strerror(rc));
  }
  std::string name = host;
  if (!name.ends_with('.')) name += '.';
  return name;
}

// Look-ups on threads of their own, a few at a time, waited for until a deadline or a
// stop request. A look-up cannot be cancelled: one still out then goes on alone, on its
// detached thread, which holds the batch's state (not the set-up's), and its answer is
// dropped.
template <typename T>
class LookupBatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LookupBatch(std::size_t questions) : state_(std::make_shared<State>(questions)) {}

  // Asks question `i` once fewer than kParallelLookups are out: `ask` runs on a thread
  // of its own. False, without asking, once the deadline has passed or a stop came.
  bool Ask(std::size_t i, std::function<Result<T>()> ask, Clock::time_point deadline,
           const std::function<bool()>& stopped) {
    State& st = *state_;
    {
      MutexLock lock(st.mu);
      while (st.out == kParallelLookups) {
        if (stopped() || Clock::now() >= deadline) return false;
        st.answered.WaitUntil(st.mu, std::min(deadline, Clock::now() + kLookupPoll));
      }
      if (stopped() || Clock::now() >= deadline) return false;
      ++st.out;
    }
    std::thread([state = state_, i, ask = std::move(ask)] {
      Result<T> answer = ask();
      MutexLock lock(state->mu);
      state->answers[i].emplace(std::move(answer));
      --state->out;
      state->answered.NotifyAll();
    }).detach();
    return true;
  }

  // Waits for every question asked, until the deadline or a stop; then the answers
  // (none for a question not asked or not answered).
  std::vector<std::optional<Result<T>>> Answers(Clock::time_point deadline, const std::function<bool()>& stopped) {
    State& st = *state_;
    MutexLock lock(st.mu);
    while (st.out > 0 && !stopped() && Clock::now() < deadline) {
      st.answered.WaitUntil(st.mu, std::min(deadline, Clock::now() + kLookupPoll));
    }
    return st.answers;
  }

 private:
  struct State {
    explicit State(std::size_t n) : answers(n) {}
    Mutex mu;
    CondVar answered;
    std::vector<std::optional<Result<T>>> answers ABSL_GUARDED_BY(mu);
    std::size_t out ABSL_GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

EndReason FathomSniffer::SetUp() {
  // The host cannot be used: main ends the process with this code once the task has ended.
  auto unusable = [](Error err) { return EndReason{std::move(err), kExitFailure}; };
  CaptureTask& task = lead();
  CaptureSource* source = &task.Source();
  AddressSet& hostIPs = task.HostIPs();
  if (!source->IsOpen()) {
    if (Error err = task.Open()) return EndReason{std::move(err)};
  }

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf) != 0) {
    log::Critical("Error getting interface details: {}", errbuf);
    return unusable(Error(errbuf));
  }
  std::unique_ptr<pcap_if_t, decltype(&pcap_freealldevs)> owner(devices, &pcap_freealldevs);
  std::vector<IPAddress> locals;
  bool found = false;
  // The "any" device captures every interface, and has no address of its own: every
  // address of every interface is local.
  const bool every = Iface == kAnyDevice;
  for (pcap_if_t* d = devices; d != nullptr; d = d->next) {
    const bool named = Iface == d->name;
    found |= named;
    if (!named && !every) continue;
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      // IPv4 and IPv6 alike; an IPv6 link-local address too (its zone is this device).
      auto ip = IPAddress::Parse(addressText(a->addr));
      if (!ip) continue;
      hostIPs.Insert(*ip);
      locals.push_back(*ip);
    }
  }
  if (!found && source->Live()) {
    log::Critical("Could not find interface details for: {}", Iface);
    return unusable(Errorf("Could not find interface details for: {}", Iface));
  }

  // Look-ups wait on the resolver, one round trip each: they are asked a few at a time,
  // each on a thread of its own, and their answers taken (and logged) in whitelist order.
  // Together they have kLookupBudget; a stop request ends the wait at once.
  const auto lookupDeadline = std::chrono::steady_clock::now() + kLookupBudget;
  const std::function<bool()> stopped = [this] { return StopRequested(); };
  std::size_t unanswered = 0;
  {
    LookupBatch<std::vector<std::string>> forward(config_.Hosts.size());
    for (std::size_t i = 0; i < config_.Hosts.size(); ++i) {
      if (!forward.Ask(i, [host = config_.Hosts[i]] { return resolve(host); }, lookupDeadline, stopped)) break;
    }
    const auto answers = forward.Answers(lookupDeadline, stopped);
    for (std::size_t i = 0; i < config_.Hosts.size(); ++i) {
      const std::string& host = config_.Hosts[i];
      if (!answers[i]) {
        ++unanswered;
        continue;
      }
      if (!*answers[i]) {
        log::Error("Error resolving name for: {}", host);
        continue;
      }
      for (const std::string& a : answers[i]->Value()) {
        config_.Ips.push_back(a);
        names_[a] = host;
        log::Info("{} resolving to: {}", host, a);
      }
    }
  }
  LookupBatch<std::string> reverseBatch(config_.Ips.size());
  std::vector<bool> wanted(config_.Ips.size(), false);  // a reverse look-up was due
  for (std::size_t i = 0; i < config_.Ips.size(); ++i) {
    const std::string& entry = config_.Ips[i];
    if (!IsIPLiteral(entry) || names_.contains(entry)) continue;
    if (!reverseBatch.Ask(i, [entry] { return reverseResolve(entry); }, lookupDeadline, stopped)) {
      for (std::size_t j = i; j < config_.Ips.size(); ++j) {
        wanted[j] = IsIPLiteral(config_.Ips[j]) && !names_.contains(config_.Ips[j]);
      }
      break;
    }
    wanted[i] = true;
  }
  const auto reverse = reverseBatch.Answers(lookupDeadline, stopped);
  std::vector<std::string> addresses, terms;
  bool localOnly = true;
  for (std::size_t i = 0; i < config_.Ips.size(); ++i) {
    const std::string& entry = config_.Ips[i];
    const auto ip = IPAddress::Parse(entry);
    if (!ip) {
      log::Error("Invalid whitelist address: {}", log::quoted(entry));
      continue;
    }
    if (std::find(locals.begin(), locals.end(), *ip) == locals.end()) localOnly = false;
    // Flows and tags show an address in one canonical text: an IPv6 literal written any
    // other way ("2001:DB8:0::1") is looked up and named under that text.
    const std::string text = ip->Text();
    addresses.push_back(text);
    terms.push_back("host " + text);
    if (wanted[i] && !reverse[i]) {
      ++unanswered;
    } else if (reverse[i] && !names_.contains(entry)) {
      const Result<std::string>& name = *reverse[i];
      if (!name) {
        log::Error("Problem looking up hostnames for: {}", entry);
      } else {
        names_[text] = name.Value();
        log::Info("{} resolving to: {}", name.Value(), entry);
      }
    } else if (text != entry) {
      if (auto named = names_.find(entry); named != names_.end()) names_.try_emplace(text, named->second);
    }
  }

  if (unanswered > 0) {
    if (StopRequested()) {
      log::Warn("Name look-ups for interface {} given up at a stop request: {} not answered", log::quoted(Iface),
                unanswered);
    } else {
      log::Warn("Name look-ups for interface {} not answered within {} s: {} left without a name (the addresses "
                "are whitelisted all the same)",
                log::quoted(Iface), std::chrono::seconds(kLookupBudget).count(), unanswered);
    }
  }

  if (localOnly) {
    Error err = Error::Static(kLocalOnly);
    log::Error("{} : [{}]", err, fmt::join(terms, " "));
    return EndReason{err};
  }
  task.SetWhitelist(AddressSetOf(addresses));

  const std::string base = Filter;
  Filter = BuildFilter(base, addresses, source->TakesVLAN());
  log::Info("Setting BPF filter: {}", Filter);
  if (Error err = source->SetFilter(Filter, base, addresses, Iface)) {
    log::Critical("error setting BPF filter: {}", err);
    return unusable(std::move(err));
  }
  return {};
}

}  // namespace fathom::capture
