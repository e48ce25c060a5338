// The capture library's recording session behind the controller's seam.
#pragma once

#include "scribe/capture/capture.hpp"
#include "scribe/meeting/capture_port.hpp"

namespace bf::scribe {

// Opens sessions on these hosts (the microphone host and the system-audio host).
std::shared_ptr<CaptureOpener> capture_opener(CaptureHosts hosts);

}  // namespace bf::scribe
