/*
 * Joins each sniffer to what consumes its figures: a reporter, built on the sniffer's own queue
 * and then attached to it, and optionally a Prometheus source.
 */
#include "cmd/fathom/instance.hpp"

#include "reporter/reporter.hpp"

namespace fathom::cmd {

Result<std::unique_ptr<capture::FathomSniffer>> NewFathomSniffer(const config::InitConfig& init,
                                                                 const config::Config& instance,
                                                                 std::string baseFilter) {
  auto s = std::make_unique<capture::FathomSniffer>(init, instance, std::move(baseFilter));
  auto made = reporter::NewClient(IPAddress::Parse(init.StatsdIP), static_cast<int32_t>(init.StatsdPort), s->Reports(),
                                  s->Names(), s->Instance().Tags,
                                  reporter::Options{.perFlowGauges = init.PerFlowGauges});
  // Returning here destroys the sniffer just built, so the caller gets the error alone.
  if (!made) return made.Err();
  s->AttachReporter(std::move(made).Value());
  return s;
}

prometheus::Source NewExportSource(capture::FathomSniffer& s, const config::Config& instance) {
  s.ExportTo(std::make_shared<handover::ExportSlot>());
  // The source owns neither this pointer nor the names, so it must not be read once the sniffer is
  // destroyed; moving the caller's unique_ptr keeps both addresses valid.
  capture::FathomSniffer* sniffer = &s;
  return prometheus::Source{s.Interface(), instance.Tags, s.ExportSlots(), &s.Names(),
                            [sniffer] { return sniffer->DroppedMetrics(); }};
}

}  // namespace fathom::cmd
