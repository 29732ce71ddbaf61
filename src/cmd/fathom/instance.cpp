#include "cmd/fathom/instance.hpp"

#include "reporter/reporter.hpp"

namespace fathom::cmd {

Result<std::unique_ptr<capture::FathomSniffer>> NewFathomSniffer(const config::InitConfig& init,
                                                                 const config::Config& instance,
                                                                 std::string baseFilter) {
  auto s = std::make_unique<capture::FathomSniffer>(init, instance, std::move(baseFilter));
  auto made = reporter::NewClient(IPAddress::Parse(s->statsdIP), s->statsdPort, s->reports, s->nameLookup,
                                  s->config.Tags, reporter::Options{.perFlowGauges = init.PerFlowGauges});
  if (!made) return made.Err();
  s->AttachReporter(std::move(made).Value());
  return s;
}

prometheus::Source NewExportSource(capture::FathomSniffer& s, const config::Config& instance) {
  s.ExportTo(std::make_shared<handover::ExportSlot>());
  prometheus::Source source{s.Iface, instance.Tags, s.ExportSlots(), &s.nameLookup, {}};
  if (const auto* r = dynamic_cast<const reporter::Client*>(s.reporter.get())) {
    source.statsdDropped = [r] { return r->DroppedMetrics(); };
  }
  return source;
}

}  // namespace fathom::cmd
