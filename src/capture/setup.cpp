// Sniffer set-up before capture: interface addresses, whitelist resolution, the
// local-only check and the capture filter.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.hpp"
#include "capture/filter.hpp"
#include "capture/sniffer.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

constexpr int kExitFailure = 1;
constexpr std::string_view kAnyDevice = "any";
// Reverse look-ups of the whitelist asked at the same time.
constexpr std::size_t kParallelLookups = 16;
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
Error resolve(const std::string& host, std::vector<std::string>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) return Error(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, &freeaddrinfo);
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    std::string text = addressText(a->ai_addr);
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return {};
}

// Reverse resolution: the fully qualified name, ending in a dot as resolvers write it.
Error reverseResolve(const std::string& address, std::string& name) {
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
  name = host;
  if (!name.ends_with('.')) name += '.';
  return {};
}

}  // namespace

Error FathomSniffer::SetUp() {
  // The process cannot go on: main ends it with this code once the task has ended.
  auto fatal = [&](int code) { fatalCode_.store(code, std::memory_order_release); };
  CaptureTask& task = lead();
  CaptureSource* source = &task.Source();
  AddressSet& hostIPs = task.HostIPs();
  if (!source->IsOpen()) {
    if (Error err = task.Open()) return err;
  }

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, errbuf) != 0) {
    log::Critical("Error getting interface details: {}", errbuf);
    fatal(kExitFailure);
    return Error(errbuf);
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
    fatal(kExitFailure);
    return Errorf("Could not find interface details for: {}", Iface);
  }

  for (const std::string& host : config_.Hosts) {
    std::vector<std::string> addresses;
    if (Error err = resolve(host, addresses)) {
      log::Error("Error resolving name for: {}", host);
      continue;
    }
    for (const std::string& a : addresses) {
      config_.Ips.push_back(a);
      names_[a] = host;
      log::Info("{} resolving to: {}", host, a);
    }
  }

  // Reverse look-ups wait on the resolver, one round trip each: they are all asked at
  // once, a few at a time, and their results taken (and logged) in whitelist order.
  struct Reverse {
    std::string name;
    bool failed = false;
  };
  std::vector<std::future<Reverse>> reverse(config_.Ips.size());
  {
    std::size_t inFlight = 0;
    for (std::size_t i = 0; i < config_.Ips.size(); ++i) {
      const std::string& entry = config_.Ips[i];
      if (!IsIPLiteral(entry) || names_.contains(entry)) continue;
      if (inFlight == kParallelLookups) {
        // A full batch: let it finish before asking more.
        for (std::size_t j = 0; j < i; ++j) {
          if (reverse[j].valid()) reverse[j].wait();
        }
        inFlight = 0;
      }
      reverse[i] = std::async(std::launch::async, [entry] {
        Reverse r;
        r.failed = static_cast<bool>(reverseResolve(entry, r.name));
        return r;
      });
      ++inFlight;
    }
  }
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
    if (reverse[i].valid() && !names_.contains(entry)) {
      Reverse r = reverse[i].get();
      if (r.failed) {
        log::Error("Problem looking up hostnames for: {}", entry);
      } else {
        names_[text] = r.name;
        log::Info("{} resolving to: {}", r.name, entry);
      }
    } else if (text != entry) {
      if (auto named = names_.find(entry); named != names_.end()) names_.try_emplace(text, named->second);
    }
  }

  if (localOnly) {
    Error err = Error::Static(kLocalOnly);
    log::Error("{} : [{}]", err, fmt::join(terms, " "));
    return err;
  }
  task.SetWhitelist(AddressSetOf(addresses));

  const std::string base = Filter;
  Filter = BuildFilter(base, addresses, source->TakesVLAN());
  log::Info("Setting BPF filter: {}", Filter);
  if (Error err = source->SetFilter(Filter, base, addresses, Iface)) {
    log::Critical("error setting BPF filter: {}", err);
    fatal(kExitFailure);
    return err;
  }
  return {};
}

}  // namespace fathom::capture
