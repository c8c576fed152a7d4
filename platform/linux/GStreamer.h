#pragma once
// GStreamer for every part of the application that plays or records: started once per process,
// and asked which of the elements a part needs are missing.
#include <initializer_list>
#include <optional>
#include <string>

namespace platform::linux_audio {

// Initialises GStreamer once per process, from whichever thread comes first; later calls return
// the first one's outcome. None when it started, otherwise why not.
std::optional<std::string> startGStreamer();

// None when GStreamer started and has every element factory in `names`; otherwise why not
// ("missing GStreamer elements: a, b").
std::optional<std::string> missingGStreamerElements(std::initializer_list<const char*> names);

}  // namespace platform::linux_audio
