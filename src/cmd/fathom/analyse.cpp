/*
 * Turns capture files into RTT figures per flow and per peer. Prepare checks the flags and fills
 * two parallel lists, one capture instance and one Collector per file, and NewSniffer hooks each
 * sniffer to the next Collector in that order. While the sniffers run, their sample hook feeds
 * Collector::add, and Progress polls the sniffers' published counts. Finish stops the progress
 * line, sorts the collected samples and hands the collectors to the printer for the chosen format.
 * The calls have to come in the order Prepare, NewSniffer once per instance, Started, Finish,
 * since each uses what the one before has set up.
 */
#include "cmd/fathom/analyse.hpp"

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/ip_address.hpp"
#include "base/rtt_sketch.hpp"
#include "cmd/fathom/instance.hpp"
#include "logging/log.hpp"
#include "capture/capture_source.hpp"

namespace fathom::cmd {
namespace {

constexpr std::string_view kDefaultLevel = "warning";
// The example configuration's: a flow is forgotten after 5 minutes without a segment,
// or 5 s after its close.
constexpr int64_t kIdleTTLSeconds = 300;
constexpr int64_t kCloseTTLSeconds = 5;
// The configuration parser's fault for a file without instances, which is no fault
// here: only init_config is read.
constexpr std::string_view kNoInstancesFault = "No sniffing interfaces specified.";
constexpr std::string_view kStandardInput = "-";
// The progress line is written at most this often.
constexpr auto kProgressPeriod = std::chrono::milliseconds(100);
constexpr double kBytesPerMiB = 1 << 20;
constexpr int kPercent = 100;

// Nanoseconds to milliseconds: 1500000 gives 1.5. There is an overload for each type the figures
// come in; an int64_t argument would be ambiguous between the two.
double millis(uint64_t nanos) { return static_cast<double>(nanos) / kNanosPerMilli; }
double millis(double nanos) { return nanos / kNanosPerMilli; }

// Nearest rank ceil(n * p / 100) of sorted values (the smallest for rank 1 and below).
uint64_t nearestRank(const std::vector<uint64_t>& sorted, uint64_t percent) {
  // No samples give 0; this also keeps the clamp below from being called with an upper bound of 0
  // under its lower bound of 1.
  if (sorted.empty()) return 0;
  const uint64_t n = sorted.size();
  // Adding 99 before the integer division rounds up. For 10 values, percent 50 gives (500 + 99) /
  // 100 = 5, the fifth smallest, and percent 99 gives (990 + 99) / 100 = 10, the largest.
  uint64_t rank = (n * percent + kPercent - 1) / kPercent;
  rank = std::clamp<uint64_t>(rank, 1, n);
  return sorted[rank - 1];
}

// A JSON string: quotes, backslashes and control bytes escaped.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// A CSV field (RFC 4180): quoted when it holds a separator, a quote or a line break.
std::string csvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (const char c : s) {
    // A quote inside the field is doubled, so a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The reports of a sniffer with no agent to send to: taken off the queue (a capture
// file waits for room) and dropped.
class DroppingReporter final : public handover::Reporting {
 public:
  explicit DroppingReporter(handover::ReportQueue& queue)
      : queue_(queue), task_([this] {
          handover::ReportQueue::Item item;
          // The loop ends when Pop returns false. Stop counts on this happening after Close, or
          // its join would not return.
          while (queue_.Pop(item)) {
            if (item.snapshot) queue_.Recycle(std::move(*item.snapshot));
            // Moving the snapshot's content out leaves item.snapshot itself set, so the item is
            // emptied here and each Pop starts from a blank one.
            item = {};
          }
        }) {}
  ~DroppingReporter() override { Stop(); }
  Error Stop() override {
    // Makes Stop repeatable: after the first call the thread is no longer joinable, so the call
    // from the destructor does nothing. The queue is closed before the join because the thread may
    // be waiting in Pop.
    if (task_.joinable()) {
      queue_.Close();
      task_.join();
    }
    return {};
  }

 private:
  handover::ReportQueue& queue_;
  std::jthread task_;
};

}  // namespace

config::InitConfig AnalysisDefaults() {
  config::InitConfig init;
  init.IdleTTL = kIdleTTLSeconds;
  init.ExpTTL = kCloseTTLSeconds;
  return init;
}

// ---------------------------------------------------------------- one file's figures

// Every sample of one file, as its capture task takes them. A flow record's first
// sample begins a row (a flow that expired and came back is a new flow, as in the
// daemon's summary); each row keeps the figures the daemon keeps, copied from the
// record, and its samples for exact percentiles. Peers are counted as the daemon's
// per-peer figures count them: one sketch of all their flows' samples.
class Analysis::Collector {
 public:
  struct FlowRow {
    handover::FlowKey key;
    // Index into peers_. Rows refer to each other by index because the vectors move their elements
    // as they grow.
    uint32_t peer = 0;
    uint64_t samples = 0, mean = 0, jitter = 0, min = 0, max = 0, last = 0;  // ns
    std::vector<uint64_t> rtts{};  // floored at 1 us, as min and the sketches count them
  };
  struct PeerRow {
    handover::PeerKey key;
    RTTSketch rtt;
    uint64_t flows = 0;
  };
  struct Sample {
    int64_t at;  // capture time of the echo, ns since the Unix epoch
    uint64_t rtt;
    // Index into flows_. It stays right to the end because rows are only appended, not removed or
    // reordered.
    uint32_t flow;
  };

  Collector(std::string path, int64_t size, bool keepSamples)
      : path_(std::move(path)), size_(size), keepSamples_(keepSamples) {}

  // A plain function with a context pointer, as the sample hook takes it; self must be the
  // Collector that NewSniffer passed along with it.
  static void OnSample(void* self, const flows::TCPAccounting& flow, int64_t capturedAt, uint64_t rtt) {
    static_cast<Collector*>(self)->add(flow, capturedAt, rtt);
  }

  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }
  // The sniffer that reads it, for the progress line.
  const capture::FathomSniffer* sniffer = nullptr;
  std::vector<FlowRow>& Flows() { return flows_; }
  const std::vector<PeerRow>& Peers() const { return peers_; }
  const std::vector<Sample>& Samples() const { return samples_; }

 private:
  // Takes one sample, after the flow record has counted it: the record's running figures overwrite
  // those of the row, while the sample itself is added to the row's list and to the peer's sketch.
  // Takes no lock, so one Collector must not be fed from two threads.
  void add(const flows::TCPAccounting& flow, int64_t capturedAt, uint64_t rtt) {
    const handover::FlowKey key = flow.Key();
    auto at = current_.find(key);
    // A count of 1 marks a fresh record even when the key is known. If a flow expires after 40
    // samples and returns, its old row stays at 40 and a second row with the same key begins. The
    // lookup test also opens a row for a key not met before, whatever its count.
    if (flow.Sampled == 1 || at == current_.end()) {
      const handover::PeerKey peerKey{flow.LocalAddress(), flow.RemoteAddress()};
      // The size before the push is the index the new peer will get, so the push below must follow
      // directly whenever the key was added.
      auto [p, added] = peerIndex_.try_emplace(peerKey, static_cast<uint32_t>(peers_.size()));
      if (added) peers_.push_back(PeerRow{peerKey, {}, 0});
      // Counts rows, not distinct keys: a flow that expired and came back adds 2 to its peer.
      ++peers_[p->second].flows;
      flows_.push_back(FlowRow{.key = key, .peer = p->second});
      // Replaces the index of an earlier row with the same key, so later samples go to the new
      // row.
      at = current_.insert_or_assign(key, static_cast<uint32_t>(flows_.size() - 1)).first;
    }
    // Taken only after the push_back above, which may move the rows and would leave an earlier
    // reference dangling.
    FlowRow& row = flows_[at->second];
    row.samples = flow.Sampled;
    row.mean = flow.SRTT();
    row.jitter = flow.Jitter();
    row.min = flow.Min;
    row.max = flow.Max;
    row.last = flow.Last;
    const uint64_t floored = std::max(rtt, RTTSketch::kLowestNanos);
    row.rtts.push_back(floored);
    peers_[row.peer].rtt.Add(rtt);
    // Kept only when a samples file was asked for, as this list grows by one entry per sample over
    // the whole capture.
    if (keepSamples_) samples_.push_back(Sample{capturedAt, floored, at->second});
  }

  const std::string path_;
  const int64_t size_;  // bytes, -1 when not known (a pipe)
  const bool keepSamples_;
  std::vector<FlowRow> flows_;
  // The row of each flow key's current record.
  absl::flat_hash_map<handover::FlowKey, uint32_t> current_;
  std::vector<PeerRow> peers_;
  absl::flat_hash_map<handover::PeerKey, uint32_t> peerIndex_;
  std::vector<Sample> samples_;
};

// ---------------------------------------------------------------- the progress line

// "\r12.0 of 48.3 MiB (24%), 1234567 packets/s" on standard error, at most ten times a
// second, from the counts the file sources publish; cleared when stopped.
class Analysis::Progress {
 public:
  struct File {
    const capture::FathomSniffer* sniffer;
    int64_t size;
  };
  explicit Progress(std::vector<File> files)
      : files_(std::move(files)), began_(std::chrono::steady_clock::now()), task_([this](std::stop_token stop) {
          run(stop);
        }) {}
  ~Progress() {
    // The thread is joined before the line is erased, so that no late draw can put it back. The
    // escape sequence clears from the cursor to the end of the line.
    task_.request_stop();
    task_.join();
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }

 private:
  void run(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait returns false both on the timeout and on a stop
    // request, which the check inside tells apart. The first line is drawn after one full period,
    // so a shorter run shows none, and a stop ends the wait at once.
    while (!wake.wait_for(lock, stop, kProgressPeriod, [] { return false; })) {
      if (stop.stop_requested()) return;
      draw();
    }
  }
  void draw() const {
    int64_t read = 0, total = 0;
    uint64_t records = 0;
    bool sized = true;
    for (const File& f : files_) {
      const capture::FileProgress progress = f.sniffer->Progress();
      const int64_t at = progress.bytesRead;
      records += progress.records;
      // One file of unknown size or position is enough to drop the MiB and percent part for the
      // whole run, since the total would then mean nothing.
      if (at < 0 || f.size < 0) {
        sized = false;
      } else {
        // Capped at the size taken in Prepare, so a file that has grown since then cannot push the
        // figure past 100%.
        read += std::min(at, f.size);
        total += f.size;
      }
    }
    // The rate is the average since the line began, not that of the last period.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    const double rate = seconds > 0 ? static_cast<double>(records) / seconds : 0;
    std::string line = "\r";
    // A total of 0 is left out as well, which keeps the integer division for the percentage from
    // dividing by zero. That division rounds down: 12.0 of 48.3 MiB is 24%.
    if (sized && total > 0) {
      line += fmt::format("{:.1f} of {:.1f} MiB ({}%), ", static_cast<double>(read) / kBytesPerMiB,
                          static_cast<double>(total) / kBytesPerMiB, read * kPercent / total);
    }
    line += fmt::format("{} packets, {:.0f} packets/s\x1b[K", records, rate);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  const std::vector<File> files_;
  const std::chrono::steady_clock::time_point began_;
  // Declared last because the thread starts within the constructor and reads files_ and began_,
  // which must be built by then.
  std::jthread task_;
};

// ---------------------------------------------------------------- set-up

Analysis::~Analysis() = default;

// Runs the checks in order of cost and side effects: flags, configuration, logger, capture files
// and last the samples file. The first fault returns at once and the half-built Analysis is
// destroyed with it.
OrFault<std::unique_ptr<Analysis>> Analysis::Prepare(const FlagParseResult& parsed) {
  const Flags& flags = parsed.flags;
  auto usage = [](std::string_view line) { return Unlogged(line, kUsageExitCode); };
  auto failure = [](std::string_view line) { return Unlogged(line, kExitFailure); };
  // make_unique cannot reach the private constructor.
  std::unique_ptr<Analysis> a(new Analysis());

  if (flags.format == "table") {
    a->format_ = Format::Table;
  } else if (flags.format == "json") {
    a->format_ = Format::Json;
  } else if (flags.format == "csv") {
    a->format_ = Format::Csv;
  } else {
    return usage(fmt::format("-format {} is not a format; accepted: table, json, csv.", log::quoted(flags.format)));
  }
  if (!parsed.Given("peers")) return usage("-r needs -peers: the whitelisted peers' addresses, comma-separated.");
  std::vector<std::string> peers;
  // The second condition lets an empty -peers value through the loop once, so it meets the address
  // check instead of yielding an empty list.
  for (std::string_view rest = flags.peers; !rest.empty() || peers.empty();) {
    const std::size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    // "a, b" as well as "a,b".
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    const std::optional<IPAddress> ip = IPAddress::Parse(word);
    if (!ip) return usage(fmt::format("-peers: {} is not an IPv4 or IPv6 address.", log::quoted(word)));
    // Stored in the form IPAddress prints, not as typed, so different spellings of one address end
    // up the same.
    peers.push_back(fmt::format("{}", *ip));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    if (rest.empty()) return usage("-peers: \"\" is not an IPv4 or IPv6 address.");
  }

  a->cfg_.InitConf = AnalysisDefaults();
  if (parsed.Given("cfg")) {
    std::string bytes;
    config::FathomConfig read;
    if (Error why = config::ReadConfigFile(flags.cfg, bytes)) {
      return failure(fmt::format("Unable to read configuration file {}: {}", log::quoted(flags.cfg), why));
    }
    // read.InitConf is used below even after the tolerated fault, so this relies on the parser
    // having filled it before it looks for instances. Any instances the file does have are
    // ignored.
    if (Error err = read.Parse(bytes); err && err.Message() != kNoInstancesFault) {
      return failure(fmt::format("Error parsing configuration file {}: {}", log::quoted(flags.cfg), err));
    }
    a->cfg_.InitConf = read.InitConf;
  }

  const std::string level = a->cfg_.InitConf.LogLevel.empty() ? std::string(kDefaultLevel) : a->cfg_.InitConf.LogLevel;
  auto installed = log::initLogging(parsed.Given("log") ? log::Destination::File : log::Destination::Stderr, level,
                                    flags.logfile);
  if (!installed) return failure(fmt::format("Unable to initiate logger: {}", installed.Err()));
  a->logger_ = installed.Value();

  // Every file is tried here, so that one that cannot be read is one line before
  // anything starts. A pipe (or standard input) is read once only: it is left to the
  // sniffer.
  for (const std::string& path : flags.reads) {
    // Remains -1 for standard input and whatever else is not a regular file; the progress line
    // then shows no percentage.
    int64_t size = -1;
    struct stat st {};
    if (path != kStandardInput) {
      if (::stat(path.c_str(), &st) != 0) {
        return failure(fmt::format("Capture file {} cannot be read: {}", log::quoted(path), std::strerror(errno)));
      }
      if (S_ISDIR(st.st_mode)) return failure(fmt::format("Capture file {} cannot be read: it is a directory", log::quoted(path)));
      if (S_ISREG(st.st_mode)) size = st.st_size;
    }
    if (path != kStandardInput && !S_ISFIFO(st.st_mode)) {
      char errbuf[PCAP_ERRBUF_SIZE] = {};
      capture::PcapHandle p(pcap_open_offline(path.c_str(), errbuf), &pcap_close);
      if (!p) return failure(fmt::format("Capture file {} cannot be read: {}", log::quoted(path), errbuf));
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      // Opening checks the file header, and this read checks the first record too. A capture with
      // no records passes: the library answers that with PCAP_ERROR_BREAK, not PCAP_ERROR.
      if (pcap_next_ex(p.get(), &header, &data) == PCAP_ERROR) {
        return failure(fmt::format("Capture file {} cannot be read: {}", log::quoted(path), pcap_geterr(p.get())));
      }
    }
    // One capture task per file (the default of one worker): its collector takes every
    // sample on that task, in the file's order, without a lock.
    config::Config instance;
    instance.Interface = std::string(config::kFileInterface);
    instance.Pcap = path;
    instance.Ips = peers;
    // Configs and collectors_ grow together, so the same index means the same file in both;
    // NewSniffer relies on it.
    a->cfg_.Configs.push_back(std::move(instance));
    a->collectors_.push_back(std::make_unique<Collector>(path, size, !flags.samples.empty()));
  }

  if (!flags.samples.empty()) {
    a->samplesPath_ = flags.samples;
    // Mode "w" empties an existing file, so this comes after the other checks: a mistyped peer or
    // an unreadable capture leaves the old samples as they were.
    a->samples_.reset(std::fopen(flags.samples.c_str(), "w"));
    if (!a->samples_) {
      return failure(fmt::format("Cannot write samples file {}: {}", log::quoted(flags.samples), std::strerror(errno)));
    }
  }
  return a;
}

Result<std::unique_ptr<capture::FathomSniffer>> Analysis::NewSniffer(const config::InitConfig& init,
                                                                    const config::Config& instance,
                                                                    std::string baseFilter) {
  std::unique_ptr<capture::FathomSniffer> s;
  // Both address and port must be set for reports to be sent; with just one of them the reports
  // are dropped.
  if (!init.StatsdIP.empty() && init.StatsdPort != 0) {
    auto made = NewFathomSniffer(init, instance, std::move(baseFilter));
    if (!made) return made.Err();
    s = std::move(made).Value();
  } else {
    s = std::make_unique<capture::FathomSniffer>(init, instance, std::move(baseFilter));
    s->AttachReporter(std::make_unique<DroppingReporter>(s->Reports()));
    // Names only serve the agent's tags: without an agent the peers are not looked up
    // (a resolver round trip each, and an error line for every address without a name).
    for (const std::string& ip : instance.Ips) s->Names().try_emplace(ip, ip);
  }
  // made_ pairs the calls with the collectors by order alone, so NewSniffer must be called in the
  // order of Config()'s instances. It moves on only for a sniffer that was made, as a failure
  // returns above.
  if (made_ < collectors_.size()) {
    Collector& c = *collectors_[made_++];
    c.sniffer = s.get();
    // The hook holds a bare pointer to the Collector, so this Analysis must outlive the sniffer's
    // capture task. The Collector's own address is fixed, as the vector holds it by unique_ptr.
    s->SetSampleHook({&Collector::OnSample, &c});
  }
  return s;
}

void Analysis::Started() {
  // When standard error goes to a file or a pipe, progress_ stays null and no control sequences
  // are written there.
  if (::isatty(STDERR_FILENO) != 1) return;
  std::vector<Progress::File> files;
  for (const auto& c : collectors_) {
    // Progress keeps these bare pointers, so the sniffers must live until Finish has reset
    // progress_.
    if (c->sniffer != nullptr) files.push_back({c->sniffer, c->Size()});
  }
  progress_ = std::make_unique<Progress>(std::move(files));
}

// ---------------------------------------------------------------- output

namespace {

void printTable(FILE* out, std::vector<std::unique_ptr<Analysis::Collector>>& files) {
  // Starts at the width of the headings FLOW and PEER. The widest key over all files sets the
  // column, so the tables of several files line up with each other.
  std::size_t flowWidth = 4, peerWidth = 4;
  for (const auto& c : files) {
    for (const auto& f : c->Flows()) flowWidth = std::max(flowWidth, f.key.Text().view().size());
    for (const auto& p : c->Peers()) peerWidth = std::max(peerWidth, p.key.Text().size());
  }
  const bool several = files.size() > 1;
  bool first = true;
  for (const auto& c : files) {
    const std::string of = several ? fmt::format(" of {}", log::quoted(c->Path())) : std::string();
    if (!first) fmt::print(out, "\n");
    first = false;
    fmt::print(out, "Flows{} (RTT in ms)\n", of);
    fmt::print(out, "{:<{}} {:>8} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "FLOW", flowWidth, "SAMPLES", "MEAN",
               "JITTER", "MIN", "P50", "P99", "MAX", "LAST");
    for (auto& f : c->Flows()) {
      // Needs f.rtts sorted, which Finish sees to. Flow percentiles are picked from the samples
      // themselves, while the peers' below come from the sketch.
      fmt::print(out, "{:<{}} {:>8} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f}\n",
                 f.key.Text().view(), flowWidth, f.samples, millis(f.mean), millis(f.jitter), millis(f.min),
                 millis(nearestRank(f.rtts, 50)), millis(nearestRank(f.rtts, 99)), millis(f.max), millis(f.last));
    }
    fmt::print(out, "\nPeers{} (RTT in ms)\n", of);
    fmt::print(out, "{:<{}} {:>8} {:>6} {:>9} {:>9} {:>9} {:>9} {:>9}\n", "PEER", peerWidth, "SAMPLES", "FLOWS",
               "MIN", "P50", "P90", "P99", "MAX");
    for (const auto& p : c->Peers()) {
      const RTTSketch& r = p.rtt;
      fmt::print(out, "{:<{}} {:>8} {:>6} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f}\n", p.key.Text(), peerWidth,
                 r.Count(), p.flows, millis(r.Min()), millis(r.Quantile(50, 100)), millis(r.Quantile(90, 100)),
                 millis(r.Quantile(99, 100)), millis(r.Max()));
    }
  }
}

void printJson(FILE* out, std::vector<std::unique_ptr<Analysis::Collector>>& files) {
  const bool several = files.size() > 1;
  for (const auto& c : files) {
    // Carries its own trailing comma, so with a single file the field vanishes and the object
    // stays well formed. The path is escaped because a file name may hold quotes or control bytes.
    const std::string file = several ? fmt::format("\"file\":{},", jsonString(c->Path())) : std::string();
    for (auto& f : c->Flows()) {
      // Doubled braces print as single ones. Six decimals of a millisecond keep whole nanoseconds:
      // 1234567 ns is written as 1.234567.
      fmt::print(out,
                 "{{\"kind\":\"flow\",{}\"key\":\"{}\",\"samples\":{},\"mean_ms\":{:.6f},\"jitter_ms\":{:.6f},"
                 "\"min_ms\":{:.6f},\"p50_ms\":{:.6f},\"p99_ms\":{:.6f},\"max_ms\":{:.6f},\"last_ms\":{:.6f}}}\n",
                 file, f.key.Text().view(), f.samples, millis(f.mean), millis(f.jitter), millis(f.min),
                 millis(nearestRank(f.rtts, 50)), millis(nearestRank(f.rtts, 99)), millis(f.max), millis(f.last));
    }
    for (const auto& p : c->Peers()) {
      const RTTSketch& r = p.rtt;
      fmt::print(out,
                 "{{\"kind\":\"peer\",{}\"key\":\"{}\",\"samples\":{},\"flows\":{},\"min_ms\":{:.6f},"
                 "\"p50_ms\":{:.6f},\"p90_ms\":{:.6f},\"p99_ms\":{:.6f},\"max_ms\":{:.6f}}}\n",
                 file, p.key.Text(), r.Count(), p.flows, millis(r.Min()), millis(r.Quantile(50, 100)),
                 millis(r.Quantile(90, 100)), millis(r.Quantile(99, 100)), millis(r.Max()));
    }
  }
}

void printCsv(FILE* out, std::vector<std::unique_ptr<Analysis::Collector>>& files) {
  // One table for both kinds: a column a kind has not is left empty.
  const bool several = files.size() > 1;
  fmt::print(out, "kind,{}key,samples,flows,mean_ms,jitter_ms,min_ms,p50_ms,p90_ms,p99_ms,max_ms,last_ms\n",
             several ? "file," : "");
  for (const auto& c : files) {
    const std::string file = several ? csvField(c->Path()) + "," : std::string();
    for (auto& f : c->Flows()) {
      // The empty places are flows and p90_ms, which a flow row lacks. They must stay in step with
      // the heading line above.
      fmt::print(out, "flow,{}{},{},,{:.6f},{:.6f},{:.6f},{:.6f},,{:.6f},{:.6f},{:.6f}\n", file, f.key.Text().view(),
                 f.samples, millis(f.mean), millis(f.jitter), millis(f.min), millis(nearestRank(f.rtts, 50)),
                 millis(nearestRank(f.rtts, 99)), millis(f.max), millis(f.last));
    }
    for (const auto& p : c->Peers()) {
      const RTTSketch& r = p.rtt;
      // Here mean_ms, jitter_ms and, after the final comma, last_ms are empty.
      fmt::print(out, "peer,{}{},{},{},,,{:.6f},{:.6f},{:.6f},{:.6f},{:.6f},\n", file, p.key.Text(), r.Count(),
                 p.flows, millis(r.Min()), millis(r.Quantile(50, 100)), millis(r.Quantile(90, 100)),
                 millis(r.Quantile(99, 100)), millis(r.Max()));
    }
  }
}

}  // namespace

// To be called once the capture tasks have ended, since it reads and sorts the collectors without
// a lock. A file that failed does not stop the output: the rows of the others are still printed
// and only the exit code tells.
int Analysis::Finish(const std::vector<std::unique_ptr<capture::FathomSniffer>>& sniffers) {
  // First of all, so that the progress line is gone and its thread has ended before anything else
  // is written to the terminal.
  progress_.reset();
  int code = 0;
  for (const auto& s : sniffers) {
    const std::optional<capture::FileOutcome> file = s->Outcome();
    // A read error after at least one record is not reported here and leaves the code at 0; the
    // rows then cover what was read.
    if (file && file->records == 0 && !file->readError.empty()) {
      std::fputs(fmt::format("Capture file {} cannot be read: {}\n", log::quoted(file->path), file->readError).c_str(),
                 stderr);
      code = kExitFailure;
    }
  }
  for (auto& c : collectors_) {
    // nearestRank expects ascending values. Only the list inside each row is sorted; the rows keep
    // their places, so Sample::flow still points to the right one.
    for (auto& f : c->Flows()) std::sort(f.rtts.begin(), f.rtts.end());
  }
  switch (format_) {
    case Format::Table: printTable(stdout, collectors_); break;
    case Format::Json: printJson(stdout, collectors_); break;
    case Format::Csv: printCsv(stdout, collectors_); break;
  }
  std::fflush(stdout);

  if (samples_) {
    FILE* out = samples_.get();
    const bool several = collectors_.size() > 1;
    fmt::print(out, "{}time,flow,rtt_ms\n", several ? "file," : "");
    for (const auto& c : collectors_) {
      const std::string file = several ? csvField(c->Path()) + "," : std::string();
      const auto& flows = c->Flows();
      for (const Collector::Sample& s : c->Samples()) {
        // Floor division leaves a remainder from 0 to 999999999, which the nine padded digits hold
        // exactly: 1000000042 ns is written as 1.000000042.
        const int64_t seconds = FloorDiv(s.at, kNanosPerSecond);
        fmt::print(out, "{}{}.{:09d},{},{:.6f}\n", file, seconds, s.at - seconds * kNanosPerSecond,
                   flows[s.flow].key.Text().view(), millis(s.rtt));
      }
    }
    // Output is buffered, so a full disk may show up only at the flush; ferror also catches a
    // write that failed earlier. The file itself is closed when the Analysis is destroyed.
    if (std::fflush(out) != 0 || std::ferror(out)) {
      std::fputs(fmt::format("Cannot write samples file {}: {}\n", log::quoted(samplesPath_), std::strerror(errno)).c_str(),
                 stderr);
      code = kExitFailure;
    }
  }
  return code;
}

}  // namespace fathom::cmd
