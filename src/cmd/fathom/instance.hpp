// One configured instance, assembled: its sniffer, and the reporter at the other end of
// the sniffer's report queue.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"
#include "prometheus/endpoint.hpp"
#include "capture/sniffer.hpp"

namespace fathom::cmd {

// Builds a sniffer for one configured instance, with its reporter (whose task starts
// at once); `baseFilter` is the command line's capture filter. Fails, with no sniffer,
// when the reporter cannot be made.
Result<std::unique_ptr<capture::FathomSniffer>> NewFathomSniffer(const config::InitConfig& init,
                                                                 const config::Config& instance,
                                                                 std::string baseFilter);

// Makes `s` publish its figures for the Prometheus endpoint and returns how the
// endpoint reads them; before the sniffer starts. `instance` gives the tags.
prometheus::Source NewExportSource(capture::FathomSniffer& s, const config::Config& instance);

}  // namespace fathom::cmd
